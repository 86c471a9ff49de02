// The database's auto-vacuum mode through real starts of the application (headless): a first
// start makes its database in incremental mode, so that free pages can be given back; a
// database an older start made without that mode, holding many free pages, is rebuilt in it
// and shrinks when its 30-day vacuum comes due.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "db/sqlite.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "running_app.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::RunningApp;
using sorvik::testing::TempDir;

// The environment of a headless run whose data folder is `root`/data/app.sorvik.
std::map<std::string, std::string> run_env(const TempDir& root) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  return {{"SORVIK_SHELL", "headless"},
          {"HOME", root.path().string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
}

// A number of the file, read from outside the program; -1 when it cannot be read.
std::int64_t pragma_of(const fs::path& file, const std::string& name) {
  auto c = db::Connection::open(file);
  if (!c) return -1;
  return c->query_int("PRAGMA " + name).value_or(-1);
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

TEST(DatabaseVacuum, AFirstStartMakesItsDatabaseInIncrementalMode) {
  TempDir root;
  {
    RunningApp app(APP_RUN_DESKTOP, run_env(root), root / "run.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_EQ(app.ipc("list_folders", nlohmann::json::object()).first, 200);
    EXPECT_EQ(app.stop(), 0) << app.err();
  }
  const fs::path file = root / "data" / "app.sorvik" / "sorvik.db";
  EXPECT_EQ(pragma_of(file, "auto_vacuum"), 2);
  EXPECT_EQ(pragma_of(file, "user_version"), db::SCHEMA_VERSION);
}

// A database of an older start: made without auto-vacuum, 40 % of its documents (of a folder that
// is not on this machine, so no start touches them) deleted again, their pages left free (fewer
// than half its pages, as in a database that has long been in use).
void make_mode0_database(const fs::path& file, const fs::path& folder) {
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  {
    auto c = db::Connection::open(file);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec("PRAGMA auto_vacuum = NONE; CREATE TABLE earlier(x); DROP TABLE earlier;"));
  }
  auto db = db::Db::open(file);
  ASSERT_TRUE(db) << db.error().text();
  auto folder_id = db::insert_folder(**db, folder.string());
  ASSERT_TRUE(folder_id) << folder_id.error().text();
  std::vector<db::DocEntry> docs;
  for (int n = 0; n < 3000; ++n) {
    const std::string path = (folder / ("d" + std::to_string(n) + ".txt")).string();
    std::string content(4000, static_cast<char>('a' + n % 26));
    docs.push_back({path, "txt", "d" + std::to_string(n), std::move(content), 1'600'000'000, 1'600'000'000, 4000,
                    true, false});
    if (docs.size() == 500) {
      auto written = db::write_document_batch(**db, *folder_id, docs);
      ASSERT_TRUE(written) << written.error().text();
      docs.clear();
    }
  }
  auto w = (*db)->writer();
  ASSERT_TRUE(w->exec("DELETE FROM doc_fts WHERE rowid IN (SELECT id FROM documents WHERE id % 10 < 4);"
                      "DELETE FROM documents WHERE id % 10 < 4;"));
  ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

TEST(DatabaseVacuum, AnOlderDatabaseIsSwitchedAndShrinksWhenItsVacuumIsDue) {
  TempDir root;
  const fs::path data = root / "data" / "app.sorvik";
  const fs::path file = data / "sorvik.db";
  make_mode0_database(file, root / "elsewhere");
  if (HasFatalFailure()) return;
  ASSERT_EQ(pragma_of(file, "auto_vacuum"), 0);
  const std::int64_t free_before = pragma_of(file, "freelist_count");
  const std::int64_t pages_before = pragma_of(file, "page_count");
  ASSERT_GT(free_before * 3, pages_before) << "the fixture frees too little";
  ASSERT_LT(free_before * 2, pages_before) << "the fixture frees too much";
  const auto size_before = fs::file_size(file);
  const auto free_bytes = static_cast<std::uintmax_t>(free_before * pragma_of(file, "page_size"));

  const auto env = run_env(root);
  // An ordinary start while the vacuum is not due leaves the file as it is.
  const std::int64_t now = now_unix();
  db::write_maintenance_stamps(data, {now, now - 29 * 86400});
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "not-due.err");
    ASSERT_TRUE(app.serving()) << app.err();
    ASSERT_TRUE(within(std::chrono::seconds(180), [&] { return app.err().find("[startup] maintenance:") != std::string::npos; }))
        << app.err();
    EXPECT_NE(app.err().find("vacuum_skipped=yes"), std::string::npos) << app.err();
    EXPECT_EQ(app.stop(), 0) << app.err();
  }
  EXPECT_EQ(pragma_of(file, "auto_vacuum"), 0);

  // 31 days since the last vacuum, as a user's month would leave it.
  db::write_maintenance_stamps(data, {now, now - 31 * 86400});
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "due.err");
    ASSERT_TRUE(app.serving()) << app.err();
    ASSERT_TRUE(within(std::chrono::seconds(180), [&] { return app.err().find("[startup] maintenance:") != std::string::npos; }))
        << app.err();
    EXPECT_NE(app.err().find("vacuum_skipped=no"), std::string::npos) << app.err();
    EXPECT_EQ(app.stop(), 0) << app.err();
  }
  EXPECT_EQ(pragma_of(file, "auto_vacuum"), 2);
  {
    auto c = db::Connection::open(file);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM documents").value_or(-1), 1800);  // the rows kept stay
  }
  EXPECT_EQ(pragma_of(file, "freelist_count"), 0);
  EXPECT_LT(fs::file_size(file), size_before - free_bytes * 3 / 4);
  EXPECT_GE(db::read_maintenance_stamps(data).last_vacuum_ts, now);
}

}  // namespace
}  // namespace sorvik
