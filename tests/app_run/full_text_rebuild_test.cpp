// The one full-text rebuild after an upgrade, through real starts of the application (headless):
// a registered drive (a loop-mounted ext4 volume) is searchable while the rebuild runs and a
// close does not wait for it; on a data folder of a small tmpfs volume with too little room for
// it the rebuild does not begin while searches answer from the index as it is, each start says
// how much room it waits for, and once room has been freed a start rebuilds. Needs root
// (mounting).
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "platform/spawn/spawn.h"
#include "running_app.h"
#include "support/earlier_full_text.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::read_file;
using sorvik::testing::RunningApp;
using sorvik::testing::TempDir;

// A word of six letters from a seed.
std::string word(std::uint64_t& seed) {
  std::string w;
  for (int k = 0; k < 6; ++k) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    w += static_cast<char>('a' + (seed >> 33) % 26);
  }
  return w;
}

// A folder indexed by an earlier version: `count` files in `folder` (an existing empty folder),
// each holding "quasar" and many different words, and their rows in the database `file` (made
// when missing), whose full-text table is of the earlier layout that needs the rebuild. The files
// on the disk are as indexed, so the folder's catch-up at start finds nothing to change.
void make_database(const fs::path& file, const fs::path& folder, int count) {
  auto db = db::Db::open(file);
  ASSERT_TRUE(db) << db.error().text();
  auto folder_id = db::insert_folder(**db, folder.string());
  ASSERT_TRUE(folder_id) << folder_id.error().text();
  {
    auto w = (*db)->writer();
    auto st = db::testing::make_earlier_full_text_table(*w);
    ASSERT_TRUE(st) << st.error().text();
  }
  std::uint64_t seed = 7;
  std::vector<db::DocEntry> docs;
  for (int n = 0; n < count; ++n) {
    std::string content = "quasar";
    for (int k = 0; k < 150; ++k) content += " " + word(seed);
    const std::string name = "d" + std::to_string(n) + ".txt";
    const fs::path path = folder / name;
    { std::ofstream(path, std::ios::binary) << content; }
    const std::int64_t mtime = 1'600'000'000 + n;
    const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    docs.push_back(
        {path.string(), "txt", name, content, mtime, mtime, static_cast<std::int64_t>(content.size()), true, false});
    if (docs.size() == 500 || n + 1 == count) {
      auto written = db::write_document_batch(**db, *folder_id, docs);
      ASSERT_TRUE(written) << written.error().text();
      docs.clear();
    }
  }
  auto w = (*db)->writer();
  ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The environment of a headless run whose data folder is `data_home`/app.sorvik.
std::map<std::string, std::string> run_env(const TempDir& root, const fs::path& data_home) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  return {{"SORVIK_SHELL", "headless"},
          {"HOME", root.path().string()},
          {"XDG_DATA_HOME", data_home.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
}

// Waits (the margin of a busy machine) until `done` holds.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v {};
  return ::statvfs(p.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
}

std::string full_text_definition(const fs::path& file) {
  auto c = db::Connection::open(file);
  if (!c) return {};
  return c->query_text("SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").value_or(std::nullopt).value_or("");
}

TEST(FullTextRebuild, WithoutRoomItWaitsOffTheStartAndSearchesAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs volume needs root";
  TempDir root;
  const fs::path volume = root / "data";
  fs::create_directories(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=128m,mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const fs::path data = volume / "app.sorvik";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  fs::create_directories(root / "docs");
  make_database(data / "sorvik.db", root / "docs", 2000);
  if (HasFatalFailure()) return;
  // Leave a few MiB free: enough to start, far too little for a second copy of the index.
  const std::uint64_t keep_free = 4u << 20;
  const std::uint64_t free_now = free_bytes(volume);
  ASSERT_GT(free_now, keep_free);
  const fs::path filler = volume / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_now - keep_free)), 0);
  ::close(fd);

  const auto env = run_env(root, volume);
  const std::string rebuilding = "rebuilding the full-text index";
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "first.err");
    ASSERT_TRUE(app.serving()) << app.err();
    const auto hits = app.search("quasar");
    ASSERT_TRUE(hits.is_array()) << app.err();
    EXPECT_FALSE(hits.empty());
    EXPECT_TRUE(app.said("full-text prefix rebuild waits for room")) << app.err();
    EXPECT_TRUE(app.search("quasar").is_array());
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(app.err().find(rebuilding), std::string::npos) << app.err();
  }
  EXPECT_EQ(full_text_definition(data / "sorvik.db").find("'1 2 3 4'"), std::string::npos);
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "second.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_TRUE(app.said("full-text prefix rebuild waits for room")) << app.err();
    const auto hits = app.search("quasar");
    ASSERT_TRUE(hits.is_array()) << app.err();
    EXPECT_FALSE(hits.empty());
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(app.err().find(rebuilding), std::string::npos) << app.err();
  }
  // Room is freed: the next start rebuilds.
  fs::remove(filler);
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "third.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_TRUE(app.said("full-text prefix rebuild complete")) << app.err();
    EXPECT_EQ(app.stop(), 0);
  }
  EXPECT_NE(full_text_definition(data / "sorvik.db").find("'1 2 3 4'"), std::string::npos);
}

// Enough documents that their rebuild runs for seconds on an idle machine, long after the first
// search of the start has answered.
constexpr int kManyDocuments = 6000;

// A drive registered through the page on a first start (its files made with its volume), then
// the same data folder with many documents in the earlier full-text layout: the next start finds
// the drive's file while the rebuild runs, its close ends without waiting for the rebuild, and
// the start after that goes on with the rebuild where it stopped and ends it.
TEST(FullTextRebuild, DrivesAreSearchableWhileItRunsAndACloseDoesNotWaitForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  TempDir root;
  const fs::path content = root / "content";
  fs::create_directories(content);
  { std::ofstream(content / "nebula-drive.txt") << "on the drive"; }
  const fs::path image = root / "drive.img";
  { std::ofstream create(image); }
  fs::resize_file(image, 32 << 20);
  const spawn::Options minute{std::chrono::seconds(60)};
  auto made = spawn::run_program("mkfs.ext4", {"-q", "-F", "-d", content.string(), image.string()}, minute);
  if (!made || made->exit_code != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
  const fs::path drive = root / "drive";
  fs::create_directories(drive);
  auto mounted = spawn::run_program("mount", {"-o", "loop", image.string(), drive.string()}, minute);
  if (!mounted || mounted->exit_code != 0) GTEST_SKIP() << "loop mounts are not available here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};

  const fs::path data_home = root / "data";
  const fs::path data = data_home / "app.sorvik";
  const auto env = run_env(root, data_home);
  const std::string drive_file = (drive / "nebula-drive.txt").string();
  const auto finds_drive_file = [&](const RunningApp& app) {
    const auto hits = app.search("nebula");
    if (!hits.is_array()) return false;
    return std::any_of(hits.begin(), hits.end(), [&](const auto& hit) { return hit.value("path", "") == drive_file; });
  };
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "first.err");
    ASSERT_TRUE(app.serving()) << app.err();
    const auto added = app.ipc("add_folder", {{"path", drive.string()}});
    ASSERT_EQ(added.first, 200) << added.second;
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return finds_drive_file(app); })) << app.err();
    ASSERT_EQ(app.stop(), 0) << app.err();
  }
  fs::create_directories(root / "docs");
  make_database(data / "sorvik.db", root / "docs", kManyDocuments);
  if (HasFatalFailure()) return;

  const std::string rebuilding = "rebuilding the full-text index";
  const std::string complete = "full-text prefix rebuild complete";
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "second.err");
    ASSERT_TRUE(app.serving()) << app.err();
    // The first search of the start: the saved store of the drive is loaded and answers.
    EXPECT_TRUE(finds_drive_file(app)) << app.err();
    const std::string so_far = app.err();
    EXPECT_NE(so_far.find(rebuilding), std::string::npos) << so_far;
    ASSERT_EQ(so_far.find(complete), std::string::npos)
        << "the first search answered only once the rebuild had ended: the start waited for it (or the fixture is "
           "too small for this machine)";
    ASSERT_EQ(app.stop(), 0) << app.err();
    EXPECT_EQ(app.err().find("[close] not ended"), std::string::npos) << app.err();
  }
  EXPECT_EQ(full_text_definition(data / "sorvik.db").find("'1 2 3 4'"), std::string::npos);
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "third.err");
    ASSERT_TRUE(app.serving()) << app.err();
    // The close left the rebuild where it was, and this start goes on from there.
    EXPECT_TRUE(app.said("resuming the full-text index rebuild after row")) << app.err();
    EXPECT_TRUE(finds_drive_file(app)) << app.err();
    EXPECT_TRUE(within(std::chrono::seconds(600), [&] { return app.err().find(complete) != std::string::npos; }))
        << app.err();
    const auto hits = app.search("quasar");
    ASSERT_TRUE(hits.is_array()) << app.err();
    EXPECT_FALSE(hits.empty());
    EXPECT_EQ(app.stop(), 0) << app.err();
  }
  EXPECT_NE(full_text_definition(data / "sorvik.db").find("'1 2 3 4'"), std::string::npos);
}

}  // namespace
}  // namespace sorvik
