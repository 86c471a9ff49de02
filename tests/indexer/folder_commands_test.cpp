// The folder commands as the page reaches them, through the command dispatcher: add and
// re-index with their jobs, the folder list and its snapshot file, removal, and the job slot.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/mount.h>

#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

#include "app/startup_tasks.h"
#include "command_fixture.h"
#include "core/missing_folders.h"
#include "indexer/folder_commands.h"
#include "indexer_fixture.h"
#include "paths/paths.h"
#include "platform/fs_watch/tree_watcher.h"

namespace sorvik::indexer::test {
namespace {

using FolderCommandsTest = CommandTest;

TEST_F(FolderCommandsTest, AddFolderIndexesListsAndSnapshots) {
  write_file(root() / "a.txt", "quokka facts");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  const std::int64_t id = added.value["folder_id"];
  EXPECT_EQ(added.value.dump(), "{\"folder_id\":" + std::to_string(id) +
                                    ",\"scanned\":0,\"indexed\":0,\"skipped\":0,\"errors\":0,\"is_network\":false,"
                                    "\"watching\":true}");
  runtime_->drain();
  EXPECT_EQ(content_hits("content:quokka"), std::vector<std::string>{(root() / "a.txt").string()});
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());
  // The page's search finds the file by a word inside it.
  Reply found = call("search", {{"args", {{"query", "quokka"}, {"mode", "body"}}}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  ASSERT_EQ(found.value.size(), 1u) << found.value.dump();
  EXPECT_EQ(found.value[0]["path"], (root() / "a.txt").string());
  EXPECT_EQ(found.value[0]["has_content"], true);

  Reply listed = call("list_folders");
  ASSERT_TRUE(listed.ok);
  const std::string added_at = std::to_string(q_int("SELECT added_at FROM folders"));
  EXPECT_EQ(listed.value.dump(), "[{\"id\":" + std::to_string(id) + ",\"path\":\"" + root_text() +
                                     "\",\"added_at\":" + added_at + ",\"is_network\":false,\"needs_reindex\":false}]");
  EXPECT_EQ(sorvik::testing::read_file(dir_ / "folders-snapshot.json"),
            "[\n  {\n    \"id\": " + std::to_string(id) + ",\n    \"path\": \"" + root_text() +
                "\",\n    \"added_at\": " + added_at +
                ",\n    \"is_network\": false,\n    \"needs_reindex\": false\n  }\n]");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "folders-snapshot.json.tmp"));
  EXPECT_EQ(call("list_folders_cached").value, listed.value);
  EXPECT_EQ(folder_snapshot_text({}), "[]");
}

// A path that would reach the walker wrongly is refused before anything is registered, with a
// clear text, and the job slot is free again.
TEST_F(FolderCommandsTest, AddFolderRefusesPathsThatAreNotFolders) {
  using std::string_literals::operator""s;
  write_file(root() / "plain.txt", "x");
  const std::string too_long = root_text() + "/" + std::string(300, 'n');
  const std::string deep = "/" + std::string(PATH_MAX, 'd');
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {root_text() + "\0x"s, "The path contains a NUL character"},
      {"docs/sub", "The path is not absolute"},
      {" " + root_text(), "The path is not absolute"},
      {(root() / "plain.txt").string(), "The path is not a folder"},
      {(root() / "missing").string(), "The folder does not exist"},
      {(root() / "plain.txt" / "x").string(), "The folder does not exist"},
      {too_long, "The path is too long"},
      {deep, "The path is too long"},
  };
  for (const auto& c : cases) {
    Reply r = call("add_folder", {{"path", c.path}});
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value, c.text) << c.path;
    EXPECT_FALSE(INDEX_JOB_RUNNING.load()) << c.path;
  }
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM folders"), 0);
}

// Five spellings of one folder register one folder, under its normal form.
TEST_F(FolderCommandsTest, SpellingsOfOneFolderAreOneFolder) {
  std::filesystem::create_directories(root() / "sub");
  const std::string base = root_text();
  std::set<std::int64_t> ids;
  for (const std::string& spelling : {base, base + "/", base + "//", base + "/./", base + "/sub/.."}) {
    Reply r = call("add_folder", {{"path", spelling}});
    ASSERT_TRUE(r.ok) << spelling << ": " << r.value.dump();
    ids.insert(r.value["folder_id"].get<std::int64_t>());
    runtime_->drain();
  }
  EXPECT_EQ(ids.size(), 1u);
  auto r = state_->db->read_connection();
  EXPECT_EQ(r->query_text("SELECT group_concat(path) FROM folders")->value_or(""), base);
}

// Names as the file system gives them: a decomposed (NFD) name comes back under the path that
// opens, found by a composed query; a name that is not UTF-8 (Latin-1) is indexed with its
// bytes kept. Verification removes neither, a re-index does not double them.
TEST_F(FolderCommandsTest, NamesAreKeptAsTheFileSystemGivesThem) {
  const std::string nfd = (root() / "cafe\xCC\x81 menu.txt").string();
  const std::string latin1 = (root() / "r\xE9sum\xE9.txt").string();
  write_file(nfd, "zebra words");
  write_file(latin1, "yak words");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  const std::int64_t id = added.value["folder_id"];

  auto check = [&](const std::string& when) {
    Reply by_name = call("search", {{"args", {{"query", "caf\xC3\xA9"}, {"mode", "title"}}}});
    ASSERT_TRUE(by_name.ok) << when << by_name.value.dump();
    ASSERT_EQ(by_name.value.size(), 1u) << when << by_name.value.dump();
    EXPECT_EQ(by_name.value[0]["path"], nfd) << when;
    Reply by_text = call("search", {{"args", {{"query", "yak"}, {"mode", "body"}}}});
    ASSERT_TRUE(by_text.ok) << when << by_text.value.dump();
    ASSERT_EQ(by_text.value.size(), 1u) << when << by_text.value.dump();
    EXPECT_EQ(paths::fs_form(by_text.value[0]["path"].get<std::string>()), latin1) << when;
    EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE is_dir = 0"), 2) << when;
  };
  check("after the first job: ");
  Reply verified = call("verify_folder", {{"id", id}});
  ASSERT_TRUE(verified.ok) << verified.value.dump();
  runtime_->drain();
  EXPECT_EQ(verified.value["removed"], 0);
  check("after verification: ");
  ASSERT_TRUE(call("reindex_folder", {{"id", id}}).ok);
  runtime_->drain();
  check("after a re-index: ");
}

TEST_F(FolderCommandsTest, ReindexRefusalsAndAnUnreachableFolder) {
  const auto id = register_folder(root_text());
  const auto gone = register_folder((dir_ / "unplugged").string());
  EXPECT_EQ(call("reindex_folder", {{"id", 9999}}).value, "folder not found");
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());

  // While another job (here a claim standing for a verification) holds the slot.
  ASSERT_TRUE(try_claim_job());
  Reply busy = call("reindex_folder", {{"id", id}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.value, "Another indexing job is already running.");
  Reply vbusy = call("verify_folder", {{"id", id}});
  EXPECT_EQ(vbusy.value, "Another indexing or verification job is already running.");
  EXPECT_TRUE(INDEX_JOB_RUNNING.load());
  release_job();

  {
    auto w = state_->db->writer();
    ASSERT_TRUE(w->exec("INSERT INTO documents(folder_id, path, ext, mtime, size, indexed_at) VALUES (" +
                        std::to_string(gone) + ", '/kept/row', '', 1, 1, 1)"));
  }
  Reply r = call("reindex_folder", {{"id", gone}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  runtime_->drain();
  auto last = nlohmann::json::parse(shell_->dumps("indexing-progress").back());
  EXPECT_EQ(last["current"], "Cannot access folder (existing index kept): " + (dir_ / "unplugged").string());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders WHERE id = " + std::to_string(gone)), 1);
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());
}

TEST_F(FolderCommandsTest, RepliesSayWatchingOnlyForAWatcherThatRuns) {
  auto watched = [&](std::int64_t id) { return watcher::is_watched(*state_->watchers, id, root_text()); };
  Reply added = call("add_folder", {{"path", root_text()}});
  runtime_->drain();
  const std::int64_t id = added.value["folder_id"];
  EXPECT_EQ(added.value["watching"], true);
  EXPECT_TRUE(watched(id));
  // The job keeps the watcher that runs; so does a re-index.
  Reply again = call("reindex_folder", {{"id", id}});
  runtime_->drain();
  EXPECT_EQ(again.value["watching"], true);
  EXPECT_EQ(state_->watchers->entries.size(), 1u);

  {
    const auto share = (dir_ / "share").string();
    std::filesystem::create_directories(share);
    ScopedNetworkFolder network(share);
    Reply net = call("add_folder", {{"path", share}});
    runtime_->drain();
    EXPECT_EQ(net.value["is_network"], true);
    EXPECT_EQ(net.value["watching"], false);
  }
  std::filesystem::remove_all(root());
  EXPECT_EQ(call("reindex_folder", {{"id", id}}).value["watching"], false);
  runtime_->drain();
}

TEST_F(FolderCommandsTest, ReindexRewritesEverything) {
  write_file(root() / "a.txt", "one");
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  shell_->clear();
  ASSERT_TRUE(call("reindex_folder", {{"id", id}}).ok);
  runtime_->drain();
  auto last = nlohmann::json::parse(shell_->dumps("indexing-progress").back());
  EXPECT_EQ(last["indexed"], 1);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 0);
}

TEST_F(FolderCommandsTest, RemoveFolderDropsRowsAndFlagsTheEnclosingFolder) {
  write_file(root() / "inner" / "x.txt", "x");
  const auto outer = register_folder(root_text());
  const auto inner = register_folder((root() / "inner").string());
  run_job(inner, (root() / "inner").string());
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, outer, false));
  // Removing the folder of the running job also asks it to stop.
  set_job_folder(inner);
  Reply r = call("remove_folder", {{"id", inner}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(INDEX_JOB_CANCEL.load());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM doc_fts"), 0);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders WHERE id = " + std::to_string(outer)), 1);
  // An unknown id answers null too.
  EXPECT_TRUE(call("remove_folder", {{"id", 12345}}).ok);
}

TEST_F(FolderCommandsTest, StricterAndLooserExclusions) {
  write_file(root() / "keep.txt", "kept");
  write_file(root() / "cache" / "c.txt", "cached");
  write_file(root() / "notes.log", "log");
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  ASSERT_EQ(q_int("SELECT COUNT(*) FROM documents"), 4);

  auto set = [&](nlohmann::json folders, nlohmann::json patterns) {
    return call("set_excludes", {{"hiddenSystem", false}, {"folders", folders}, {"patterns", patterns}});
  };
  // Stricter: the folder (and its file) and the pattern's file leave the index.
  Reply r = set({(root() / "cache").string() + "/"}, {"*.LOG"});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), "{\"removed\":3,\"needs_reindex\":false}");
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "excludes.json"));
  // A new job leaves them out too.
  run_job(id, root_text(), /*force=*/true);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 1);

  // Looser and stricter at once: *.log goes, *.txt comes; every folder is flagged.
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, false));
  r = set({(root() / "cache").string()}, {"*.txt"});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), "{\"removed\":1,\"needs_reindex\":true}");
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 1);
  run_job(id, root_text());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%notes.log'"), 1);

  // Refused settings change nothing.
  r = set(nlohmann::json::array(), {"*"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "A pattern that matches every file isn't allowed: *");
  EXPECT_EQ(excludes::current_excludes()->patterns, std::vector<std::string>{"*.txt"});
}

// A pattern that matches every possible name is refused, and so is "*.*", the usual spelling of
// "every file": names are never empty, so "*" with at most one "?" matches them all, while "?"
// (one character), "??" (two) and the other patterns holding a "." leave names out.
TEST_F(FolderCommandsTest, OnlyPatternsThatMatchEveryNameAreRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"?", true},  {"??", true},  {"?.*", true},  {".*", true},    {"*.", true},   {"*?.*", true},
      {"*", false}, {"**", false}, {"*?", false}, {"?*", false}, {"*?*", false}, {"**?**", false},
      {"*.*", false}, {"*.*.*", false}, {"**.**", false},
  };
  for (const auto& [pattern, accepted] : cases) {
    // As the settings dialog sends it.
    const Reply r = call("set_excludes", {{"hiddenSystem", false},
                                          {"includeAll", false},
                                          {"folders", nlohmann::json::array()},
                                          {"patterns", {"*.tmp", pattern}}});
    EXPECT_EQ(r.ok, accepted) << pattern << ": " << r.value.dump();
    if (accepted) {
      EXPECT_EQ(excludes::current_excludes()->patterns, (std::vector<std::string>{"*.tmp", pattern}));
    } else {
      EXPECT_EQ(r.value, "A pattern that matches every file isn't allowed: " + pattern);
    }
  }
  // What "?" keeps out: one-character names, and nothing longer.
  ASSERT_TRUE(
      call("set_excludes", {{"hiddenSystem", false}, {"folders", nlohmann::json::array()}, {"patterns", {"?"}}}).ok);
  EXPECT_TRUE(excludes::is_excluded(*excludes::current_excludes(), root_text(), root_text() + "/a"));
  EXPECT_FALSE(excludes::is_excluded(*excludes::current_excludes(), root_text(), root_text() + "/ab"));
}

TEST_F(FolderCommandsTest, IsIndexingAndCancel) {
  EXPECT_TRUE(call("is_indexing").value.is_null());
  set_job_folder(7);
  EXPECT_EQ(call("is_indexing").value, 7);
  release_job();
  EXPECT_TRUE(call("cancel_indexing").value.is_null());
  EXPECT_TRUE(INDEX_JOB_CANCEL.load());
  // The next claim clears the request.
  ASSERT_TRUE(try_claim_job());
  EXPECT_FALSE(INDEX_JOB_CANCEL.load());
  release_job();
}

}  // namespace
}  // namespace sorvik::indexer::test

namespace sorvik::indexer::test {
namespace {

// The folder list tells what happened to a folder: one that cannot be watched (the watch limit
// used up) is marked and says so; a watched folder deleted or renamed is noticed by its watcher,
// which tells the page, and the list shows it missing.
TEST_F(FolderCommandsTest, FolderStatesReachTheFolderList) {
  write_file(root() / "a.txt", "alpha");
  fs_watch::set_watch_limit_for_testing(0);
  Reply added = call("add_folder", {{"path", root_text()}});
  runtime_->drain();  // the job, and its second try at watching after it
  fs_watch::set_watch_limit_for_testing(std::nullopt);
  ASSERT_TRUE(added.ok) << added.value.dump();
  EXPECT_EQ(added.value["watching"], false);
  Reply listed = call("list_folders");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["state"], "unwatched");
  EXPECT_EQ(listed.value[0]["needs_reindex"], true);

  // Re-indexed with the limit gone: watched now, and nothing to report.
  ASSERT_TRUE(call("reindex_folder", {{"id", added.value["folder_id"]}}).ok);
  runtime_->drain();
  listed = call("list_folders");
  EXPECT_FALSE(listed.value[0].contains("state")) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["needs_reindex"], false);

  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renamed" : "removed");
    if (!rename) {
      std::filesystem::create_directories(root());
      ASSERT_TRUE(call("reindex_folder", {{"id", added.value["folder_id"]}}).ok);
      runtime_->drain();
    }
    shell_->clear();
    if (rename) {
      std::filesystem::rename(root(), dir_ / "docs-renamed");
    } else {
      std::filesystem::remove_all(root());
    }
    // The watcher tells the page (it waits for its own quiet window first).
    while (true) {
      bool told = false;
      for (const auto& p : shell_->payloads("watcher-change")) told = told || p.value("missing", false);
      if (told) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    listed = call("list_folders");
    EXPECT_EQ(listed.value[0]["state"], "missing");
    EXPECT_EQ(listed.value[0]["needs_reindex"], true);
  }
}

}  // namespace
}  // namespace sorvik::indexer::test

namespace sorvik::indexer::test {
namespace {

// A data disk that fills up during a job: its end names the cause in the user's language, and
// the folder stays marked for re-indexing.
TEST_F(FolderCommandsTest, AFullDataDiskIsNamedAtTheJobsEnd) {
  const auto volume = dir_ / "data-volume";
  std::filesystem::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  {
    auto small = db::Db::open(volume / "sorvik.db");
    ASSERT_TRUE(small) << small.error().text();
    state_->db = *small;
  }
  // About 4 MB of distinct words: more than the volume holds.
  std::uint32_t x = 88172645u;
  for (int f = 0; f < 200; ++f) {
    std::string text;
    while (text.size() < 20'000) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      text += fmt::format("w{:x} ", x);
    }
    write_file(root() / fmt::format("doc{}.txt", f), text);
  }
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  nlohmann::json last;
  for (const auto& p : shell_->payloads("indexing-progress")) {
    if (p.value("done", false)) last = p;
  }
  ASSERT_TRUE(last.is_object());
  EXPECT_GT(last["errors"].get<int>(), 0);
  EXPECT_TRUE(last.value("error", "").starts_with("The disk that holds Sorvik's data is full")) << last.dump();
  Reply listed = call("list_folders");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["needs_reindex"], true);
  state_->db.reset();
}

}  // namespace
}  // namespace sorvik::indexer::test

namespace sorvik::indexer::test {
namespace {

std::int64_t count_of(const nlohmann::ordered_json& reply) {
  return reply.is_number() ? reply.get<std::int64_t>() : -1;
}

// A name query with "_" counts the names that hold it as written: the full-text tokenizer
// splits "budget_plan" into two words, which "budget-plan" and a text "budget plan" also hold.
// Its content still matches through the full text.
TEST_F(FolderCommandsTest, UnderscoreInANameQueryIsLiteral) {
  for (const char* name : {"budget_plan.txt", "budget-plan.txt", "budgetXplan.txt", "budget plan.txt"}) {
    write_file(root() / name, "numbers");
  }
  write_file(root() / "notes.txt", "see the budget_plan figures");
  ASSERT_TRUE(call("add_folder", {{"path", root_text()}}).ok);
  runtime_->drain();
  struct Case {
    nlohmann::json args;
    std::int64_t count;
  };
  const Case cases[] = {
      {{{"query", "budget_plan"}}, 2},                           // the name, and the content of notes.txt
      {{{"query", "budget_plan"}, {"mode", "title"}}, 1},        // the path as written
      {{{"query", "budget_plan ext:txt"}}, 2},                   // the listing road
      {{{"query", "budget_plan"}, {"ext_filter", {"txt"}}}, 2},  // an extension filter
      {{{"query", "budget_plan.txt"}}, 1},                       // a file-name-like word
      {{{"query", "budget_plan"}, {"mode", "body"}}, 1},         // content only
  };
  for (const auto& c : cases) {
    Reply r = call("search_count", {{"args", c.args}});
    ASSERT_TRUE(r.ok) << c.args.dump() << ": " << r.value.dump();
    EXPECT_EQ(count_of(r.value), c.count) << c.args.dump();
  }
  // The page's search lists the same documents.
  Reply found = call("search", {{"args", {{"query", "budget_plan"}}}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  std::set<std::string> paths;
  for (const auto& hit : found.value) paths.insert(hit["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{(root() / "budget_plan.txt").string(), (root() / "notes.txt").string()}));
}

// A registered folder that went missing is neither found nor counted while it is away, and is
// caught up when it is back: it is watched again and a job indexes what it holds now, whether
// it was deleted and made anew or renamed away and back (its files found again).
TEST_F(FolderCommandsTest, AMissingFolderIsCaughtUpWhenItReturns) {
  write_file(root() / "old.txt", "alpha");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  const auto hits = [&](const std::string& word) {
    Reply r = call("search_count", {{"args", {{"query", word}}}});
    return count_of(r.value);
  };
  const auto away = dir_ / "docs-away";
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed away and back" : "deleted and made anew");
    const std::string word = rename ? "wombat" : "quokka";
    const std::string before = rename ? "quokka" : "alpha";  // what the folder holds when it goes
    const auto held = hits(before);
    ASSERT_GT(held, 0);
    if (rename) {
      std::filesystem::rename(root(), away);
    } else {
      std::filesystem::remove_all(root());
    }
    // Its watcher notices; its files are neither offered nor counted from then on.
    EXPECT_TRUE(wait_until([&] { return hits(before) == 0; }));
    EXPECT_TRUE(found_paths(before).empty());
    Reply listed = call("list_folders");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.value[0].value("state", ""), "missing");
    if (rename) {
      write_file(away / (word + ".txt"), word);
      std::filesystem::rename(away, root());
    } else {
      write_file(root() / (word + ".txt"), word);
    }
    EXPECT_TRUE(wait_until([&] { return hits(word) == 1; })) << word;
    if (rename) {
      EXPECT_TRUE(wait_until([&] { return hits(before) == held; }));
    }
    EXPECT_TRUE(wait_until([&] {
      Reply now = call("list_folders");
      return now.ok && !now.value[0].contains("state") && now.value[0]["needs_reindex"] == false;
    }));
    // Watched again: a file written now is found without a job.
    write_file(root() / (word + "-later.txt"), word + "later");
    EXPECT_TRUE(wait_until([&] { return hits(word + "later") == 1; })) << word;
  }
  EXPECT_EQ(hits("alpha"), 0);  // the deleted folder's file left with it
}

// A folder that is away when the program starts is not offered from its rows kept from before,
// and is taken up when it is back.
TEST_F(FolderCommandsTest, AFolderAwayAtTheStartIsOfferedOnlyOnceBack) {
  write_file(root() / "kept.txt", "numbat");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  const std::int64_t id = added.value["folder_id"];
  runtime_->drain();
  // Closed, then moved away while the program was not running, and started again.
  {
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    std::lock_guard lock(state_->watchers->mu);
    stopped.swap(state_->watchers->entries);
  }
  std::filesystem::rename(root(), dir_ / "docs-away");
  folder_setup(ctx_, state_->db, state_->watchers, NamesLoadingTicket::raise());
  EXPECT_TRUE(wait_until([&] { return is_folder_missing(id); }));
  EXPECT_TRUE(found_paths("numbat").empty());
  EXPECT_EQ(count_of(call("search_count", {{"args", {{"query", "numbat"}}}}).value), 0);

  std::filesystem::rename(dir_ / "docs-away", root());
  EXPECT_TRUE(wait_until([&] { return found_paths("numbat").size() == 1; }));
  EXPECT_EQ(count_of(call("search_count", {{"args", {{"query", "numbat"}}}}).value), 1);
}

// A file of a registered folder nested in another one counts for the inner folder only: in the
// per-folder counts of the search, and in the outer folder's job, in either order of adding,
// and for a file the watchers see arrive afterwards.
TEST_F(FolderCommandsTest, ANestedFolderCountsItsOwnFiles) {
  const auto inner = root() / "inner";
  write_file(root() / "top.txt", "kiwi");
  write_file(inner / "deep.txt", "kiwi");
  for (const bool outer_first : {true, false}) {
    SCOPED_TRACE(outer_first ? "outer first" : "inner first");
    for (const auto& row : call("list_folders").value) ASSERT_TRUE(call("remove_folder", {{"id", row["id"]}}).ok);
    std::int64_t outer_id = 0;
    std::int64_t inner_id = 0;
    for (const bool outer : {outer_first, !outer_first}) {
      Reply added = call("add_folder", {{"path", outer ? root_text() : inner.string()}});
      ASSERT_TRUE(added.ok) << added.value.dump();
      (outer ? outer_id : inner_id) = added.value["folder_id"].get<std::int64_t>();
      runtime_->drain();
    }
    const auto count_in = [&](std::int64_t id) {
      return count_of(call("search_count", {{"args", {{"query", "kiwi"}, {"folder_id", id}}}}).value);
    };
    EXPECT_EQ(count_in(outer_id), 1);
    EXPECT_EQ(count_in(inner_id), 1);
    EXPECT_EQ(count_of(call("search_count", {{"args", {{"query", "kiwi"}}}}).value), 2);

    // The outer folder's own job counts its own files: top.txt and the folder inner is not.
    shell_->clear();
    ASSERT_TRUE(call("reindex_folder", {{"id", outer_id}}).ok);
    runtime_->drain();
    nlohmann::json last;
    for (const auto& p : shell_->payloads("indexing-progress")) {
      if (p.value("done", false)) last = p;
    }
    EXPECT_EQ(last.value("total", -1), 1) << last.dump();
    EXPECT_EQ(count_in(outer_id), 1);
    EXPECT_EQ(count_in(inner_id), 1);
  }
  // A file written now reaches both folders' watchers and counts for the inner one; the
  // changes the outer folder reports are its own only (it follows its batches in order, so once
  // it reported top2.txt it has passed over later.txt).
  const auto rows = call("list_folders").value;
  std::int64_t inner_id = 0, outer_id = 0;
  for (const auto& row : rows) (row["path"] == root_text() ? outer_id : inner_id) = row["id"].get<std::int64_t>();
  const auto count_in = [&](std::int64_t id) {
    return count_of(call("search_count", {{"args", {{"query", "kiwi"}, {"folder_id", id}}}}).value);
  };
  const auto reported_added = [&](std::int64_t id) {
    std::uint64_t added = 0;
    for (const auto& p : shell_->payloads("watcher-change")) {
      if (p.value("folder_id", std::int64_t{-1}) == id) added += p.value("added", std::uint64_t{0});
    }
    return added;
  };
  shell_->clear();
  write_file(inner / "later.txt", "kiwi");
  EXPECT_TRUE(wait_until([&] { return count_in(inner_id) == 2; }));
  write_file(root() / "top2.txt", "kiwi");
  EXPECT_TRUE(wait_until([&] { return count_in(outer_id) == 2 && reported_added(outer_id) > 0; }));
  EXPECT_EQ(reported_added(outer_id), 1u);
  EXPECT_TRUE(wait_until([&] { return reported_added(inner_id) > 0; }));
  EXPECT_EQ(reported_added(inner_id), 1u);
  // And a folder made inside it with a file already in it (moved in whole).
  write_file(dir_ / "elsewhere" / "moved.txt", "kiwi");
  std::filesystem::rename(dir_ / "elsewhere", inner / "moved-in");
  EXPECT_TRUE(wait_until([&] { return count_in(inner_id) == 3; }));
  EXPECT_EQ(count_in(outer_id), 2);
  EXPECT_EQ(count_of(call("search_count", {{"args", {{"query", "kiwi"}}}}).value), 5);
}

}  // namespace
}  // namespace sorvik::indexer::test
