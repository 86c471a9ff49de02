// The search, search_count and search_snippets commands over a real database and synthetic
// name stores: the merge in every order with paging, open counts, folders with stores,
// waiting for stores still loading, the NAS road with its fallback, and validation messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "core/clock.h"
#include "core/language.h"
#include "core/process.h"
#include "names/registry.h"
#include "support/store_fixture.h"
#include "search/count_command.h"
#include "search/search_command.h"
#include "search/snippets_command.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using names::testing::make_store;
using testing::Doc;
using testing::paths_of;

// Runs the local search, count and excerpt commands against a small world rebuilt for each test:
// three documents in a database folder, and a second folder with one stale row and a registered
// name store. The helpers run() and count() pass requests straight to the commands, with a null
// remote asking for the local answer, while FakeRemote plays the server with prepared replies.
// Registered stores, the clock and the interface language outlive a single test, so what a test
// changes has to be put back. Seeded files have different times, counted back from T, so sorting
// them by time has one right answer.
constexpr std::int64_t T = 1'700'000'000;

SearchArgs args_of(std::string query, std::string sort = "relevance", std::uint64_t limit = 100,
                   std::uint64_t offset = 0) {
  SearchArgs a;
  a.query = std::move(query);
  a.sort = std::move(sort);
  a.limit = limit;
  a.offset = offset;
  return a;
}

// Hits from the database have positive ids and hits from a name store negative ones; the tests
// rely on the sign to tell where a row came from.
class SearchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops stores registered earlier in the process, whose rows would otherwise join the results
    // here.
    names::clear_name_indexes();
    // Both folders must exist before the rows and the store are added, since each of those is tied
    // to a folder id.
    docs_folder_ = seeded_.folder("/data/");
    names_folder_ = seeded_.folder("/mnt/n/");
    seeded_.add(docs_folder_, {{"/data/report.pdf", "report text", T - 1, 40},
                               {"/data/other.txt", "report other", T - 30, 5},
                               {"/data/budget plan.md", "numbers", T - 12, 7}});
    // A stale row of the stored folder: the name store answers for that folder.
    seeded_.add(names_folder_, {{"/mnt/n/report_2024.txt", "report stale", T, 1}});
    register_store();
  }
  void TearDown() override { names::clear_name_indexes(); }

  // Kept apart from SetUp because the loading test clears the registry and calls this again in the
  // middle of a search.
  void register_store() {
    names::register_name_index(std::make_shared<names::NameIndex>(
        names_folder_,
        make_store({{"report_2024.txt", 30, T - 5}, {"budget.xlsx", 20, T - 15}, {"docs/"},
                    {"docs/report notes.md", 10, T - 25}, {"보고서.hwp", 3, T - 35}},
                   "/mnt/n/"),
        std::nullopt));
  }

  // A failed command is recorded as a test failure but still returns an empty list, so the caller
  // goes on; check the size with ASSERT before indexing. A test that expects an error must call
  // search_command itself.
  std::vector<Hit> run(const SearchArgs& a, RemoteSearch* remote = nullptr) {
    auto r = search_command(seeded_.db(), remote, a);
    EXPECT_TRUE(r) << a.query << ": " << (r ? "" : r.error().text());
    return r ? *r : std::vector<Hit>{};
  }

  // The reply has two layers: the outer one holds an error, the inner one is empty when no count
  // is given, as in server mode. Both must be present here; -1 stands for either failure because
  // no real count can equal it.
  std::int64_t count(const SearchArgs& a) {
    auto r = search_count_command(seeded_.shared(), nullptr, a);
    EXPECT_TRUE(r && *r) << a.query;
    return r && *r ? **r : -1;
  }

  testing::SeededDb seeded_;
  std::int64_t docs_folder_ = 0;
  std::int64_t names_folder_ = 0;
};

// Sort key for the name orders: the part after the last slash with ASCII capitals lowered, so
// "/x/Budget.XLSX" gives "budget.xlsx". Bytes of Korean names stay as they are and compare after
// ASCII letters. A path without a slash is used whole, since npos + 1 is 0.
std::string name_key(const std::string& path) {
  std::string n = path.substr(path.rfind('/') + 1);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return n;
}

TEST_F(SearchCommand, MergesBothListsInEveryOrderAndPages) {
  const auto relevance = run(args_of("report"));
  // From the database come report.pdf and other.txt, which has the word in its text; from the
  // store come report_2024.txt and docs/report notes.md.
  ASSERT_EQ(relevance.size(), 4u);
  // Content rows and name rows alternate, content first; the stale row never shows.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(relevance[i].id > 0, i % 2 == 0) << i;
  EXPECT_EQ(std::count_if(relevance.begin(), relevance.end(), [](const Hit& h) { return h.id > 0; }), 2);

  struct Case {
    const char* sort;
    // Must be a strict order. std::is_sorted fails only when a later row comes strictly before an
    // earlier one, so rows with equal keys may stand in either order.
    std::function<bool(const Hit&, const Hit&)> before;
  };
  const Case cases[] = {
      {"name", [](const Hit& a, const Hit& b) { return name_key(a.path) < name_key(b.path); }},
      {"name_desc", [](const Hit& a, const Hit& b) { return name_key(a.path) > name_key(b.path); }},
      {"mtime", [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; }},
      {"mtime_asc", [](const Hit& a, const Hit& b) { return a.mtime < b.mtime; }},
      {"size_desc", [](const Hit& a, const Hit& b) { return a.size > b.size; }},
      {"size_asc", [](const Hit& a, const Hit& b) { return a.size < b.size; }},
      {"path_asc", [](const Hit& a, const Hit& b) { return a.path < b.path; }},
      {"path_desc", [](const Hit& a, const Hit& b) { return a.path > b.path; }},
  };
  for (const auto& c : cases) {
    for (const char* text : {"report", "e", "%"}) {
      SearchArgs a = args_of(text, c.sort);
      // Restricts the search to files. It also lets the bare "%" through: without a filter that
      // query is refused, as the validation test shows.
      a.only_dirs = false;
      const auto rows = run(a);
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), c.before)) << c.sort << " " << text;
      // The count must agree with the full list, so it is taken before the loop below narrows
      // offset and limit.
      EXPECT_EQ(static_cast<std::int64_t>(rows.size()), count(a)) << c.sort << " " << text;
      std::vector<std::string> paged;
      // Pages of two are joined and compared with the single full run. With seven rows the offsets
      // are 0, 2, 4 and 6, and the last page has one row. A tie broken differently from one run to
      // the next would show up as a repeated or missing path.
      for (std::uint64_t off = 0; off < rows.size(); off += 2) {
        a.offset = off;
        a.limit = 2;
        for (auto& p : paths_of(run(a))) paged.push_back(p);
      }
      EXPECT_EQ(paged, paths_of(rows)) << c.sort << " " << text;
    }
  }
  std::vector<std::string> paged;
  // The alternation of content and name rows has to carry on across the page border: offset 2 must
  // resume with the second content row, not start the merge afresh.
  for (std::uint64_t off = 0; off < relevance.size(); off += 2) {
    for (auto& p : paths_of(run(args_of("report", "relevance", 2, off)))) paged.push_back(p);
  }
  EXPECT_EQ(paged, paths_of(relevance));
}

TEST_F(SearchCommand, FolderCountsAndHugeOffsets) {
  SearchArgs stored = args_of("report");
  // Limits the request to the folder with a store. Its database row also matches "report", so two
  // rows with negative ids prove that the store alone answered.
  stored.folder_id = names_folder_;
  const auto rows = run(stored);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& h : rows) EXPECT_LT(h.id, 0);
  EXPECT_EQ(count(stored), 2);
  SearchArgs docs = args_of("report");
  docs.folder_id = docs_folder_;
  EXPECT_EQ(run(docs).size(), 2u);
  EXPECT_EQ(count(docs), 2);
  EXPECT_EQ(count(args_of("report")), 4);
  // A query with nothing but an excluded word is valid and matches nothing; it does not mean
  // "everything except".
  EXPECT_EQ(count(args_of("-report")), 0);
  SearchArgs percent = args_of("%");
  percent.ext_filter = std::vector<std::string>{"txt"};
  EXPECT_EQ(count(percent), 2);  // other.txt and the store's report_2024.txt
  EXPECT_EQ(run(percent).size(), 2u);

  // Adding offset and limit without care would wrap around: the largest value plus 100 is 99 in 64
  // bits. The first check wants an empty page that far out, the second wants all four rows when
  // the limit itself is the largest value.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char* sort : {"relevance", "mtime", "runs_desc"}) {
    EXPECT_TRUE(run(args_of("report", sort, 100, kMax)).empty()) << sort;
    EXPECT_EQ(run(args_of("report", sort, kMax, 0)).size(), 4u) << sort;
  }
}

TEST_F(SearchCommand, OpenCountsOfNameRows) {
  seeded_.opened("/mnt/n/budget.xlsx", 5);
  seeded_.opened("/mnt/n/Budget.xlsx", 2);  // the same store entry under another letter case
  seeded_.opened("/data/other.txt", 3);
  seeded_.opened("/mnt/n/report_2024.txt", 4);
  SearchArgs all = args_of("%", "runs_desc");
  all.only_dirs = false;
  const auto rows = run(all);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].path, "/mnt/n/budget.xlsx");
  // Two history rows lead to this one store entry. The expected 5 rules out both their sum, 7, and
  // the 2 recorded under the other spelling.
  EXPECT_EQ(rows[0].run_count, 5);
  EXPECT_EQ(rows[1].path, "/mnt/n/report_2024.txt");
  EXPECT_EQ(rows[2].path, "/data/other.txt");
  EXPECT_EQ(rows[2].run_count, 3);
  // The entry must not be listed once per history row, nor again when the unopened rows follow.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Hit& h) { return h.path == "/mnt/n/budget.xlsx"; }), 1);
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), count(all));
  // Relevance rows of the store get their counts by exact path after the merge.
  for (const auto& h : run(args_of("report"))) {
    if (h.path == "/mnt/n/report_2024.txt") {
      EXPECT_EQ(h.run_count, 4);
    } else if (h.path == "/mnt/n/docs/report notes.md") {
      EXPECT_EQ(h.run_count, 0);
    }
  }
  // An opened file that does not match the request is not listed first.
  SearchArgs md = args_of("%", "runs_desc");
  md.ext_filter = std::vector<std::string>{"md"};
  // Neither is opened: on equal counts the content row goes first.
  EXPECT_EQ(paths_of(run(md)), (std::vector<std::string>{"/data/budget plan.md", "/mnt/n/docs/report notes.md"}));
}

// A clock whose sleeps finish the pending store load, so a waiting search sees the store.
class LoadingClock : public Clock {
 public:
  explicit LoadingClock(std::function<void()> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  std::int64_t now_unix() const override { return T; }
  // Real time, unlike now_unix(), so a deadline measured on this clock still passes if the store
  // never arrives.
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  // Returns at once instead of sleeping. std::exchange empties the callback before calling it, so
  // the load finishes on the first sleep and later sleeps only raise the counter.
  void sleep_for(std::chrono::milliseconds) override {
    ++sleeps;
    if (on_sleep_) std::exchange(on_sleep_, nullptr)();
  }
  int sleeps = 0;

 private:
  std::function<void()> on_sleep_;
};

TEST_F(SearchCommand, WaitsForStoresStillLoading) {
  names::clear_name_indexes();
  // Marks a load as pending while the registry is empty; this is the state in which a search has
  // to wait.
  auto ticket = NamesLoadingTicket::raise();
  LoadingClock clock([&] {
    // The store is registered before the ticket is released. In the opposite order there would be
    // a moment with no load pending and no store to search.
    register_store();
    ticket.release();
  });
  set_clock_for_testing(&clock);
  const auto rows = run(args_of("report"));
  // The global clock points at a local object, so it is reset before that object goes out of
  // scope.
  set_clock_for_testing(nullptr);
  // One sleep shows that the search waited and then stopped waiting as soon as the ticket was
  // gone. Four rows need the store's two, which were registered during that sleep.
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_EQ(rows.size(), 4u);
}

// Replies are queued in the order the calls are expected, and a queued reply may be an error.
// Afterwards the test reads `calls` to see what was asked and how often.
class FakeRemote : public RemoteSearch {
 public:
  // Records the request first, so calls made after the queue has run dry are counted too; those
  // get an empty list. The front reply is moved out before pop_front() destroys it.
  Result<std::vector<Hit>> search(const SearchArgs& a) override {
    calls.push_back(a);
    if (pages.empty()) return std::vector<Hit>{};
    auto r = std::move(pages.front());
    pages.pop_front();
    return r;
  }
  Result<std::map<std::int64_t, std::string>> snippets(const std::vector<std::int64_t>&, std::string_view) override {
    ++snippet_calls;
    return snippet_reply;
  }

  // Builds n hits with ids from 1 and path numbers from 0: rows(3, "//nas/share/") gives ids 1 to
  // 3 and paths ending in 0 to 2.
  static std::vector<Hit> rows(std::size_t n, std::string prefix, bool dirs = false) {
    std::vector<Hit> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].id = static_cast<std::int64_t>(i + 1);
      out[i].path = prefix + std::to_string(i);
      out[i].is_dir = dirs;
    }
    return out;
  }

  std::deque<Result<std::vector<Hit>>> pages;
  std::vector<SearchArgs> calls;
  // Returned by copy, so the same reply serves repeated calls until the test sets another, unlike
  // a page, which is used up.
  Result<std::map<std::int64_t, std::string>> snippet_reply = std::map<std::int64_t, std::string>{};
  int snippet_calls = 0;
};

TEST_F(SearchCommand, RemoteRoadAndFallback) {
  const std::string long_query = "report " + std::string(2500, 'x');
  {
    FakeRemote remote;
    remote.pages.push_back(FakeRemote::rows(3, "//nas/share/"));
    const auto rows = run(args_of(long_query), &remote);
    EXPECT_EQ(rows.size(), 3u);
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0].query, long_query);  // sent whole
  }
  {
    FakeRemote remote;
    // An input/output failure is hidden from the caller: the four hits are those of the local
    // search.
    remote.pages.push_back(fail(AppError::io("connection refused")));
    EXPECT_EQ(run(args_of("report"), &remote).size(), 4u);  // local answer
  }
  {
    FakeRemote remote;
    // An expired login is the failure that must not fall back, since the caller has to learn of
    // it. search_command is called directly because run() would count the error as a test failure.
    remote.pages.push_back(fail(AppError::auth_expired()));
    auto r = search_command(seeded_.db(), &remote, args_of("report"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::AuthExpired);
  }
  {
    FakeRemote remote;
    SearchArgs dirs = args_of("report");
    // A request for folders only gets an empty answer without the server being asked.
    dirs.only_dirs = true;
    EXPECT_TRUE(run(dirs, &remote).empty());
    EXPECT_TRUE(remote.calls.empty());
  }
}

TEST_F(SearchCommand, RemotePagedSearchWithPathTerms) {
  // Takes offset before limit, the reverse of args_of(). The term is in capitals while the paths
  // have "keep" and "Keep", so matching must ignore case.
  auto with_terms = [](std::uint64_t offset, std::uint64_t limit) {
    SearchArgs a = args_of("report", "relevance", limit, offset);
    a.path_terms = std::vector<std::string>{"KEEP"};
    a.only_dirs = false;
    return a;
  };
  {
    FakeRemote remote;
    // The first page has no match, the second 2000 and the third 150. The caller's offset of 10
    // applies to the 2150 matches, not to the server's rows: 2140 remain, starting at keep/10. The
    // server is asked in steps of 2000 whatever the caller's limit, and the short third page ends
    // the loop.
    remote.pages = {FakeRemote::rows(2000, "//nas/drop/"), FakeRemote::rows(2000, "//nas/keep/"),
                    FakeRemote::rows(150, "//nas/Keep/")};
    const auto rows = run(with_terms(10, 3000), &remote);
    ASSERT_EQ(remote.calls.size(), 3u);
    EXPECT_EQ(remote.calls[1].offset, 2000u);
    EXPECT_EQ(remote.calls[2].limit, 2000u);
    EXPECT_EQ(rows.size(), 2140u);
    EXPECT_EQ(rows.front().path, "//nas/keep/10");
  }
  {
    FakeRemote remote;
    remote.pages = {FakeRemote::rows(2000, "//nas/keep/")};
    // The first page already holds more than the 50 matches wanted, so no second page is fetched.
    EXPECT_EQ(run(with_terms(0, 50), &remote).size(), 50u);
    EXPECT_EQ(remote.calls.size(), 1u);
  }
  {
    FakeRemote remote;
    remote.pages = {FakeRemote::rows(2000, "//nas/keep/")};
    // Six full pages are queued but five are read, at offsets 0, 2000, 4000, 6000 and 8000. The
    // sixth shows that the limit on the offset ends the loop, not an empty queue.
    for (int i = 0; i < 5; ++i) remote.pages.push_back(FakeRemote::rows(2000, "//nas/keep/", true));
    const auto rows = run(with_terms(0, 5000), &remote);
    EXPECT_EQ(remote.calls.size(), 5u);  // folders dropped (files only); stops at offset 10000
    EXPECT_EQ(rows.size(), 2000u);
  }
  {
    FakeRemote remote;
    // When a later page fails, the 2000 rows already fetched are thrown away and the local search
    // answers, so no path may start with "//nas/". Server and local rows are never mixed.
    remote.pages = {FakeRemote::rows(2000, "//nas/keep/"), fail(AppError::io("reset"))};
    const auto rows = run(with_terms(0, 5000), &remote);
    for (const auto& h : rows) EXPECT_EQ(h.path.rfind("//nas/", 0), std::string::npos);
  }
}

TEST_F(SearchCommand, ValidationMessagesInThreeLanguages) {
  struct Case {
    std::uint8_t lang;
    const char* wildcards_only;
    const char* one_char;
  };
  const Case cases[] = {
      {0, "와일드카드만으로는 검색할 수 없습니다", "와일드카드 외 검색어가 2자 이상이어야 합니다"},
      {1, "Can't search with wildcards only", "Enter at least 2 characters besides wildcards"},
      {2, "ワイルドカードだけでは検索できません", "ワイルドカード以外に 2 文字以上入力してください"},
  };
  // Sets a language only to learn the current one, which is put back after the loop.
  const auto old = exchange_ui_language(0);
  for (const auto& c : cases) {
    exchange_ui_language(c.lang);
    // The blanks around the wildcard do not count as search text.
    auto only = search_command(seeded_.db(), nullptr, args_of(" % "));
    ASSERT_FALSE(only);
    EXPECT_EQ(only.error().text(), c.wildcards_only);
    // One letter is left besides the wildcard. The count command is used here, so both commands
    // are seen to validate a query.
    auto one = search_count_command(seeded_.shared(), nullptr, args_of("a%"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), c.one_char);
  }
  exchange_ui_language(old);
  // Two letters besides the wildcard are enough once the outer blanks are ignored; the query is
  // accepted and simply finds nothing.
  EXPECT_EQ(run(args_of("  ab%  ")).size(), 0u);
  FakeRemote remote;  // server mode counts nothing, not even an invalid query
  auto server_count = search_count_command(seeded_.shared(), &remote, args_of("%"));
  ASSERT_TRUE(server_count);
  EXPECT_FALSE(server_count->has_value());
}

TEST_F(SearchCommand, SnippetsOfLongTextsLookAtABoundedWindow) {
  // 4 MB of a word on every other token: snippet() over the whole text would take minutes.
  // Korean words deep inside (n-gram columns) and a rare word near the end are still found.
  std::string text;
  // Gives 4.8 million bytes before the rare words, and the loop further down adds 200,000 after
  // them. A window fixed at the start or the end of the text would miss them.
  for (int i = 0; i < 400000; ++i) text += "data filler ";
  text += "보고서 zyxquor ";
  for (int i = 0; i < 20000; ++i) text += "data tail ";
  seeded_.add(docs_folder_, {{"/data/huge.txt", text, T, static_cast<std::int64_t>(text.size())}});
  const auto huge = seeded_.id_of("/data/huge.txt");
  struct Case {
    const char* query;
    const char* marked;
  };
  for (const Case& c : {Case{"data", "<mark>data</mark>"}, Case{"zyxquor", "<mark>zyxquor</mark>"},
                        Case{"보고서", "<mark>보고서</mark>"}}) {
    auto pairs = search_snippets_command(seeded_.db(), nullptr, {huge}, c.query);
    ASSERT_TRUE(pairs) << pairs.error().text();
    ASSERT_EQ(pairs->size(), 1u) << c.query;
    EXPECT_NE((*pairs)[0].second.find(c.marked), std::string::npos) << (*pairs)[0].second;
  }
  // A query that the long text does not match gives no excerpt for it.
  EXPECT_TRUE(search_snippets_command(seeded_.db(), nullptr, {huge}, "absentword")->empty());
}

TEST_F(SearchCommand, Snippets) {
  const auto report = seeded_.id_of("/data/report.pdf");
  const auto other = seeded_.id_of("/data/other.txt");
  const auto budget = seeded_.id_of("/data/budget plan.md");
  // Only two of the five ids can give an excerpt: the budget text lacks the word, -5 has the sign
  // of a name row, and 99999 has no document.
  auto pairs = search_snippets_command(seeded_.db(), nullptr, {report, budget, other, -5, 99999}, "report");
  ASSERT_TRUE(pairs) << pairs.error().text();
  // The order of the pairs is not promised, so they are sorted by id before the checks.
  std::sort(pairs->begin(), pairs->end());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first, std::min(report, other));
  EXPECT_NE((*pairs)[0].second.find("<mark>report</mark>"), std::string::npos);
  // Wildcards, a lone excluded word and bare punctuation have no word to mark; the command
  // succeeds with no pairs instead of failing.
  for (const char* q : {"rep%", "re?ort", "-report", "!!!"}) {
    auto none = search_snippets_command(seeded_.db(), nullptr, {report}, q);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << q;
  }
  EXPECT_TRUE(search_snippets_command(seeded_.db(), nullptr, {}, "report")->empty());
  // In SQLite each bare ? takes the next number, so three ids use parameters 1 to 3 and the query
  // must be ?4. The number has to grow with the count of ids.
  EXPECT_EQ(snippets_statement(3),
            "SELECT doc_fts.rowid,\n                    snippet(doc_fts, 1, '<mark>', '</mark>', '…', 12)\n"
            "             FROM doc_fts\n             WHERE doc_fts.rowid IN (?, ?, ?) AND doc_fts MATCH ?4");

  FakeRemote remote;
  remote.snippet_reply = std::map<std::int64_t, std::string>{{7, "x"}};
  // The server's pairs are passed on as they came.
  EXPECT_EQ(*search_snippets_command(seeded_.db(), &remote, {report}, "report"), (SnippetPairs{{7, "x"}}));
  remote.snippet_reply = fail(AppError::io("refused"));
  // A refused connection falls back to the local excerpt, while an expired login below is returned
  // as an error, the same split as in the search.
  EXPECT_EQ(search_snippets_command(seeded_.db(), &remote, {report}, "report")->size(), 1u);
  remote.snippet_reply = fail(AppError::auth_expired());
  EXPECT_FALSE(search_snippets_command(seeded_.db(), &remote, {report}, "report"));
}

}  // namespace
}  // namespace sorvik::search
