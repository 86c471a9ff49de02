// The command dispatcher driven as the shell drives it: a null shell, a real runtime and a
// real database file, no window.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "core/language.h"
#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "support/testing.h"

namespace sorvik {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Sends commands through command_dispatcher and checks the recorded replies, the process-wide
// values and the files they leave behind. The fixture owns the context; call() passes a request
// with a callback that fills a shared Replies, then drains the runtime so that replies made on its
// threads are in before a test looks. reply_of() reduces that to one string to compare. Tests
// whose commands need a database call register_state() first, and without it such commands answer
// with an argument error. Job slots, language and exclude rules belong to the process, so the
// fixture puts them back around each test.
struct Replies {
  std::mutex mu;
  // Counted rather than flagged, so that both a missing reply and a second one show: 0 for an
  // unknown name, exactly 1 for a handled request.
  int count = 0;
  bool ok = false;
  OJson value;
  std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The data folder is the temporary folder itself, so the "lang" and "folders-snapshot.json"
  // files the tests look for lie directly in it. AppState is left out on purpose of the set-up
  // here: some tests check the reply given without it.
  DispatcherTest() {
    ctx.shell = std::make_shared<NullShell>();
    ctx.runtime = std::make_shared<Runtime>(2);
    ctx.store = std::make_shared<StateStore>();
    ctx.data_dir = dir.path();
    reset_process_values();
  }
  ~DispatcherTest() override {
    // Must come first: a task still running could set the job slots again after they were reset,
    // and the next test would start from its values.
    ctx.runtime->drain();
    reset_process_values();
    exchange_ui_language(0);
    excludes::set_current_excludes(nullptr);
  }

  static void reset_process_values() {
    INDEX_JOB_RUNNING = false;
    INDEX_JOB_CANCEL = false;
    // -1 stands for no job; is_indexing then replies null instead of a folder id.
    INDEX_JOB_FOLDER = -1;
  }

  // Registers AppState with a fresh database file.
  std::shared_ptr<AppState> register_state() {
    auto db = db::Db::open(dir / "sorvik.db");
    EXPECT_TRUE(db) << (db ? "" : db.error().text());
    auto state = std::make_shared<AppState>();
    state->db = *db;
    // From here on commands find the state through the context. The caller gets the same object,
    // so a test can query the very database the commands write to.
    ctx.store->manage(state);
    return state;
  }

  struct Outcome {
    bool handled = false;
    std::shared_ptr<Replies> replies;
  };

  // Dispatches a request as the shell does; waits for the tasks it started.
  Outcome call(std::string name, Json args = Json::object()) {
    auto replies = std::make_shared<Replies>();
    // The callback holds its own share of the replies, so they stay valid for as long as the
    // request does, wherever it is finished. The lock is needed because a blocking command replies
    // from a runtime thread.
    CommandRequest req{std::move(name), std::move(args), [replies](bool ok, OJson v) {
                         std::lock_guard lock(replies->mu);
                         ++replies->count;
                         replies->ok = ok;
                         replies->value = std::move(v);
                         replies->thread = std::this_thread::get_id();
                       }};
    bool handled = command_dispatcher(ctx, std::move(req));
    // Without this wait a blocking command might not have replied yet, and the tests, which read
    // the replies without the lock, would race with it.
    ctx.runtime->drain();
    return {handled, replies};
  }

  // The one reply of a handled request: its value on success, or the text of its failure
  // prefixed with "error: ".
  std::string reply_of(std::string name, Json args = Json::object()) {
    // Only for names in the table: an unknown one gives no reply at all and fails both checks. A
    // failure's value has to be a JSON string, since get throws on another type. The success text
    // is compact JSON with keys in the order they were inserted, so expected strings must keep
    // that order.
    auto o = call(std::move(name), std::move(args));
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.replies->count, 1);
    if (o.replies->ok) return o.replies->value.dump();
    return "error: " + o.replies->value.get<std::string>();
  }

  // Declared before ctx, so it is destroyed after it: what the context alone still owns goes
  // before the folder does.
  testing::TempDir dir;
  AppContext ctx;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte, making "search\0" seven characters long; a comparison that
  // stopped at the zero byte would take it for "search".
  for (std::string name : {"Search"s, "search "s, " search"s, "searc"s, "search\0"s, ""s, "SEARCH"s, "list_folder"s}) {
    auto o = call(name);
    EXPECT_FALSE(o.handled) << '"' << name << '"';
    EXPECT_EQ(o.replies->count, 0) << name;
  }
  // Handled means only that the name was found. No state is registered here, so the command itself
  // still fails.
  EXPECT_TRUE(call("search").handled);
  EXPECT_EQ(command_not_found_text("Search"), "Command Search not found");
}

TEST_F(DispatcherTest, TableHoldsEveryCommandWithItsKind) {
  const std::map<std::string_view, CommandKind> want = {
      {"set_language", CommandKind::Sync}, {"is_elevated", CommandKind::Sync},
      {"show_on_next_start", CommandKind::Sync}, {"open_donate", CommandKind::Sync},
      {"open_website", CommandKind::Sync}, {"get_background_settings", CommandKind::Sync},
      {"set_background_settings", CommandKind::Sync}, {"preview_file", CommandKind::Blocking},
      {"prune_if_inaccessible", CommandKind::Blocking}, {"reset_index", CommandKind::Blocking},
      {"reset_run_counts", CommandKind::Blocking}, {"checkpoint_db", CommandKind::Blocking},
      {"fixed_drives", CommandKind::Sync}, {"extra_drives", CommandKind::Blocking},
      {"service_status", CommandKind::Blocking}, {"set_service_installed", CommandKind::Blocking},
      {"search", CommandKind::Blocking}, {"search_count", CommandKind::Blocking},
      {"search_snippets", CommandKind::Blocking}, {"add_folder", CommandKind::Blocking},
      {"reindex_folder", CommandKind::Blocking}, {"remove_folder", CommandKind::Blocking},
      {"verify_folder", CommandKind::Blocking}, {"cancel_indexing", CommandKind::Sync},
      {"is_indexing", CommandKind::Sync}, {"list_folders", CommandKind::Blocking},
      {"list_folders_cached", CommandKind::Sync}, {"get_excludes", CommandKind::Sync},
      {"set_excludes", CommandKind::Blocking}, {"open_path", CommandKind::Blocking},
      {"reveal_path", CommandKind::Blocking}, {"thumbnail", CommandKind::Blocking},
      {"file_icon", CommandKind::Blocking}, {"rename_path", CommandKind::Blocking},
      {"trash_paths", CommandKind::Blocking}, {"restore_from_trash", CommandKind::Blocking},
      {"start_file_drag", CommandKind::Blocking}, {"copy_files_to_clipboard", CommandKind::Blocking},
      {"shell_menu", CommandKind::Blocking}, {"export_results", CommandKind::Blocking},
      {"copy_with_options", CommandKind::Blocking}, {"cancel_copy", CommandKind::Sync},
      {"set_remote_mode", CommandKind::Blocking}, {"get_remote_mode", CommandKind::Blocking},
      {"nas_login", CommandKind::Blocking}, {"nas_whoami", CommandKind::Blocking},
      {"nas_admin_stats", CommandKind::Blocking}, {"nas_logout", CommandKind::Blocking},
      {"nas_restore_session", CommandKind::Sync}, {"connect_smb", CommandKind::Blocking},
      {"smb_authenticate", CommandKind::Blocking}, {"browse_smb", CommandKind::Blocking},
      {"list_network_mounts", CommandKind::Blocking}, {"reset_all_connections", CommandKind::Blocking},
      {"nas_token_get", CommandKind::Blocking}, {"nas_token_set", CommandKind::Blocking},
  };
  // A name listed twice above would be dropped silently by the map and leave fewer than 56 rows.
  // The equal sizes, together with the lookups below, also catch a command added to the table but
  // not here.
  ASSERT_EQ(want.size(), 56u);
  EXPECT_EQ(command_table().size(), want.size());
  for (const auto& [name, kind] : want) {
    const CommandSpec* spec = find_command(name);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, kind) << name;
  }
}

TEST_F(DispatcherTest, SyncRepliesOnTheCallerAsyncFromItsTask) {
  INDEX_JOB_FOLDER = 12;
  auto sync = call("is_indexing");
  EXPECT_EQ(sync.replies->count, 1);
  EXPECT_EQ(sync.replies->thread, std::this_thread::get_id());
  EXPECT_EQ(sync.replies->value, 12);

  // No state registered: the argument error comes from the task, after the dispatcher
  // already returned true.
  auto async = call("search", {{"args", Json::object()}});
  EXPECT_TRUE(async.handled);
  EXPECT_EQ(async.replies->count, 1);
  EXPECT_NE(async.replies->thread, std::this_thread::get_id());
  EXPECT_FALSE(async.replies->ok);
  EXPECT_EQ(async.replies->value,
            "invalid argument \"state\" of command \"search\": application state is not registered");
}

TEST_F(DispatcherTest, CommandsDecodeTheirArgumentsBeforeRunning) {
  EXPECT_EQ(reply_of("thumbnail", {{"path", "/a"}, {"max", -1}}),
            "error: invalid argument \"max\" of command \"thumbnail\": -1 is out of range for unsigned 32-bit integer");
  EXPECT_EQ(reply_of("thumbnail", {{"path", "/a"}}),
            "error: invalid argument \"max\" of command \"thumbnail\": missing required key");
  // An optional argument may be absent or null.
  register_state();
  EXPECT_EQ(reply_of("reset_run_counts"), "null");
  EXPECT_EQ(reply_of("reset_run_counts", {{"path", nullptr}}), "null");
  EXPECT_EQ(reply_of("set_excludes", {{"hiddenSystem", true}, {"folders", Json::array()}, {"patterns", Json::array()}}),
            R"({"removed":0,"needs_reindex":false})");
}

TEST_F(DispatcherTest, StateErrorOfSyncCommandAndCheckpoint) {
  // The same command fails before the state is registered and succeeds after, so the state is
  // looked up for each request and not once when the context is made.
  EXPECT_EQ(reply_of("checkpoint_db"),
            "error: invalid argument \"state\" of command \"checkpoint_db\": application state is not registered");
  register_state();
  EXPECT_EQ(reply_of("checkpoint_db"), "null");
}

TEST_F(DispatcherTest, SetLanguageStoresWritesAndRebuildsOnlyOnChange) {
  int rebuilds = 0;
  ctx.on_language_changed = [&] { ++rebuilds; };
  struct Case {
    Json args;
    std::uint8_t lang;
    std::string_view file;
    int rebuilds;  // total so far
  };
  // The rows depend on their order, as each starts from the language the row before left, the
  // first from 0. "JA" shows that codes are case-sensitive: it is unknown, so the language goes
  // from 2 to 0, not to the 1 that "en" asks for, and the total rises to 4. "fr" gives 0 again, so
  // the total stays at 4.
  const Case cases[] = {
      {{{"en", true}, {"lang", nullptr}}, 1, "en", 1},
      {{{"en", true}}, 1, "en", 1},  // same language: file written again, no rebuild
      {{{"en", false}}, 0, "ko", 2},
      {{{"en", false}, {"lang", "ja"}}, 2, "ja", 3},  // "lang" wins
      {{{"en", true}, {"lang", "JA"}}, 0, "ko", 4},
      {{{"en", true}, {"lang", "fr"}}, 0, "ko", 4},
      {{{"en", false}, {"lang", " ja "}}, 2, "ja", 5},
  };
  for (const auto& c : cases) {
    // Removed before each call, so that the file read below was surely written by this one, also
    // where the language did not change.
    std::filesystem::remove(dir / "lang");
    EXPECT_EQ(reply_of("set_language", c.args), "null") << c.args;
    EXPECT_EQ(ui_language(), c.lang) << c.args;
    EXPECT_EQ(testing::read_file(dir / "lang"), c.file) << c.args;
    EXPECT_EQ(rebuilds, c.rebuilds) << c.args;
  }
}

TEST_F(DispatcherTest, SetLanguageArgumentErrorsChangeNothing) {
  // Starts from 1 rather than the default 0, so that a fall back to the default would be noticed
  // as well as a switch to "ja", which is 2.
  exchange_ui_language(1);
  EXPECT_EQ(reply_of("set_language", {{"lang", "ja"}}),
            "error: invalid argument \"en\" of command \"set_language\": missing required key");
  EXPECT_EQ(reply_of("set_language", {{"en", true}, {"lang", 5}}),
            "error: invalid argument \"lang\" of command \"set_language\": expected a string, got number");
  EXPECT_EQ(ui_language(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "lang"));
}

TEST_F(DispatcherTest, SetLanguageWithoutDataFolderStillSetsTheLanguage) {
  // With no folder to write "lang" to, the command still succeeds; only the stored choice is lost.
  ctx.data_dir.reset();
  EXPECT_EQ(reply_of("set_language", {{"en", true}}), "null");
  EXPECT_EQ(ui_language(), 1);
}

TEST_F(DispatcherTest, ListFoldersCachedReadsOnlyAWellFormedSnapshot) {
  const std::string record = R"({"id":3,"path":"/data","added_at":100,"is_network":false,"needs_reindex":true})";
  // A record may be an object or a bare array in the order id, path, added_at, is_network,
  // needs_reindex. Both forms come back as objects.
  const std::string want = R"([{"id":3,"path":"/data","added_at":100,"is_network":false,"needs_reindex":true},)"
                           R"({"id":4,"path":"//nas/share","added_at":90,"is_network":true,"needs_reindex":false}])";
  // One bad record or anything but blanks around the array voids the whole snapshot: a missing
  // key, an id given as a string, four array items instead of five, or a fractional added_at each
  // give "[]" and not an error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "[]"},
      {"[]", "[]"},
      {"", "[]"},
      {" \n[" + record + R"(, [4, "//nas/share", 90, true, false]])" + "\n ", want},
      {"[" + record + "] x", "[]"},
      {"[" + record + "][]", "[]"},
      {R"([{"id":3,"path":"/data","added_at":100,"is_network":false}])", "[]"},
      {R"([{"id":"3","path":"/data","added_at":100,"is_network":false,"needs_reindex":true}])", "[]"},
      {R"([[4, "/p", 90, true]])", "[]"},
      {R"([[4, "/p", 1.5, true, false]])", "[]"},
      {"{}", "[]"},
  };
  for (const auto& [content, expected] : cases) {
    // Clears the file of the previous row, so the row without content really runs without a file.
    std::filesystem::remove(dir / "folders-snapshot.json");
    if (content) testing::write_file(dir / "folders-snapshot.json", *content);
    EXPECT_EQ(reply_of("list_folders_cached"), expected) << content.value_or("<no file>");
  }
  ctx.data_dir.reset();
  EXPECT_EQ(reply_of("list_folders_cached"), "[]");
}

TEST_F(DispatcherTest, GetExcludesRepliesTheSavedSettings) {
  EXPECT_EQ(reply_of("get_excludes"), R"({"hidden_system":false,"include_all":false,"folders":[],"patterns":[]})");
  auto rules = std::make_shared<excludes::ExcludeRules>();
  rules->folders = {"/home/u/Tmp"};
  // The keys and lowered patterns differ in case from the lists beside them, so the reply below
  // proves that the spelling as entered is returned and not the form used for matching.
  rules->folder_keys = {"/home/u/tmp"};
  rules->patterns = {"*.LOG"};
  rules->patterns_lower = {"*.log"};
  rules->include_all = true;
  excludes::set_current_excludes(rules);
  EXPECT_EQ(reply_of("get_excludes"),
            R"({"hidden_system":false,"include_all":true,"folders":["/home/u/Tmp"],"patterns":["*.LOG"]})");
}

TEST_F(DispatcherTest, IndexingSlots) {
  EXPECT_EQ(reply_of("is_indexing"), "null");
  EXPECT_EQ(reply_of("cancel_indexing"), "null");
  // The flag is raised even though no job runs; the fixture's reset lowers it again for the next
  // test.
  EXPECT_TRUE(INDEX_JOB_CANCEL.load());
}

TEST_F(DispatcherTest, AddFolderArgumentErrorsAddNoRow) {
  auto state = register_state();
  EXPECT_EQ(reply_of("add_folder"), "error: invalid argument \"path\" of command \"add_folder\": missing required key");
  EXPECT_EQ(reply_of("add_folder", {{"path", 5}}),
            "error: invalid argument \"path\" of command \"add_folder\": expected a string, got number");
  EXPECT_TRUE(db::query_folders(*state->db)->empty());
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());
}

TEST_F(DispatcherTest, AddFolderRegistersAndReplies) {
  auto state = register_state();
  auto folder = dir / "docs";
  std::filesystem::create_directory(folder);
  std::string reply = reply_of("add_folder", {{"path", folder.string()}});
  auto rows = *db::query_folders(*state->db);
  // Fatal, since rows[0] is read right after.
  ASSERT_EQ(rows.size(), 1u);
  // Compared as text, so key order counts too. The counts are zero because the folder is empty,
  // and the id is taken from the database rather than assumed.
  EXPECT_EQ(reply, OJson({{"folder_id", rows[0].id}, {"scanned", 0}, {"indexed", 0}, {"skipped", 0},
                          {"errors", 0}, {"is_network", false}, {"watching", true}})
                       .dump());
  // The folder's first job ran (the call waits for the tasks it started) and cleared the mark.
  EXPECT_FALSE(db::query_folders(*state->db)->at(0).needs_reindex);

  // Again: the same id, indexed again.
  EXPECT_EQ(OJson::parse(reply_of("add_folder", {{"path", folder.string()}}))["folder_id"], rows[0].id);
  EXPECT_EQ(db::query_folders(*state->db)->size(), 1u);

  // A share address is a network folder and is not watched.
  auto net = OJson::parse(reply_of("add_folder", {{"path", "//nas/share"}}));
  EXPECT_EQ(net["is_network"], true);
  EXPECT_EQ(net["watching"], false);
}

TEST_F(DispatcherTest, AddFolderBlankPathFreesTheSlots) {
  register_state();
  exchange_ui_language(1);
  EXPECT_EQ(reply_of("add_folder", {{"path", " \t\u3000"}}), "error: Empty path");
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());
  // A failed registration has to give back both the running flag and the folder slot, or each
  // later one would be refused as busy.
  EXPECT_EQ(INDEX_JOB_FOLDER.load(), -1);
  exchange_ui_language(2);
  EXPECT_EQ(reply_of("add_folder", {{"path", ""}}), "error: パスが空です");
  // The next registration is not refused as busy.
  EXPECT_TRUE(OJson::parse(reply_of("add_folder", {{"path", dir.path().string()}})).contains("folder_id"));
}

TEST_F(DispatcherTest, AddFolderWhileAJobRunsIsBusyAndChangesNothing) {
  auto state = register_state();
  // No job really runs; the slots are set by hand to look as if folder 41 were being indexed.
  INDEX_JOB_RUNNING = true;
  INDEX_JOB_FOLDER = 41;
  EXPECT_EQ(reply_of("add_folder", {{"path", "/somewhere"}}), "error: 이미 다른 인덱싱이 진행 중입니다.");
  // The slots belong to the other job: a refused request must neither free them nor ask that job
  // to cancel, and it must not leave a folder row behind.
  EXPECT_TRUE(INDEX_JOB_RUNNING.load());
  EXPECT_EQ(INDEX_JOB_FOLDER.load(), 41);
  EXPECT_FALSE(INDEX_JOB_CANCEL.load());
  EXPECT_TRUE(db::query_folders(*state->db)->empty());
}

}  // namespace
}  // namespace sorvik
