// Starts that cannot go on, through the real program in its headless form: a database another
// program holds, a full disk, links at the database's log files, a page port another program
// listens on or one that is no port number, and an instance that holds the data folder without
// answering. Each ends with one
// plain line in the user's language (the saved one, else the locale's) and exit code 101: no
// panic block, no page served first, and the user's database as it was.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/single_instance/data_lock.h"
#include "running_app.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::RunningApp;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// What a case leaves in place while the program starts (a lock, a listening socket).
using Holder = std::shared_ptr<void>;

// An open SQLite connection of the test's, which holds what `sql` took until it is dropped.
Holder sqlite_holding(const fs::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return nullptr;
  }
  return Holder(conn, [](void* c) { sqlite3_close_v2(static_cast<sqlite3*>(c)); });
}

// The text of one query's first column, or the error.
std::string query(const fs::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::string out = "(cannot open)";
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    out = sqlite3_errmsg(conn);
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return out;
}

// A socket of the test's listening on 127.0.0.1 at a port the system chose.
std::pair<Holder, int> listening_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {nullptr, 0};
  }
  return {Holder(new int(fd),
                 [](void* p) {
                   ::close(*static_cast<int*>(p));
                   delete static_cast<int*>(p);
                 }),
          ntohs(addr.sin_port)};
}

class StartRefusal : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(share_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (mounted_) ::umount2(share_.c_str(), MNT_DETACH);
  }

  std::map<std::string, std::string> env(const std::string& locale) const {
    return {{"SORVIK_SHELL", "headless"},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", share_.string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", locale}};
  }

  // A start that serves its page and is closed again, then a row of the user's own in the
  // database, to be found there after each refused start.
  void first_start() {
    RunningApp app(sorvik::testing::sorvik_binary().c_str(), env("en_US.UTF-8"));
    ASSERT_TRUE(app.serving());
    ASSERT_EQ(app.stop(), 0);
    ASSERT_TRUE(sqlite_holding(db(), "CREATE TABLE users_own(x); INSERT INTO users_own VALUES ('kept')"));
  }

  // A tmpfs of a few MB as the data home.
  bool mount_small_disk() {
    mounted_ = ::mount("tmpfs", share_.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
    return mounted_;
  }

  fs::path data() const { return share_ / "app.sorvik"; }
  fs::path db() const { return data() / "sorvik.db"; }

  TempDir root_;
  fs::path share_ = root_ / "share";
  fs::path runtime_ = root_ / "run";
  bool mounted_ = false;
};

TEST_F(StartRefusal, EachEndsWithOnePlainLineInTheUsersLanguageAndKeepsTheDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk is a tmpfs mounted for the test";
  ASSERT_TRUE(mount_small_disk());
  first_start();
  if (HasFatalFailure()) return;

  struct Case {
    std::string what;
    std::string locale;                // LANG (LC_ALL and LC_MESSAGES empty)
    std::optional<std::string> saved;  // the "lang" file
    std::function<Holder(StartRefusal&, std::map<std::string, std::string>&)> arrange;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"a database another program holds in exclusive locking mode",
       "en_US.UTF-8",
       std::nullopt,
       [](StartRefusal& t, auto&) {
         return sqlite_holding(t.db(),
                               "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM users_own");
       },
       {"is in use by another program", "sorvik.db"}},
      {"a database another program is writing",
       "ko_KR.UTF-8",
       std::nullopt,
       [](StartRefusal& t, auto&) { return sqlite_holding(t.db(), "BEGIN IMMEDIATE"); },
       {"다른 프로그램이 사용 중입니다"}},
      {"links at the database's log files",
       "ja_JP.UTF-8",
       std::nullopt,
       [](StartRefusal& t, auto&) {
         // The user's log files moved elsewhere, links to them in their place.
         const fs::path elsewhere = t.root_ / "elsewhere";
         fs::create_directories(elsewhere);
         for (const char* suffix : {"-wal", "-shm"}) {
           const fs::path file = t.data() / (std::string("sorvik.db") + suffix);
           if (!fs::exists(file)) write_file(file, "");
           fs::copy_file(file, elsewhere / file.filename());  // another file system
           fs::remove(file);
           fs::create_symlink(elsewhere / file.filename(), file);
         }
         return Holder();
       },
       {"sorvik.db-", "シンボリックリンク"}},
      {"a page port another program listens on",
       "ko_KR.UTF-8",
       std::string("en"),
       [](StartRefusal&, std::map<std::string, std::string>& e) {
         auto [holder, port] = listening_port();
         e["SORVIK_PORT"] = std::to_string(port);
         e["TEST_PORT"] = std::to_string(port);
         return holder;
       },
       {"another program uses that port", "SORVIK_PORT"}},
      {"a page port that is no port number",
       "en_US.UTF-8",
       std::nullopt,
       [](StartRefusal&, std::map<std::string, std::string>& e) {
         e["SORVIK_PORT"] = "http";
         return Holder(new int(0), [](void* p) { delete static_cast<int*>(p); });
       },
       {"SORVIK_PORT must be a port number"}},
      {"an instance that holds the data folder and does not answer",
       "en_US.UTF-8",
       std::nullopt,
       [](StartRefusal& t, auto&) {
         auto held = single_instance::lock_data_folder(t.data());
         if (!held) return Holder();
         fs::remove(t.runtime_ / "sorvik-instance.sock");  // what an earlier refused start left
         const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, (t.runtime_ / "sorvik-instance.sock").c_str(), sizeof addr.sun_path - 1);
         if (::bind(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(silent, 4) != 0) {
           ::close(silent);
           return Holder();
         }
         struct Both {
           single_instance::DataFolderLock lock;
           int fd = -1;
           ~Both() { ::close(fd); }
         };
         auto both = std::make_shared<Both>();
         both->lock = std::move(*held);
         both->fd = silent;
         return Holder(both);
       },
       {"is already running", "did not answer"}},
      {"a full disk",
       "ja_JP.UTF-8",
       std::nullopt,
       [](StartRefusal& t, auto&) {
         // Filled to the last byte while the database's log files are not there (a tool that
         // opened the database last closed it): the start has to make them.
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(t.data() / (std::string("sorvik.db") + suffix));
         std::ofstream filler(t.share_ / "filler", std::ios::binary);
         const std::string block(1 << 16, 'x');
         while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
         }
         return Holder(new int(0), [share = t.share_](void* p) {
           delete static_cast<int*>(p);
           fs::remove(share / "filler");
         });
       },
       {"ディスクがいっぱいです"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = env(c.locale);
    if (c.saved) write_file(data() / "lang", *c.saved);
    std::string err_text;
    {
      Holder held = c.arrange(*this, e);
      if (c.what.find("link") == std::string::npos) {
        ASSERT_TRUE(held) << "the case could not be arranged";
      }
      RunningApp app(sorvik::testing::sorvik_binary().c_str(), e, root_ / "err.txt");
      const auto status = app.ended_within(std::chrono::seconds(120));
      ASSERT_TRUE(status) << "the start neither refused nor ended";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
      EXPECT_FALSE(app.serving(std::chrono::milliseconds(100))) << "the page was served";
      err_text = app.err();
    }
    // One plain line, in the user's language, saying why: no panic block, no stack trace.
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
    EXPECT_EQ(err_text.find("PANIC"), std::string::npos) << err_text;
    for (const auto& words : c.says) EXPECT_NE(err_text.find(words), std::string::npos) << words << " in " << err_text;
    if (e.contains("TEST_PORT")) {
      EXPECT_NE(err_text.find("127.0.0.1:" + e["TEST_PORT"]), std::string::npos) << err_text;
    }

    // Nothing of the user's is lost: the database is where it was, with the user's row.
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path file = data() / (std::string("sorvik.db") + suffix);
      if (fs::is_symlink(file)) {
        EXPECT_TRUE(fs::exists(root_ / "elsewhere" / file.filename()));
        fs::remove(file);
        fs::copy_file(root_ / "elsewhere" / file.filename(), file);
      }
    }
    EXPECT_EQ(query(db(), "SELECT x FROM users_own"), "kept");
    for (const auto& entry : fs::directory_iterator(data())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("sorvik.backup.")) << entry.path();
    }
    fs::remove(data() / "lang");
  }
}

}  // namespace
}  // namespace sorvik
