// What one user can take from the others: a real server on a Unix socket, asked by child
// processes that are other users (by uid), shows that a user's slow readers hold only that
// user's slot and are cut by the answer's deadline while root's and a third user's scans are
// answered, and that a user's connections beyond the cap are refused before they cost a thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "second_user.h"
#include "service/client.h"
#include "service/server.h"
#include "support/testing.h"

namespace sorvik::service::test {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;

constexpr std::size_t BIG_LISTING = 50000;  // some 2 MB: far more than a socket buffer holds

int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first line a connection receives (without its line end); "" at the end of input.
std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Waits (up to `limit`, polling) until the condition holds; false if it never does.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    fs::permissions(dir_.path(), fs::perms(0755));
  }
  void start(ServerOptions options) {
    options.socket_path = dir_ / "mft.sock";
    options.peer_allowed = [](uid_t) { return true; };
    options.may_list = [](uid_t, const std::string&) { return true; };
    options.work.is_drive_root = [](const std::string& root) { return root == "/vol/"; };
    options.work.journal_position = [](const std::string&) { return std::optional(volumes::JournalPosition{1, 2}); };
    options.work.scan_entries = [](const std::string&, bool) {
      std::vector<volumes::ScanEntry> entries;
      for (std::size_t i = 0; i < BIG_LISTING; ++i) {
        entries.push_back({fmt::format("/vol/folder/file-{:07}.txt", i), 1, 1, 1, false});
      }
      return std::optional(std::move(entries));
    };
    auto server = Server::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    client_.socket_path = dir_ / "mft.sock";
    client_.server_uid = ::geteuid();
    client_.server_exe = fs::read_symlink("/proc/self/exe");
    client_.answer_timeout = std::chrono::seconds(60);
  }
  void TearDown() override {
    set_client_options_for_testing(std::nullopt);
    server_.reset();
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
  ClientOptions client_;
};

TEST_F(ServiceLimitsTest, SlowReadersHoldOnlyTheirOwnUsersSlotAndAreCutByTheDeadline) {
  ServerOptions options;
  options.slot_wait = std::chrono::milliseconds(300);
  // The readers that read take their whole answer well within this on a loaded machine; the
  // slow ones hold their user's slot until it passes.
  options.answer_deadline = std::chrono::seconds(15);
  start(std::move(options));
  std::size_t roots_entries = 0;
  std::string third_user;
  bool slow_ones_cut = false;
  const std::string slow_user = as_user(
      {65534, 65534, {}}, client_,
      [&](const std::function<void()>& ready) {
        // Two scans that are never read beyond their first line.
        const int a = connect_to(client_.socket_path);
        const int b = connect_to(client_.socket_path);
        for (const int fd : {a, b}) (void)::send(fd, "SCAN /vol/\n", 11, MSG_NOSIGNAL);
        std::vector<std::string> answers = {first_line(a), first_line(b)};
        std::sort(answers.begin(), answers.end());
        ready();  // the sockets stay open, unread, while the test asks
        ::close(a);
        ::close(b);
        return answers[0] + "|" + answers[1];
      },
      [&] {
        set_client_options_for_testing(client_);
        const auto listing = service_scan("/vol/", false);
        roots_entries = listing ? listing->entries.size() : 0;
        third_user = as_user({65533, 65533, {}}, client_, [](const auto&) {
          const auto l = service_scan("/vol/", false);
          return l ? std::to_string(l->entries.size()) : std::string("(none)");
        });
        // The unread answer is cut when its deadline passes: the server lets the connection go.
        slow_ones_cut = eventually([&] { return server_->connections() == 0; }, std::chrono::seconds(180));
      });
  EXPECT_EQ(slow_user, "ERR busy|OK");  // one slot per user: the second was told it is busy
  EXPECT_EQ(roots_entries, BIG_LISTING);
  EXPECT_EQ(third_user, std::to_string(BIG_LISTING));
  EXPECT_TRUE(slow_ones_cut);
}

TEST_F(ServiceLimitsTest, AUsersConnectionsBeyondTheCapAreRefusedAtOnce) {
  ServerOptions options;
  options.connections_per_user = 4;
  options.read_timeout = std::chrono::seconds(60);  // the idle ones stay while the test looks
  start(std::move(options));
  unsigned held = 0;
  std::string ping;
  const std::string refused = as_user(
      {65534, 65534, {}}, client_,
      [&](const std::function<void()>& ready) {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) fds.push_back(connect_to(client_.socket_path));
        // The first four are held, silent; the two over the cap are answered and closed.
        std::string answers = first_line(fds[4]) + "|" + first_line(fds[5]);
        ready();
        for (const int fd : fds) ::close(fd);
        return answers;
      },
      [&] {
        EXPECT_TRUE(eventually([&] { return server_->connections() == 4; }));
        held = server_->connections();
        set_client_options_for_testing(client_);
        ping = service_ping().value_or("(none)");  // root is not held back
      });
  EXPECT_EQ(refused, "ERR busy|ERR busy");
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(ping, "OK 9.34.4");
  // Hung-up connections are let go without waiting for their read limit.
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

}  // namespace
}  // namespace sorvik::service::test
