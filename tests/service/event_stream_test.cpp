// The service's event stream: the client's reading of its grammar, and a real server on a Unix
// socket watching a loop-mounted ext4 volume, streaming what changes to a client, and to a user
// only the paths that user could list.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <functional>

#include "second_user.h"
#include "service/client.h"
#include "service/server.h"
#include "support/testing.h"
#include "volumes/scan_listing.h"

namespace sorvik::service {
namespace {

namespace fs = std::filesystem;
using fs_watch::EventKind;
using fs_watch::WatchBatch;
using sorvik::testing::run_process;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// The lines of a text as a line source (a text cut short ends without its last line end).
volumes::LineSource lines_of(const std::string& text) {
  auto rest = std::make_shared<std::string>(text);
  return [rest]() -> volumes::LineRead {
    const auto cut = rest->find('\n');
    if (cut == std::string::npos) return {};
    volumes::LineRead line{volumes::LineRead::Status::Line, rest->substr(0, cut)};
    rest->erase(0, cut + 1);
    return line;
  };
}

TEST(EventStreamGrammar, BatchesKeepAlivesLostEventsAndBrokenStreams) {
  struct Case {
    std::string text;
    bool whole;
    std::vector<std::size_t> events_per_batch;
    std::vector<std::size_t> errors_per_batch;
  };
  const Case cases[] = {
      {"C\t/v/a\nM\t/v/b\nR\t/v/c d\n.\nC\t/v/e\n.\n", true, {3, 1}, {0, 0}},
      {".\n.\n", true, {}, {}},                    // keep-alives only
      {"O\n.\n", true, {0}, {1}},                  // events were lost
      {"C\t/v/a\n.\nC\t/v/b\n", false, {1}, {0}},  // a batch cut short is not handed over...
      {"C\t/v/a\nX\t/v/b\n.\n", false, {}, {}},    // ...nor one that breaks the grammar
      {"C\tv/relative\n.\n", false, {}, {}},
      {"C /v/a\n.\n", false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<WatchBatch> got;
    const bool whole = read_event_stream(lines_of(c.text), [&](WatchBatch b) { got.push_back(std::move(b)); });
    std::vector<std::size_t> events, errors;
    for (const auto& b : got) {
      events.push_back(b.events.size());
      errors.push_back(b.errors.size());
    }
    EXPECT_EQ(events, c.events_per_batch) << c.text;
    EXPECT_EQ(errors, c.errors_per_batch) << c.text;
    EXPECT_EQ(whole, c.whole) << c.text;
  }
  std::vector<WatchBatch> got;
  (void)read_event_stream(lines_of("R\t/v/x y\n.\n"), [&](WatchBatch b) { got.push_back(std::move(b)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].events[0].kind, EventKind::Remove);
  EXPECT_EQ(got[0].events[0].paths, std::vector<std::string>{"/v/x y"});
}

// A loop-mounted ext4 volume served by a real server on a socket of the test's own.
class ServedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image and watching a file system need root";
    const auto image = dir_ / "vol.img";
    std::ofstream(image).close();
    fs::resize_file(image, 32 << 20);
    if (run_process("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}).exit_code != 0) GTEST_SKIP() << "no mkfs.ext4";
    fs::create_directories(mount_);
    if (run_process("/usr/bin/mount", {"-o", "loop", image.string(), mount_.string()}).exit_code != 0) {
      GTEST_SKIP() << "loop mounts are not available here";
    }
    mounted_ = true;
    fs::permissions(dir_.path(), fs::perms(0755));  // other users reach the socket
    ServerOptions options;
    options.socket_path = dir_ / "mft.sock";
    options.peer_allowed = [](uid_t) { return true; };
    options.may_list = [](uid_t, const std::string& folder) { return !folder.ends_with("/secret"); };
    options.events_keepalive = std::chrono::milliseconds(100);
    options.connections_per_user = 8;
    options.work.is_drive_root = [this](const std::string& root) { return root == drive(); };
    auto server = Server::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    ClientOptions client;
    client.socket_path = dir_ / "mft.sock";
    client.server_uid = ::geteuid();
    client.server_exe = fs::read_symlink("/proc/self/exe");
    set_client_options_for_testing(client);
  }
  void TearDown() override {
    set_client_options_for_testing(std::nullopt);
    server_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string drive() const { return mount_.string() + "/"; }

  TempDir dir_;
  fs::path mount_ = dir_ / "vol";
  bool mounted_ = false;
  std::unique_ptr<Server> server_;
};

TEST_F(ServedVolumeTest, AClientFollowsCreatedRenamedAndRemovedEntries) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, EventKind> seen;
  auto source = service_events(drive(), [&](WatchBatch b) {
    std::lock_guard lock(mu);
    for (const auto& e : b.events) seen[e.paths.front()] = e.kind;
    cv.notify_all();
  });
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_STREQ((*source)->kind(), "service");
  write_file(mount_ / "fresh.txt", "x");
  fs::rename(mount_ / "fresh.txt", mount_ / "moved.txt");
  fs::create_directories(mount_ / "gone");
  fs::remove(mount_ / "gone");
  // Each path once; its kind is a hint (the kernel may merge a creation and a move away into one
  // event), the applier looks at the disk.
  const std::string base = mount_.string();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return seen.contains(base + "/fresh.txt") && seen[base + "/moved.txt"] == EventKind::Create &&
           seen.contains(base + "/gone");
  }));
  lock.unlock();
  source->reset();  // ends the stream; the server lets the connection go

  EXPECT_FALSE(service_events(drive() + "elsewhere/", [](WatchBatch) {}));  // not a drive root
}

// A user's stream: only what that user could list, and it ends when the user hangs up.
TEST_F(ServedVolumeTest, AUsersStreamLeavesOutWhatTheUserCouldNotList) {
  fs::create_directories(mount_ / "secret");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const timeval limit{10, 0};  // a stream that never shows the change fails instead of hanging
  ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::thread answering([&] {
    server_->answer(pair[0], user_access::Credentials{1000, 1000, {}}, "EVENTS " + drive());
  });
  volumes::FdLineReader reader(pair[1]);
  std::vector<std::string> lines;
  bool shown = false;
  if (reader.next().text == "OK") {
    write_file(mount_ / "secret" / "hidden.txt", "h");
    write_file(mount_ / "open.txt", "o");
    for (auto line = reader.next(); line.status == volumes::LineRead::Status::Line; line = reader.next()) {
      lines.push_back(line.text);
      shown = line.text.ends_with("\t" + mount_.string() + "/open.txt");  // created, or changed
      if (shown) break;
    }
  }
  ::close(pair[1]);
  answering.join();  // the hang-up ends the answer
  EXPECT_TRUE(shown) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
  ::close(pair[0]);
}

// The kernel's event groups open in this process.
int fanotify_groups() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:[fanotify]") ++count;
  }
  return count;
}

// Waits (up to a minute, polling) until the condition holds; false if it never does.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// However many streams one user opens, the volume costs one event group, the user's streams
// beyond the connection cap are refused, root's stream still follows the volume, and streams
// whose client hung up are let go at once.
TEST_F(ServedVolumeTest, ManyStreamsOfOneUserShareOneEventGroupAndEndWithTheirClient) {
  ClientOptions client;
  client.socket_path = dir_ / "mft.sock";
  client.answer_timeout = std::chrono::seconds(10);
  const std::string request = "EVENTS " + *drive_spec_of(drive());
  int groups = -1;
  std::size_t volumes = 0;
  bool roots_stream_follows = false;
  const std::string answers = test::as_user(
      {65534, 65534, {}}, client,
      [&](const std::function<void()>& ready) {
        std::vector<std::unique_ptr<ServiceAnswer>> streams;
        std::string firsts;
        for (int i = 0; i < 10; ++i) {
          auto answer = pipe_request(request, 10);
          firsts += (answer ? answer->first_line() : std::string("(none)")) + "|";
          streams.push_back(std::move(answer));
        }
        ready();
        return firsts;  // the streams end with the process
      },
      [&] {
        groups = fanotify_groups();
        volumes = server_->event_groups();
        std::mutex mu;
        std::condition_variable cv;
        bool seen = false;
        auto source = service_events(drive(), [&](WatchBatch b) {
          std::lock_guard lock(mu);
          for (const auto& e : b.events) seen = seen || e.paths.front().ends_with("/roots.txt");
          cv.notify_all();
        });
        ASSERT_TRUE(source) << source.error().text();
        write_file(mount_ / "roots.txt", "r");
        std::unique_lock lock(mu);
        roots_stream_follows = cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen; });
      });
  std::string want;
  for (int i = 0; i < 10; ++i) want += i < 8 ? "OK|" : "ERR busy|";
  EXPECT_EQ(answers, want);
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(volumes, 1u);
  EXPECT_TRUE(roots_stream_follows);
  // The user's process has gone: its streams end, and the last one stops the volume's group.
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0 && server_->event_groups() == 0; }));
  EXPECT_EQ(fanotify_groups(), 0);
}

}  // namespace
}  // namespace sorvik::service
