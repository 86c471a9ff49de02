// The whole program beside a share that stops answering: a real sshfs mount whose sftp server
// is stopped. The page's drive list, a preview and the file commands on the share still answer,
// also through a link in a local folder and on an sshfs mount of a FUSE type no list names; a
// thumbnail and a copy caught in the share hold no thread of the program, so the close ends and
// the next start serves on the same fixed port; a copy or zip copy whose share stalls midway
// fails its files with the cause, and an export or zip copy to the stalled share is refused; the
// program ends promptly on SIGTERM and on the page's exit, and a thread stuck in the share keeps
// neither the instance socket nor the data folder from the next start. A share whose mount names
// a local file as its source is a share all the same.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fileops/png.h"
#include "running_app.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::free_port;
using sorvik::testing::RunningApp;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The data folder, runtime folder and home of one user, a share mounted at mnt/ (from remote/).
struct Machine {
  TempDir root;
  fs::path mnt = root / "mnt";
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "remote/sub");
    fs::create_directories(mnt);
    sorvik::testing::write_file(root / "remote/a.txt", "hello");
    env = {{"SORVIK_SHELL", "headless"},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"HOME", root.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  }
  fs::path socket() const { return root / "run/sorvik-instance.sock"; }
};

// One run of the program; killed and reaped at the end of the test whatever happened.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The refusal of a command whose share does not answer, as the page receives it.
json no_answer(const fs::path& p) { return "네트워크 폴더가 응답하지 않습니다: " + p.string(); }


void write_png(const fs::path& p) {
  const std::vector<std::uint8_t> rgba(64 * 48 * 4, 0x80);
  auto png = fileops::encode_rgba_png(64, 48, rgba);
  ASSERT_TRUE(png);
  sorvik::testing::write_file(p, *png);
}

// A file of `size` bytes that costs no disk (its content reads as zeros).
void sparse_file(const fs::path& p, std::uintmax_t size) {
  sorvik::testing::write_file(p, "");
  fs::resize_file(p, size);
}

// The copy command as the page sends it.
json copy_args(const std::vector<std::string>& paths, const fs::path& destination, const std::string& mode,
               const std::string& name) {
  return {
      {"paths", paths},
      {"options",
       {{"destination", destination.string()}, {"mode", mode}, {"structure", "flat"}, {"subfolder_or_zipname", name}}}};
}

// Registers a folder once the indexing job of the one before it has ended (one job at a time).
bool add_folder(const RunningApp& app, const fs::path& folder) {
  return poll_until(
      [&] {
        return app.ipc("add_folder", {{"path", folder.string()}}).first == 200;
      },
      std::chrono::seconds(60));
}

// Waits until the share's server has a file open whose path holds `part`: a copy into or out of
// the share is moving its data.
bool copy_under_way(const sorvik::testing::StalledMount& share, const std::string& part) {
  return poll_until([&] { return share.server_has_open(part); }, std::chrono::seconds(60));
}

TEST(StalledShare, DriveListAndPreviewAnswerAndTheProgramEndsAndStartsAgain) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  {
    RunningApp app(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
    share.stall();

    // The drive list never asks the share: it answers at once (only a hang takes this long).
    auto start = Clock::now();
    auto drives = app.ipc("extra_drives", json::object());
    EXPECT_LT(ms_since(start), 20000);
    ASSERT_EQ(drives.first, 200) << drives.second;
    const json row = {{"path", m.mnt.string() + "/"}, {"kind", "network"}, {"label", ""}, {"home", false}, {"size", 0}};
    EXPECT_NE(std::find(drives.second.begin(), drives.second.end(), row), drives.second.end()) << drives.second;

    start = Clock::now();
    auto preview = app.ipc("preview_file", {{"path", (m.mnt / "a.txt").string()}});
    EXPECT_LT(ms_since(start), 20000);
    ASSERT_EQ(preview.first, 200) << preview.second;
    EXPECT_EQ(preview.second["content"], no_answer(m.mnt / "a.txt"));
    EXPECT_EQ(preview.second["ext"], "txt");
    // Not the file's fault: the page asks again instead of keeping the notice.
    EXPECT_EQ(preview.second["retry"], true);

    ::kill(app.pid(), SIGTERM);
    const auto status = app.ended_within(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  // The next start runs; the page's exit ends it as promptly, the share still stalled.
  RunningApp again(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(again.serving(std::chrono::seconds(30)));
  // The process may end before its reply reaches the page.
  const int replied = again.ipc("plugin:process|exit", {{"code", 0}}, 3).first;
  EXPECT_TRUE(replied == 200 || replied == 0) << replied;
  const auto status = again.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "still running 20 s after the page's exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(StalledShare, FileCommandsOnTheStalledShareAnswerWithoutWaitingForIt) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
  const auto added = app.ipc("add_folder", {{"path", m.mnt.string()}});
  ASSERT_EQ(added.first, 200) << added.second;
  const std::string file = (m.mnt / "a.txt").string();
  // The share's file is in the index (renaming is offered for indexed paths only).
  ASSERT_TRUE(poll_until(
      [&] {
        const auto hits = app.ipc("search", {{"args", {{"query", "a.txt"}}}}).second;
        return hits.is_array() && !hits.empty() && hits[0].value("path", "") == file;
      },
      std::chrono::seconds(30)));
  // The folder's job is over (its last checks on the share included): the add_folder below
  // finds the slot free, as a user's would.
  ASSERT_TRUE(poll_until([&] { return app.ipc("is_indexing", json::object()).second.is_null(); },
                         std::chrono::seconds(60)));
  share.stall();

  const json no_answer = "네트워크 폴더가 응답하지 않습니다: " + file;
  struct Case {
    std::string command;
    json args;
    int status;
    json reply;
  };
  const Case cases[] = {
      // What the share cannot tell proves nothing: the entry stays.
      {"prune_if_inaccessible", {{"path", file}}, 200, {{"kind", "Kept"}}},
      {"open_path", {{"path", file}}, 400, no_answer},
      {"reveal_path", {{"path", file}}, 400, no_answer},
      {"rename_path", {{"path", file}, {"newName", "b.txt"}}, 400, no_answer},
      {"thumbnail", {{"path", file}, {"max", 64}}, 400, no_answer},
      // A folder of the share to register: refused, not held.
      {"add_folder", {{"path", (m.mnt / "sub").string()}}, 400,
       "네트워크 폴더가 응답하지 않습니다: " + (m.mnt / "sub").string()},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const auto reply = app.ipc(c.command, c.args, 60);
    // One bound at most (the first call finds the share stalled); only a hang takes this long.
    EXPECT_LT(ms_since(start), 20000) << c.command;
    EXPECT_EQ(reply.first, c.status) << c.command;
    EXPECT_EQ(reply.second, c.reply) << c.command;
  }
  share.resume();
  EXPECT_TRUE(fs::exists(m.root / "remote/a.txt"));
  EXPECT_FALSE(fs::exists(m.root / "remote/b.txt"));
}

// Links in a registered local folder that lead into the share, and an sshfs mount whose FUSE type
// names no network file system: their spelling looks local, but the calls land on a share.
TEST(StalledShare, PreviewRenameAndTrashThroughALinkAndOnAShareOfAnotherFuseTypeAnswer) {
  Machine m;
  const fs::path local = m.root / "local";
  const fs::path xmnt = m.root / "xmnt";
  fs::create_directories(local);
  fs::create_directories(xmnt);
  fs::create_directories(m.root / "xremote");
  sorvik::testing::write_file(m.root / "xremote/x.txt", "x");
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  sorvik::testing::StalledMount xnet(m.root / "xremote", xmnt, m.root / "xnet.log",
                                     {.subtype = "xnet", .cache_details = false, .more = {}});
  if (!xnet.skip_reason().empty()) GTEST_SKIP() << xnet.skip_reason();
  // A folder of the share registered by a path through a link: its files are indexed under it.
  fs::create_symlink(m.mnt, local / "shared");
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
  for (const auto& folder : {local / "shared", xmnt}) ASSERT_TRUE(add_folder(app, folder)) << folder;
  const std::string doc = (local / "shared/a.txt").string();
  const std::string x = (xmnt / "x.txt").string();
  ASSERT_TRUE(poll_until(
      [&] {
        const auto a = app.search("a.txt");
        const auto b = app.search("x.txt");
        return a.is_array() && !a.empty() && a[0].value("path", "") == doc && b.is_array() && !b.empty();
      },
      std::chrono::seconds(60)));
  // The indexing jobs are over (the next folder is taken only then): none is in the share.
  fs::create_directories(m.root / "idle");
  ASSERT_TRUE(add_folder(app, m.root / "idle"));
  share.stall();
  xnet.stall();

  // The calls through the link land on the share: refused, not held.
  auto renamed = app.ipc("rename_path", {{"path", doc}, {"newName", "b.txt"}});
  EXPECT_EQ(renamed, std::pair(400, no_answer(doc)));
  auto preview = app.ipc("preview_file", {{"path", doc}});
  ASSERT_EQ(preview.first, 200) << preview.second;
  EXPECT_EQ(preview.second["content"], no_answer(doc));
  EXPECT_EQ(preview.second["retry"], true);
  renamed = app.ipc("rename_path", {{"path", x}, {"newName", "y.txt"}});
  EXPECT_EQ(renamed, std::pair(400, no_answer(x)));
  preview = app.ipc("preview_file", {{"path", x}});
  ASSERT_EQ(preview.first, 200) << preview.second;
  EXPECT_EQ(preview.second["content"], no_answer(x));
  // A share of any name has no trash here: the move is refused before anything touches it.
  for (const auto& path : {doc, x}) {
    const auto trashed = app.ipc("trash_paths", {{"paths", json::array({path})}});
    EXPECT_EQ(trashed,
              std::pair(400, json("네트워크 폴더의 파일은 휴지통이 없어 되살릴 수 없게 지워지므로 여기서는 지우지 않습니다: " + path)));
  }
  // None was called from a thread of the program, which goes on answering.
  EXPECT_FALSE(app.waits_on_fuse());
  EXPECT_TRUE(app.search("a.txt").is_array());
  EXPECT_EQ(app.stop(), 0);
  share.resume();
  xnet.resume();
  EXPECT_TRUE(fs::exists(m.root / "remote/a.txt"));
  EXPECT_TRUE(fs::exists(m.root / "xremote/x.txt"));
}

// A share whose mount names a local file as its source (sshfs -o fsname=, as any user may mount
// it) is a share all the same: the mount table's source text never makes a mount local.
TEST(StalledShare, AShareNamedAfterALocalFileIsStillAShare) {
  Machine m;
  write_png(m.root / "remote/pic.png");
  const fs::path image = m.root / "disk.img";
  sorvik::testing::write_file(image, std::string(4096, '\0'));
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log",
                                      {.subtype = "", .cache_details = false, .more = {"fsname=" + image.string()}});
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
  ASSERT_TRUE(add_folder(app, m.mnt));
  const std::string file = (m.mnt / "a.txt").string();
  const std::string pic = (m.mnt / "pic.png").string();
  ASSERT_TRUE(poll_until(
      [&] {
        const auto hits = app.search("a.txt");
        return hits.is_array() && !hits.empty() && hits[0].value("path", "") == file;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(poll_until([&] { return app.ipc("is_indexing", json::object()).second.is_null(); },
                         std::chrono::seconds(60)));
  share.stall();

  struct Case {
    std::string command;
    json args;
    std::string path;
  };
  const Case cases[] = {
      {"rename_path", {{"path", file}, {"newName", "b.txt"}}, file},
      {"thumbnail", {{"path", pic}, {"max", 64}}, pic},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const auto reply = app.ipc(c.command, c.args, 60);
    EXPECT_LT(ms_since(start), 20000) << c.command;  // one bound at most: only a hang takes this long
    EXPECT_EQ(reply, std::pair(400, no_answer(c.path))) << c.command;
  }
  // The preview is made in a helper too: it answers, and the page asks again later.
  const auto preview = app.ipc("preview_file", {{"path", file}}, 60);
  ASSERT_EQ(preview.first, 200) << preview.second;
  EXPECT_EQ(preview.second["retry"], true);
  EXPECT_FALSE(app.waits_on_fuse());
  EXPECT_EQ(app.stop(), 0);
  share.resume();
  EXPECT_TRUE(fs::exists(m.root / "remote/a.txt"));
  EXPECT_FALSE(fs::exists(m.root / "remote/b.txt"));
}

// A thumbnail of a share that has just stalled (its details still answer from sshfs's cache,
// its content does not) and a copy from it wait in helpers only: the close ends within its
// bound, and the next start serves on the same fixed port.
TEST(StalledShare, AThumbnailAndACopyCaughtInTheShareHoldNeitherTheCloseNorTheNextStart) {
  Machine m;
  write_png(m.root / "remote/pic.png");
  sparse_file(m.root / "remote/big.bin", 256u << 20);
  const fs::path out = m.root / "out";
  fs::create_directories(out);
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log",
                                      {.subtype = "", .cache_details = true, .more = {}});
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  auto env = m.env;
  env["SORVIK_PORT"] = std::to_string(free_port());
  const std::string pic = (m.mnt / "pic.png").string();
  {
    RunningApp app(APP_RUN_DESKTOP, env);
    ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
    ASSERT_EQ(app.ipc("add_folder", {{"path", out.string()}}).first, 200);
    (void)fs::file_size(pic);  // its details are in sshfs's cache now
    share.stall();
    std::thread thumbnail([&] { (void)app.ipc("thumbnail", {{"path", pic}, {"max", 640}}, 120); });
    std::thread copy([&] {
      (void)app.ipc("copy_with_options", copy_args({(m.mnt / "big.bin").string()}, out, "folder", "c"), 120);
    });
    // Both calls wait in the share, each in a helper; no thread of the program does.
    const bool caught = poll_until([&] { return app.children_waiting_on_fuse() >= 2; }, std::chrono::seconds(20));
    EXPECT_FALSE(app.waits_on_fuse());
    ::kill(app.pid(), SIGTERM);
    const auto status = app.ended_within(std::chrono::seconds(20));
    thumbnail.join();
    copy.join();
    ASSERT_TRUE(caught) << "the calls never reached the share";
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  RunningApp next(APP_RUN_DESKTOP, env);
  ASSERT_TRUE(next.serving(std::chrono::seconds(30))) << "the port is still held";
  // The thumbnail answers with the refusal (whether the details still answer or not).
  const auto thumb = next.ipc("thumbnail", {{"path", pic}, {"max", 64}}, 120);
  EXPECT_EQ(thumb, std::pair(400, no_answer(pic)));
  EXPECT_FALSE(next.waits_on_fuse());
  EXPECT_EQ(next.stop(), 0);
}

// A copy into a share and a zip copy from another one, each stalling while its data moves:
// the file fails with the cause, a further file of the stalled share fails at once, the zip is
// still a whole archive, an export or a zip copy to a stalled share is refused, and the close
// is not held.
TEST(StalledShare, CopiesWhoseShareStallsMidwayFailTheirFilesAndHoldNothing) {
  Machine m;
  const fs::path src = m.root / "src";
  const fs::path out = m.root / "out";
  const fs::path mnt2 = m.root / "mnt2";
  for (const auto& d : {src, out, mnt2, m.root / "remote2"}) fs::create_directories(d);
  sparse_file(src / "big.bin", 1u << 30);
  sorvik::testing::write_file(src / "small.txt", "small");
  sparse_file(m.root / "remote2/big.bin", 1u << 30);
  sorvik::testing::StalledMount into(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!into.skip_reason().empty()) GTEST_SKIP() << into.skip_reason();
  sorvik::testing::StalledMount from(m.root / "remote2", mnt2, m.root / "sshfs2.log");
  if (!from.skip_reason().empty()) GTEST_SKIP() << from.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
  for (const auto& folder : {src, out}) ASSERT_TRUE(add_folder(app, folder)) << folder;

  // Into the share: stalled once the first file's data moves.
  std::pair<int, json> copied;
  std::thread copy([&] {
    copied = app.ipc("copy_with_options",
                     copy_args({(src / "big.bin").string(), (src / "small.txt").string()}, m.mnt, "folder", "c"), 120);
  });
  const bool moving = copy_under_way(into, ".sorvik-part-");
  into.stall();
  copy.join();
  ASSERT_TRUE(moving);
  ASSERT_EQ(copied.first, 200) << copied.second;
  EXPECT_EQ(copied.second["copied"], 0);
  EXPECT_EQ(copied.second["errors"], 2);
  EXPECT_EQ(copied.second["first_error"], "big.bin: " + no_answer(m.mnt / "c").get<std::string>());

  // From the other share into a zip: its entry fails, the archive is whole without it.
  std::pair<int, json> zipped;
  std::thread zip([&] {
    zipped = app.ipc("copy_with_options",
                     copy_args({(src / "small.txt").string(), (mnt2 / "big.bin").string()}, out, "zip", "z"), 120);
  });
  const bool reading = copy_under_way(from, "big.bin");
  from.stall();
  zip.join();
  ASSERT_TRUE(reading);
  ASSERT_EQ(zipped.first, 200) << zipped.second;
  EXPECT_EQ(zipped.second["copied"], 1);
  EXPECT_EQ(zipped.second["errors"], 1);
  EXPECT_EQ(zipped.second["first_error"], "big.bin: " + no_answer(mnt2 / "big.bin").get<std::string>());
  EXPECT_EQ(sorvik::testing::run_process("/usr/bin/unzip", {"-tq", (out / "z.zip").string()}).exit_code, 0);

  // To a stalled share: refused before anything is written.
  EXPECT_EQ(app.ipc("copy_with_options", copy_args({(src / "small.txt").string()}, m.mnt, "zip", "z2")),
            std::pair(400, no_answer(m.mnt)));
  ASSERT_TRUE(app.queue_dialog_answer((m.mnt / "list.csv").string()));
  EXPECT_EQ(app.ipc("export_results", {{"args", {{"query", ""}}}, {"format", "csv"}, {"tzOffsetMin", 0}}),
            std::pair(400, no_answer(m.mnt / "list.csv")));

  EXPECT_FALSE(app.waits_on_fuse());
  ::kill(app.pid(), SIGTERM);
  const auto status = app.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(StalledShare, AThreadStuckInTheShareDoesNotKeepTheNextStartOut) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  auto env = m.env;
  env["SORVIK_TEST_STAT_LOOP"] = (m.mnt / "sub").string();
  RunningApp stuck(APP_RUN_STUCK, env);
  ASSERT_TRUE(stuck.serving(std::chrono::seconds(30)));
  share.stall();
  ASSERT_TRUE(poll_until([&] { return stuck.waits_on_fuse(); }, std::chrono::seconds(20)));

  ::kill(stuck.pid(), SIGTERM);
  // The process cannot be reaped while its thread waits in the share, but within its bound its main
  // thread has ended and it has let go of the socket and the data folder.
  EXPECT_TRUE(poll_until([&] { return stuck.state() == 'Z'; }, std::chrono::seconds(20))) << stuck.state();
  EXPECT_FALSE(fs::exists(m.socket()));
  {
    RunningApp next(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(next.serving(std::chrono::seconds(30)));
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(next.ended_within(std::chrono::seconds(20)));
  }
  // Once the share answers, the stuck thread returns into its end.
  share.resume();
  EXPECT_TRUE(stuck.ended_within(std::chrono::seconds(10)));
}

// A restart (as after an update) waits, to replace the program, for every thread to end, a
// thread stuck in the share too; the old image lets go of the socket and the data folder first,
// so a start meanwhile is served.
TEST(StalledShare, ARestartHeldByAThreadInTheShareKeepsNoStartOut) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  auto env = m.env;
  env["SORVIK_TEST_STAT_LOOP"] = (m.mnt / "sub").string();
  RunningApp stuck(APP_RUN_STUCK, env);
  ASSERT_TRUE(stuck.serving(std::chrono::seconds(30)));
  share.stall();
  ASSERT_TRUE(poll_until([&] { return stuck.waits_on_fuse(); }, std::chrono::seconds(20)));

  (void)stuck.ipc("plugin:process|restart", json::object(), 3);
  // No bound of the user's is at stake here (the restart is not a close): a busy machine may
  // take its time to end the loop.
  EXPECT_TRUE(poll_until([&] { return !fs::exists(m.socket()); }, std::chrono::seconds(15)));
  {
    RunningApp next(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(next.serving(std::chrono::seconds(30)));
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(next.ended_within(std::chrono::seconds(20)));
  }
  share.resume();
}

}  // namespace
}  // namespace sorvik
