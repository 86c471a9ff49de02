// The one full-text rebuild after an upgrade, through real starts of the application (headless)
// whose data folder is on a small tmpfs volume: when the volume has too little room the rebuild
// fails off the start-up road while searches answer from the index as it is, the next start
// does not try again, and once room has been freed a start rebuilds. Needs root (mounting).
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/documents.h"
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

// A database of an earlier version whose full-text table needs the rebuild: documents of many
// different words, each holding "quasar", in the registered folder `folder` (it exists: a folder
// away from its place is not searched).
void make_database(const fs::path& file, const std::string& folder) {
  auto db = db::Db::open(file);
  ASSERT_TRUE(db) << db.error().text();
  {
    auto w = (*db)->writer();
    ASSERT_TRUE(w->exec("INSERT INTO folders(id, path, added_at) VALUES (1, '" + folder + "', 100)"));
  }
  std::uint64_t seed = 7;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<db::DocEntry> docs;
    for (int i = 0; i < 500; ++i) {
      const int n = batch * 500 + i;
      std::string content = "quasar";
      for (int k = 0; k < 150; ++k) content += " " + word(seed);
      docs.push_back({folder + "/d" + std::to_string(n) + ".txt", "txt", "d" + std::to_string(n) + ".txt",
                      content, 1000 + n, 1000 + n, 2000, true, false});
    }
    ASSERT_TRUE(db::write_document_batch(**db, 1, docs));
  }
  auto w = (*db)->writer();
  auto st = db::testing::make_earlier_full_text_table(*w);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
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
  make_database(data / "sorvik.db", (root / "docs").string());
  if (HasFatalFailure()) return;
  // Leave a few MiB free: enough to start, far too little for a second copy of the index.
  const std::uint64_t keep_free = 4u << 20;
  const std::uint64_t free_now = free_bytes(volume);
  ASSERT_GT(free_now, keep_free);
  const fs::path filler = volume / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_now - keep_free)), 0);
  ::close(fd);

  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"SORVIK_SHELL", "headless"},
                                                  {"HOME", root.path().string()},
                                                  {"XDG_DATA_HOME", volume.string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (root / "run").string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  const std::string rebuilding = "rebuilding the full-text index";
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "first.err");
    ASSERT_TRUE(app.serving()) << app.err();
    const auto hits = app.search("quasar");
    ASSERT_TRUE(hits.is_array()) << app.err();
    EXPECT_FALSE(hits.empty());
    EXPECT_TRUE(app.said("full-text prefix rebuild waits for")) << app.err();
    EXPECT_TRUE(app.search("quasar").is_array());
    EXPECT_EQ(app.stop(), 0);
  }
  EXPECT_EQ(full_text_definition(data / "sorvik.db").find("'1 2 3 4'"), std::string::npos);
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "second.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_TRUE(app.said("full-text prefix rebuild still waits for room")) << app.err();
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

}  // namespace
}  // namespace sorvik
