// The three search commands end to end through the command dispatcher: arguments decoded by
// the dispatcher's rules, tasks on the runtime, replies as the page receives them.
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.h"
#include "app/dispatcher.h"
#include "core/language.h"
#include "names/edit.h"
#include "names/registry.h"
#include "search/content_query.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using nlohmann::json;

// Each test gets its own database, store and runtime, and talks to the commands only through
// call(). Tests write through seeded_ and then ask the commands what they see.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    names::clear_name_indexes();
    const auto folder = seeded_.folder("/data/");
    // Both texts hold "report", only the first holds "annual", and notes.txt is 100 seconds newer.
    // The counts and the order expected below rest on this.
    seeded_.add(folder, {{"/data/report.pdf", "the annual report", 1'700'000'000},
                         {"/data/notes.txt", "report notes", 1'700'000'100}});
    auto state = std::make_shared<AppState>();
    state->db = seeded_.shared();
    store_->manage(state);
    ctx_.shell = std::make_shared<NullShell>();
    ctx_.runtime = std::make_shared<Runtime>(2);
    ctx_.store = store_;
  }

  // Turns the callback reply into a return value: the callback fills the promise and get() blocks
  // until it has. The lambda holds `done` by reference, so this frame must outlive the reply, and
  // a command that never replies hangs the test.
  std::pair<bool, nlohmann::ordered_json> call(const std::string& name, json args) {
    std::promise<std::pair<bool, nlohmann::ordered_json>> done;
    auto reply = done.get_future();
    CommandRequest req{name, std::move(args), [&done](bool ok, nlohmann::ordered_json v) {
                         done.set_value({ok, std::move(v)});
                       }};
    // True here does not mean the command succeeded: refused commands pass this check too. Success
    // is the first half of the returned pair.
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req)));
    return reply.get();
  }

  // Declared first so that it is destroyed last, after the store and context that use the
  // database.
  testing::SeededDb seeded_;
  std::shared_ptr<StateStore> store_ = std::make_shared<StateStore>();
  AppContext ctx_;
};

TEST_F(Dispatch, SearchCountAndSnippets) {
  auto [ok, rows] = call("search", {{"args", {{"query", "report"}, {"sort", "mtime"}}}});
  ASSERT_TRUE(ok) << rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["path"], "/data/notes.txt");
  // ordered_json keeps the order in which fields were written, so this pins "id" as the first one;
  // plain json would sort the keys.
  EXPECT_EQ(rows[0].begin().key(), "id");
  EXPECT_FALSE(rows[0].contains("host"));

  // The arguments may also come as an array, matched by position: query first, then sort.
  auto [count_ok, total] = call("search_count", {{"args", json::array({"report", "path_asc"})}});
  ASSERT_TRUE(count_ok) << total;
  EXPECT_EQ(total, 2);

  // Second row by mtime is report.pdf, the one document with "annual" in it.
  const std::int64_t id = rows[1]["id"];
  // No document has id -3. It is left out of the reply instead of failing it, so two ids give one
  // pair.
  auto [snip_ok, pairs] = call("search_snippets", {{"ids", {id, -3}}, {"query", "annual"}});
  ASSERT_TRUE(snip_ok) << pairs;
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0][0], id);
  EXPECT_EQ(pairs[0][1], "the <mark>annual</mark> report");
}

// The count the page asks after its first page agrees with the rows as documents are written
// and removed (a count without filters reads the full-text index alone).
TEST_F(Dispatch, CountFollowsWritesAndRemovals) {
  // The limit of 300 is far above the number of documents here, so the page holds every match and
  // its size can be compared with the count.
  const auto page_and_count = [&](const char* query) {
    auto [ok, rows] = call("search", {{"args", {{"query", query}, {"limit", 300}}}});
    EXPECT_TRUE(ok) << rows;
    auto [count_ok, total] = call("search_count", {{"args", {{"query", query}, {"limit", 300}}}});
    EXPECT_TRUE(count_ok) << total;
    return std::pair<std::size_t, std::int64_t>{rows.size(), total.get<std::int64_t>()};
  };
  using Counts = std::pair<std::size_t, std::int64_t>;
  EXPECT_EQ(page_and_count("report"), (Counts{2, 2}));
  const auto folder = seeded_.folder("/more/");
  // "reports" is found by the query "report", so that count goes from 2 to 3 while "annual" stays
  // at 1.
  seeded_.add(folder, {{"/more/a.txt", "reports of the year", 1'700'000'200}, {"/more/b.txt", "nothing", 1'700'000'300}});
  EXPECT_EQ(page_and_count("report"), (Counts{3, 3}));
  EXPECT_EQ(page_and_count("annual"), (Counts{1, 1}));
  // A rename changes what a path filter lets through.
  const auto in_path = [&](const char* term) {
    auto [ok, total] = call("search_count", {{"args", {{"query", "report"}, {"path_terms", {term}}}}});
    EXPECT_TRUE(ok) << total;
    return total.get<std::int64_t>();
  };
  EXPECT_EQ(in_path("elsewhere"), 0);
  EXPECT_EQ(in_path("more"), 1);
  ASSERT_TRUE(names::rename_in_index(seeded_.db(), "/more", "/elsewhere"));
  EXPECT_EQ(in_path("elsewhere"), 1);
  EXPECT_EQ(in_path("more"), 0);
  // The old name is put back because the prefix removal at the end looks for "/more/".
  ASSERT_TRUE(names::rename_in_index(seeded_.db(), "/elsewhere", "/more"));
  const std::vector<std::string> gone{"/data/report.pdf"};
  ASSERT_TRUE(db::delete_document_by_path(seeded_.db(), gone));
  EXPECT_EQ(page_and_count("report"), (Counts{2, 2}));
  EXPECT_EQ(page_and_count("annual"), (Counts{0, 0}));
  // Takes a.txt and b.txt together, which leaves notes.txt as the only match.
  ASSERT_TRUE(db::delete_path_prefix(seeded_.db(), "/more/"));
  EXPECT_EQ(page_and_count("report"), (Counts{1, 1}));
}

// Past the ranking bound the page starts the count it will ask for, and counts are kept until
// the next write: the count after a page, after a write and after a removal is each time the
// number of matching documents, through the commands as the page sends them.
TEST_F(Dispatch, CountStartedByALargePageFollowsWrites) {
  const auto folder = seeded_.folder("/many/");
  std::vector<testing::Doc> docs;
  // The `<=` makes kRankBound + 1 documents, one past the bound.
  for (int i = 0; i <= kRankBound; ++i) docs.push_back({"/many/f" + std::to_string(i) + ".txt", "alpha beta", 1'600'000'000 + i});
  seeded_.add(folder, docs);
  const auto count = [&](const char* query) {
    auto [ok, total] = call("search_count", {{"args", {{"query", query}, {"limit", 300}}}});
    EXPECT_TRUE(ok) << total;
    return total.get<std::int64_t>();
  };
  const auto page = [&](const char* query) {
    auto [ok, rows] = call("search", {{"args", {{"query", query}, {"limit", 300}}}});
    EXPECT_TRUE(ok) << rows;
    return rows.size();
  };
  const std::int64_t all = kRankBound + 1;
  EXPECT_EQ(page("alpha"), 300u);
  EXPECT_EQ(count("alpha"), all);
  // Asked again with no write in between, so a kept count must give the same answer.
  EXPECT_EQ(count("alpha"), all);
  seeded_.add(folder, {{"/many/new.txt", "alpha", 1'700'000'000}});
  EXPECT_EQ(count("alpha"), all + 1);
  // This page runs while all + 1 documents match; after two removals the count must be all - 1,
  // not a number kept from before.
  EXPECT_EQ(page("alpha"), 300u);
  const std::vector<std::string> gone{"/many/f1.txt", "/many/f2.txt"};
  ASSERT_TRUE(db::delete_document_by_path(seeded_.db(), gone));
  EXPECT_EQ(count("alpha"), all - 1);
  EXPECT_EQ(page("beta"), 300u);
  ASSERT_TRUE(db::delete_path_prefix(seeded_.db(), "/many/"));
  EXPECT_EQ(count("beta"), 0);
  EXPECT_EQ(count("alpha"), 0);
}

TEST_F(Dispatch, RefusalsAreTextReplies) {
  auto [ok, text] = call("search", {{"args", {{"query", "x"}, {"limit", -1}}}});
  EXPECT_FALSE(ok);
  EXPECT_NE(text.get<std::string>().find("limit"), std::string::npos);
  auto [missing_ok, missing] = call("search_count", json::object());
  EXPECT_FALSE(missing_ok);
  EXPECT_NE(missing.get<std::string>().find("args"), std::string::npos);
  auto [ids_ok, ids] = call("search_snippets", {{"ids", {1.5}}, {"query", "x"}});
  EXPECT_FALSE(ids_ok);
  // The expected message below is the English one. The language outlives this test, so 0 is set
  // again at the end; only EXPECT checks stand between, so a failed one doesn't skip that.
  exchange_ui_language(1);
  auto [wild_ok, wild] = call("search", {{"args", {{"query", "%"}}}});
  EXPECT_FALSE(wild_ok);
  EXPECT_EQ(wild, "Can't search with wildcards only");
  exchange_ui_language(0);
}

}  // namespace
}  // namespace sorvik::search
