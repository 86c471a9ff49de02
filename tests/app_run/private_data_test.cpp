// The data folder through the real start of the application (headless): after a first start
// another local user (nobody, in a forked child) can neither list the folder nor read the
// database; every folder Sorvik made is 0700 and every file 0600, also what an older start left;
// a folder that is a link, another user's or open to others ends the start with a plain message
// in the user's language; a crash.log planted as a link is never followed; a folder swapped
// above the data folder while the program runs redirects none of its writes.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::read_file;
using sorvik::testing::RunningApp;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

using sorvik::testing::errno_as_nobody;
using sorvik::testing::kNobody;
using sorvik::testing::mode_of;

int open_errno(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A user's home that others may pass through (0755): only what Sorvik sets keeps them out.
class PrivateData : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  std::map<std::string, std::string> env(const std::optional<fs::path>& data_home) const {
    std::map<std::string, std::string> e = {{"SORVIK_SHELL", "headless"},
                                            {"HOME", home_.string()},
                                            {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                            {"XDG_RUNTIME_DIR", runtime_.string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
    // Without XDG_DATA_HOME the folder is ~/.local/share/app.sorvik.
    e["XDG_DATA_HOME"] = data_home ? data_home->string() : "";
    return e;
  }

  // A start that serves its page, then ends on SIGTERM.
  void start_and_close(const std::optional<fs::path>& data_home) const {
    const auto run = sorvik::testing::run_until_first_line(APP_RUN_DESKTOP, {"--hidden"}, env(data_home));
    ASSERT_TRUE(run.out.starts_with("Sorvik page: ")) << run.out << run.err;
  }

  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path runtime_ = root_ / "run";
};

TEST_F(PrivateData, AFirstStartKeepsEverythingFromOtherUsers) {
  start_and_close(std::nullopt);
  const fs::path data = home_ / ".local/share/app.sorvik";
  ASSERT_TRUE(fs::is_regular_file(data / "sorvik.db"));
  // Sorvik made ~/.local and ~/.local/share: they are private too.
  EXPECT_EQ(mode_of(home_ / ".local"), 0700u);
  EXPECT_EQ(mode_of(home_ / ".local/share"), 0700u);
  EXPECT_EQ(errno_as_nobody([&] { return open_errno(data / "sorvik.db", O_RDONLY); }), EACCES);
  EXPECT_EQ(errno_as_nobody([&] { return open_errno(home_ / ".local/share", O_RDONLY | O_DIRECTORY); }), EACCES);
}

TEST_F(PrivateData, TheDataFolderAndEveryFileInItAreTheUsersAlone) {
  // An existing data home that others may read; the data folder an older start left open.
  const fs::path share = root_ / "share";
  const fs::path data = share / "app.sorvik";
  fs::create_directories(data / "names");
  write_file(data / "lang", "en");
  write_file(data / "crash.log", "[1] startup 9.34.4\n");
  write_file(data / "names/7.names.none", "");
  for (const auto& p : {share, data, data / "names"}) {
    fs::permissions(p, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);  // 0755
  }
  for (const auto& p : {data / "lang", data / "crash.log", data / "names/7.names.none"}) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  start_and_close(share);

  EXPECT_EQ(mode_of(share), 0755u) << "a folder Sorvik did not make is left as it is";
  EXPECT_EQ(mode_of(data), 0700u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_symlink()) continue;
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_GE(files, 4u);  // the database and what the start wrote beside it
  EXPECT_TRUE(fs::is_regular_file(data / "sorvik.db"));
  EXPECT_EQ(errno_as_nobody([&] { return open_errno(data, O_RDONLY | O_DIRECTORY); }), EACCES);
  EXPECT_EQ(errno_as_nobody([&] { return open_errno(data / "sorvik.db", O_RDONLY); }), EACCES);
}

TEST_F(PrivateData, AFolderThatIsNotTheUsersOwnEndsTheStart) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& data)> make;
    std::string says;  // in Korean, the language of the locale below
  };
  const Case cases[] = {
      {"writable by others",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms::all);
       },
       "다른 사용자가"},
      {"another user's",
       [](const fs::path& data) {
         fs::create_directories(data);
         EXPECT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
       },
       "소유자가 다른 사용자입니다"},
      {"a link to another user's folder",
       [](const fs::path& data) {
         const fs::path theirs = data.parent_path().parent_path() / "theirs";
         fs::create_directories(theirs);
         EXPECT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
         fs::create_symlink(theirs, data);
       },
       "심볼릭 링크"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path share = root / "share";
    fs::create_directories(share);
    const fs::path data = share / "app.sorvik";
    c.make(data);
    auto e = env(share);
    e["LC_ALL"] = "";
    e["LC_MESSAGES"] = "";
    e["LANG"] = "ko_KR.UTF-8";
    const auto run = sorvik::testing::run_process(APP_RUN_DESKTOP, {"--hidden"}, e);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    // The reason alone, as a plain message: no panic block, no stack trace.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find("PANIC"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(data.string()), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Sorvik page:"), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "sorvik.db"));
    EXPECT_FALSE(fs::exists(data / "crash.log"));
  }
}

// The refusal of the program itself (the sorvik executable) speaks the user's language: the
// saved choice when the folder holds one, else the locale's (Korean, Japanese, otherwise
// English).
TEST_F(PrivateData, ARefusedStartSpeaksTheSavedLanguageElseTheLocales) {
  struct Case {
    std::optional<std::string> saved;  // the "lang" file in the refused folder
    std::string locale;                // LANG (LC_ALL and LC_MESSAGES empty)
    std::string says;
  };
  const Case cases[] = {
      {"en", "ko_KR.UTF-8", "Other users can change the folder"},
      {"ja\n", "C.UTF-8", "他のユーザーがフォルダー"},
      {std::nullopt, "ja_JP.UTF-8", "他のユーザーがフォルダー"},
      {std::nullopt, "ko_KR.UTF-8", "다른 사용자가"},
      {std::nullopt, "de_DE.UTF-8", "Other users can change the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.saved.value_or("(no lang)"));
    TempDir root;
    const fs::path data = root / "share" / "app.sorvik";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);  // writable by others
    if (c.saved) write_file(data / "lang", *c.saved);
    auto e = env(root / "share");
    e["LC_ALL"] = "";
    e["LC_MESSAGES"] = "";
    e["LANG"] = c.locale;
    const auto run = sorvik::testing::run_process(sorvik::testing::sorvik_binary(), {"--hidden"}, e);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("PANIC"), std::string::npos) << run.err;
  }
}

// The data folder is held from the start: when another user, who may write a folder above it,
// moves the folder holding it away and puts his own in its place (with "app.sorvik" a link to a
// folder of his), what the running program writes afterwards (the language, the exclusions, the
// marker, the log at close) still lands in the user's own folder and nothing lands in his.
TEST_F(PrivateData, AFolderSwappedAboveTheDataFolderRedirectsNoWrite) {
  const fs::path open = root_ / "open";
  fs::create_directories(open / "share");
  fs::permissions(open, fs::perms::all);  // others may rename what it holds (no sticky bit)
  const fs::path data = open / "share/app.sorvik";
  RunningApp app(APP_RUN_DESKTOP, env(open / "share"));
  ASSERT_TRUE(app.serving());
  // The page is served while setup still runs: its last entry tells that it has run.
  bool set_up = false;
  for (int i = 0; i < 3000 && !set_up; ++i) {
    set_up = fs::exists(data / "crash.log") && read_file(data / "crash.log").find("setup_total=") != std::string::npos;
    if (!set_up) ::usleep(10000);
  }
  ASSERT_TRUE(set_up);

  // The other user's swap.
  const fs::path theirs = open / "theirs";
  const int swapped = errno_as_nobody([&] {
    if (::rename((open / "share").c_str(), (open / "share.moved").c_str()) != 0) return errno;
    if (::mkdir((open / "share").c_str(), 0777) != 0 || ::mkdir(theirs.c_str(), 0777) != 0) return errno;
    if (::symlink(theirs.c_str(), data.c_str()) != 0) return errno;
    return 0;
  });
  ASSERT_EQ(swapped, 0);

  auto ipc = [&](const std::string& name, const nlohmann::json& args) { return app.ipc(name, args).first; };
  EXPECT_EQ(ipc("set_language", {{"en", true}, {"lang", "en"}}), 200);
  EXPECT_EQ(ipc("set_excludes", {{"hiddenSystem", false}, {"includeAll", false}, {"folders", nlohmann::json::array()},
                                 {"patterns", {"*.bak"}}}),
            200);
  EXPECT_EQ(ipc("show_on_next_start", nlohmann::json::object()), 200);
  EXPECT_EQ(app.stop(), 0);

  EXPECT_TRUE(fs::is_empty(theirs)) << "a write went to the other user's folder";
  const fs::path own = open / "share.moved/app.sorvik";
  EXPECT_EQ(read_file(own / "lang"), "en");
  EXPECT_NE(read_file(own / "excludes.json").find("*.bak"), std::string::npos);
  EXPECT_TRUE(fs::exists(own / "show-next-start"));
  EXPECT_NE(read_file(own / "crash.log").find("] perf close_cleanup_ms="), std::string::npos);
}

TEST_F(PrivateData, ACrashLogPlantedAsALinkIsNotFollowed) {
  const fs::path share = root_ / "share";
  const fs::path data = share / "app.sorvik";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  write_file(root_ / "victim", "keep");
  fs::permissions(root_ / "victim", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(root_ / "victim", data / "crash.log");
  start_and_close(share);
  EXPECT_EQ(read_file(root_ / "victim"), "keep");
  EXPECT_EQ(mode_of(root_ / "victim"), 0604u);
  EXPECT_TRUE(fs::is_symlink(data / "crash.log"));
  EXPECT_TRUE(fs::is_regular_file(data / "sorvik.db"));
}

}  // namespace
}  // namespace sorvik
