// Background work beside a share that stops answering, through the whole program and the page's
// commands and events: the network-folder poller passes a stalled share (and says so) and keeps
// the next share current; an indexing job whose walk meets a stalled share mounted in a local
// folder waits for it only in a helper process, can be cancelled, leaves the slot free for
// another folder and keeps the rows of what it could not read, and gives up on the share by
// itself with the reason; the program ends on SIGTERM while its background work meets the
// stalled share, and a new start on the same fixed port serves. A share mounted inside a watched
// local folder is kept current by the poller.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::free_port;
using sorvik::testing::RunningApp;
using sorvik::testing::StalledMount;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;
using namespace std::chrono_literals;

// The waits of a loaded machine: only a hang runs past them.
constexpr auto kLong = 120s;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}


// The data folder, runtime folder and home of one user; the poller cycles every 2 s and the
// page is served on a fixed port.
struct Machine {
  TempDir root;
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    env = {{"SORVIK_SHELL", "headless"},
           {"SORVIK_PORT", std::to_string(free_port())},
           {"SORVIK_POLL_SECONDS", "2"},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"HOME", root.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  }
};

// The page's event stream, as the page receives it: every "indexing-progress" payload.
class ProgressEvents {
 public:
  explicit ProgressEvents(const RunningApp& app) : client_("127.0.0.1", app.port()) {
    client_.set_read_timeout(30, 0);
    reader_ = std::thread([this, token = app.token()] {
      (void)client_.Get("/events", {{"X-Sorvik-Token", token}}, [this](const char* data, std::size_t n) {
        take(std::string_view(data, n));
        return !stop_.load();
      });
    });
    // Events from now on reach the test: the stream is open once the shell greets it.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kLong, [&] { return connected_; })) << "no event stream";
  }
  ~ProgressEvents() {
    stop_ = true;
    client_.stop();
    reader_.join();
  }

  // Waits until a payload of the folder's job satisfies `pred`.
  bool wait_for(std::int64_t folder_id, const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] {
      for (const auto& p : payloads_) {
        if (p.value("folder_id", std::int64_t{-1}) == folder_id && pred(p)) return true;
      }
      return false;
    });
  }
  void forget() {
    std::lock_guard lock(mu_);
    payloads_.clear();
  }

 private:
  void take(std::string_view data) {
    std::lock_guard lock(mu_);
    buffer_.append(data);
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.starts_with(": connected")) connected_ = true;
      if (!block.starts_with("event: indexing-progress\ndata: ")) continue;
      payloads_.push_back(json::parse(block.substr(block.find("data: ") + 6), nullptr, false));
    }
    cv_.notify_all();
  }

  httplib::Client client_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards buffer_, connected_ and payloads_
  std::condition_variable cv_;
  bool connected_ = false;
  std::string buffer_;
  std::vector<json> payloads_;
};

bool done(const json& p) { return p.value("done", false); }

// True when a child of `pid` (a file-call helper) waits for an answer of a FUSE file system.
bool a_child_waits_on_fuse(pid_t pid) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string stat = sorvik::testing::read_file(proc.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    for (const auto& t : fs::directory_iterator(proc.path() / "task", ec)) {
      if (sorvik::testing::read_file(t.path() / "wchan") == "request_wait_answer") return true;
    }
  }
  return false;
}

std::int64_t folder_id(const RunningApp& app, const fs::path& path) {
  const auto folders = app.ipc("list_folders", json::object()).second;
  for (const auto& f : folders) {
    if (f.value("path", "") == path.string()) return f.value("id", std::int64_t{-1});
  }
  return -1;
}

// No indexing job holds the slot (its last event may come just before it lets go).
bool idle(const RunningApp& app) {
  return poll_until([&] { return app.ipc("is_indexing", json::object()).second.is_null(); }, kLong);
}

bool finds(const RunningApp& app, const std::string& query, const fs::path& path) {
  const json hits = app.search(query);
  if (!hits.is_array()) return false;
  for (const auto& h : hits) {
    if (h.value("path", "") == path.string()) return true;
  }
  return false;
}

// SIGTERM ends the whole process (every thread: a thread stuck in the share would keep it from
// being reaped) with code 0, well within a minute.
void expect_ends_on_sigterm(RunningApp& app) {
  ::kill(app.pid(), SIGTERM);
  const auto status = app.ended_within(60s);
  ASSERT_TRUE(status) << "still running a minute after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(StalledShareJobs, AWalkMeetingAStalledShareCanBeCancelledAndGivesUpOnItByItself) {
  Machine m;
  const fs::path local = m.root / "local";
  const fs::path mnt = local / "mnt";
  fs::create_directories(mnt);
  fs::create_directories(m.root / "remote/sub");
  write_file(local / "x.txt", "x");
  write_file(m.root / "remote/a.txt", "a");
  write_file(m.root / "remote/sub/b.txt", "b");
  write_file(m.root / "other/o.txt", "o");
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  {
    RunningApp app(APP_RUN_DESKTOP, m.env, m.root / "stderr.txt");
    ASSERT_TRUE(app.serving(60s));
    ProgressEvents events(app);
    ASSERT_EQ(app.ipc("add_folder", {{"path", local.string()}}).first, 200);
    const std::int64_t id = folder_id(app, local);
    ASSERT_TRUE(events.wait_for(id, done));
    ASSERT_TRUE(idle(app));
    ASSERT_TRUE(finds(app, "b.txt", mnt / "sub/b.txt"));

    share.stall();
    write_file(local / "y.txt", "y");
    events.forget();
    const auto reindexed = app.ipc("reindex_folder", {{"id", id}});
    ASSERT_EQ(reindexed.first, 200) << reindexed.second << " id " << id;
    // The job waits on the share in a helper process, never in a thread of the program's own.
    ASSERT_TRUE(poll_until([&] { return a_child_waits_on_fuse(app.pid()); }, kLong));
    EXPECT_FALSE(app.waits_on_fuse());
    ASSERT_EQ(app.ipc("cancel_indexing", json::object()).first, 200);
    EXPECT_TRUE(events.wait_for(id, [](const json& p) { return done(p) && p.value("current", "") == "취소됨"; }));
    // The slot is free: another folder is added and indexed.
    ASSERT_TRUE(idle(app));
    const auto other = app.ipc("add_folder", {{"path", (m.root / "other").string()}});
    ASSERT_EQ(other.first, 200) << other.second;
    EXPECT_TRUE(poll_until([&] { return finds(app, "o.txt", m.root / "other/o.txt"); }, kLong));
    EXPECT_TRUE(finds(app, "b.txt", mnt / "sub/b.txt"));

    // Not cancelled, the job gives up on the share by itself, says why, writes the rest and
    // removes nothing of what it could not read.
    ASSERT_TRUE(idle(app));
    events.forget();
    ASSERT_EQ(app.ipc("reindex_folder", {{"id", id}}).first, 200);
    const std::string why = "네트워크 폴더가 응답하지 않습니다: " + mnt.string();
    EXPECT_TRUE(events.wait_for(
        id, [&](const json& p) { return done(p) && p.value("error", "").find(why) != std::string::npos; }));
    EXPECT_TRUE(finds(app, "y.txt", local / "y.txt"));
    EXPECT_TRUE(finds(app, "a.txt", mnt / "a.txt"));
    EXPECT_TRUE(finds(app, "b.txt", mnt / "sub/b.txt"));
    EXPECT_TRUE(app.said("[index] walk of " + local.string() + ": gave up on"));
    // A verification takes what the share cannot tell for no proof that its files are gone.
    ASSERT_TRUE(idle(app));
    const auto verified = app.ipc("verify_folder", {{"id", id}}, 120);
    ASSERT_EQ(verified.first, 200) << verified.second;
    EXPECT_EQ(verified.second.value("removed", -1), 0) << verified.second;
    EXPECT_TRUE(finds(app, "b.txt", mnt / "sub/b.txt"));
    EXPECT_FALSE(app.waits_on_fuse());
    expect_ends_on_sigterm(app);
  }
  RunningApp again(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(again.serving(60s));
  EXPECT_TRUE(finds(again, "b.txt", mnt / "sub/b.txt"));
  expect_ends_on_sigterm(again);
}

// The folder is added while the share mounted in it does not answer: its first job gives up on
// the share with the reason and indexes the rest, its watcher follows the folder without entering
// the share, and no thread of the program waits on the share, so SIGTERM ends it.
TEST(StalledShareJobs, AFolderAddedBesideAStalledShareIsIndexedAndWatchedWithoutIt) {
  Machine m;
  const fs::path local = m.root / "local";
  const fs::path mnt = local / "mnt";
  fs::create_directories(mnt);
  write_file(local / "x.txt", "x");
  write_file(m.root / "remote/a.txt", "a");
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  share.stall();
  RunningApp app(APP_RUN_DESKTOP, m.env, m.root / "stderr.txt");
  ASSERT_TRUE(app.serving(60s));
  ProgressEvents events(app);
  ASSERT_EQ(app.ipc("add_folder", {{"path", local.string()}}).first, 200);
  const std::int64_t id = folder_id(app, local);
  const std::string why = "네트워크 폴더가 응답하지 않습니다: " + mnt.string();
  EXPECT_TRUE(events.wait_for(
      id, [&](const json& p) { return done(p) && p.value("error", "").find(why) != std::string::npos; }));
  EXPECT_TRUE(finds(app, "x.txt", local / "x.txt"));
  ASSERT_TRUE(idle(app));
  write_file(local / "new.txt", "new");
  EXPECT_TRUE(poll_until([&] { return finds(app, "new.txt", local / "new.txt"); }, kLong));
  EXPECT_FALSE(app.waits_on_fuse());
  expect_ends_on_sigterm(app);
}

TEST(StalledShareJobs, ThePollerPassesAStalledShareAndKeepsTheNextOneCurrent) {
  Machine m;
  for (const char* d : {"remote-a", "remote-b", "mnt-a", "mnt-b"}) fs::create_directories(m.root / d);
  write_file(m.root / "remote-a/a.txt", "a");
  write_file(m.root / "remote-b/b.txt", "b");
  const fs::path mnt_a = m.root / "mnt-a";
  const fs::path mnt_b = m.root / "mnt-b";
  StalledMount share_a(m.root / "remote-a", mnt_a, m.root / "sshfs-a.log");
  if (!share_a.skip_reason().empty()) GTEST_SKIP() << share_a.skip_reason();
  StalledMount share_b(m.root / "remote-b", mnt_b, m.root / "sshfs-b.log");
  if (!share_b.skip_reason().empty()) GTEST_SKIP() << share_b.skip_reason();
  {
    RunningApp app(APP_RUN_DESKTOP, m.env, m.root / "stderr.txt");
    ASSERT_TRUE(app.serving(60s));
    // The stalled share is the newer folder: the poller meets it first in every cycle.
    for (const auto& [mnt, file] : {std::pair{mnt_b, "b.txt"}, std::pair{mnt_a, "a.txt"}}) {
      ASSERT_TRUE(poll_until([&] { return app.ipc("add_folder", {{"path", mnt.string()}}).first == 200; }, kLong));
      ASSERT_TRUE(poll_until([&] { return finds(app, file, mnt / file); }, kLong)) << file;
    }
    ASSERT_TRUE(idle(app));

    // The poller meets the stalled share, says so and passes it; the share after it is still
    // polled: a file new on it is found.
    share_a.stall();
    EXPECT_TRUE(
        app.said(fmt::format("[nas_poller] folder_id={} 네트워크 폴더가 응답하지 않습니다: {} — passed, its rows kept",
                             folder_id(app, mnt_a), mnt_a.string())));
    write_file(m.root / "remote-b/new-on-b.txt", "new");
    EXPECT_TRUE(poll_until([&] { return finds(app, "new-on-b.txt", mnt_b / "new-on-b.txt"); }, kLong));
    EXPECT_TRUE(finds(app, "a.txt", mnt_a / "a.txt"));
    EXPECT_FALSE(app.waits_on_fuse());
    expect_ends_on_sigterm(app);
  }
  // A new start meets the stalled share afresh: it ends while the poller waits on it, and the
  // start after it serves on the same port.
  {
    RunningApp again(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(again.serving(60s));
    ASSERT_TRUE(poll_until([&] { return a_child_waits_on_fuse(again.pid()); }, kLong));
    EXPECT_FALSE(again.waits_on_fuse());
    expect_ends_on_sigterm(again);
  }
  RunningApp third(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(third.serving(60s));
  EXPECT_TRUE(finds(third, "new-on-b.txt", mnt_b / "new-on-b.txt"));
  expect_ends_on_sigterm(third);
}

// A share mounted inside a registered local folder: the folder's watcher rightly leaves it alone,
// so the poller keeps it current, as it keeps a folder on a share; the folder's own files stay
// its watcher's, and a stalled share is passed with its line in the log.
TEST(StalledShareJobs, AShareInsideAWatchedFolderIsKeptCurrentByThePoller) {
  Machine m;
  m.env["SORVIK_POLL_SECONDS"] = "5";
  const fs::path local = m.root / "local";
  const fs::path mnt = local / "mnt";
  fs::create_directories(mnt);
  write_file(local / "x.txt", "x");
  write_file(m.root / "remote/a.txt", "a");
  write_file(m.root / "remote/gone.txt", "gone");
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env, m.root / "stderr.txt");
  ASSERT_TRUE(app.serving(60s));
  ASSERT_EQ(app.ipc("add_folder", {{"path", local.string()}}).first, 200);
  ASSERT_TRUE(poll_until([&] { return finds(app, "gone.txt", mnt / "gone.txt"); }, kLong));
  ASSERT_TRUE(idle(app));

  // Written and removed on the server's side: only a poll of the share can see it.
  write_file(m.root / "remote/sub/new.txt", "new");
  fs::remove(m.root / "remote/gone.txt");
  EXPECT_TRUE(poll_until([&] { return finds(app, "new.txt", mnt / "sub/new.txt"); }, kLong));
  EXPECT_TRUE(poll_until([&] { return !finds(app, "gone.txt", mnt / "gone.txt"); }, kLong));
  EXPECT_TRUE(finds(app, "a.txt", mnt / "a.txt"));
  EXPECT_TRUE(finds(app, "x.txt", local / "x.txt"));

  share.stall();
  EXPECT_TRUE(app.said(fmt::format("[nas_poller] folder_id={} 네트워크 폴더가 응답하지 않습니다: {} — passed, its rows kept",
                                   folder_id(app, local), mnt.string())));
  EXPECT_TRUE(finds(app, "new.txt", mnt / "sub/new.txt"));
  write_file(local / "y.txt", "y");
  EXPECT_TRUE(poll_until([&] { return finds(app, "y.txt", local / "y.txt"); }, kLong));
  EXPECT_FALSE(app.waits_on_fuse());
  expect_ends_on_sigterm(app);
}

// A share whose FUSE type names no network file system (an sshfs called "xnet") lands where calls
// may wait: no watcher of the program's own enters it, and the poller keeps it current instead.
TEST(StalledShareJobs, AShareOfAnUnlistedTypeIsPolledNotWatched) {
  Machine m;
  for (const char* d : {"xremote", "xmnt"}) fs::create_directories(m.root / d);
  write_file(m.root / "xremote/x.txt", "x");
  const fs::path xmnt = m.root / "xmnt";
  StalledMount xnet(m.root / "xremote", xmnt, m.root / "xnet.log",
                    {.subtype = "xnet", .cache_details = false, .more = {}});
  if (!xnet.skip_reason().empty()) GTEST_SKIP() << xnet.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env, m.root / "stderr.txt");
  ASSERT_TRUE(app.serving(60s));
  ASSERT_TRUE(poll_until([&] { return app.ipc("add_folder", {{"path", xmnt.string()}}).first == 200; }, kLong));
  ASSERT_TRUE(poll_until([&] { return finds(app, "x.txt", xmnt / "x.txt"); }, kLong));
  ASSERT_TRUE(idle(app));
  // Written on the server's side: only a poll of the share can see it.
  write_file(m.root / "xremote/later.txt", "later");
  EXPECT_TRUE(poll_until([&] { return finds(app, "later.txt", xmnt / "later.txt"); }, kLong));
  xnet.stall();
  EXPECT_TRUE(app.said(fmt::format("[nas_poller] folder_id={} 네트워크 폴더가 응답하지 않습니다: {} — passed, its rows kept",
                                   folder_id(app, xmnt), xmnt.string())));
  EXPECT_FALSE(app.waits_on_fuse());
  expect_ends_on_sigterm(app);
}

}  // namespace
}  // namespace sorvik
