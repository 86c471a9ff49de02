// The tray's status-notifier host watch against a real D-Bus daemon of the test's own: no
// watcher, a watcher without a host, a host that registers and leaves, and a watcher that goes.
// The watcher is played by the test on a second connection of the same bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/tray/host_watch.h"

namespace sorvik::tray {
namespace {

using namespace std::chrono_literals;

// A private session bus: dbus-daemon started for the test, ended with it.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    const auto n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    if (n > 0) address_.assign(buf, static_cast<std::size_t>(n));
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<signal name='StatusNotifierHostRegistered'/><signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

// The watcher as a desktop panel runs it; `host` is what it answers.
struct FakeWatcher {
  GDBusConnection* bus = nullptr;
  guint object = 0;
  guint owner = 0;
  bool host = false;

  explicit FakeWatcher(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~FakeWatcher() {
    stop();
    if (bus) g_object_unref(bus);
  }
  void start() {
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer self) {
          return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host);
        },
        nullptr,
        {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
  }
  void set_host(bool registered) {
    host = registered;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
  }
  void stop() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    owner = object = 0;
  }
};

// Runs the main loop until `done` holds (at most `limit`); the last answer.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return done();
}

// Runs `body` in a child process (the session bus of GLib is chosen once per process) and
// returns what it answered.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(TrayHost, FollowsTheStatusNotifierWatcherAndItsHosts) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string out = in_child([] {
    PrivateBus bus;
    if (bus.address().empty()) return std::string("no bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    std::string steps;
    HostWatch watch;
    spin_until([] { return false; }, 500ms);  // nothing to wait for: no watcher runs
    steps += watch.host_registered() ? "1" : "0";
    FakeWatcher watcher(bus.address());
    watcher.start();  // a panel's watcher, no host yet
    spin_until([] { return false; }, 1s);
    steps += watch.host_registered() ? "1" : "0";
    watcher.set_host(true);
    steps += spin_until([&] { return watch.host_registered(); }) ? "1" : "0";
    watcher.set_host(false);
    steps += spin_until([&] { return !watch.host_registered(); }) ? "0" : "1";
    watcher.set_host(true);
    steps += spin_until([&] { return watch.host_registered(); }) ? "1" : "0";
    watcher.stop();  // the panel goes away
    steps += spin_until([&] { return !watch.host_registered(); }) ? "0" : "1";
    return steps;
  });
  // no watcher, watcher without host, host registered, host left, host back, watcher gone
  EXPECT_EQ(out, "001010");
}

}  // namespace
}  // namespace sorvik::tray
