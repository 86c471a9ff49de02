// Fetching highlighted excerpts for a batch of documents.
#include "search/snippets_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "db/utf8.h"
#include "search/fts_query.h"
#include "text/text.h"

namespace sorvik::search {
namespace {
constexpr std::size_t kCachedSnippetBatch = 256;

// FTS5's snippet() costs the square of a column's matches, minutes for a text of a few MB full
// of a common word. Texts above this size are cut into windows of this size, and the excerpt
// comes from the first window that matches.
constexpr std::size_t kSnippetWindow = 32 * 1024;

std::string placeholders(std::size_t n, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}?{}", i == 0 ? "" : ", ", first + i);
  return out;
}

// The ids among `ids` whose text is longer than one window.
Result<std::vector<std::int64_t>> long_texts(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  auto stmt = conn.prepare(fmt::format("SELECT rowid FROM doc_fts WHERE rowid IN ({}) AND length(CAST(content AS BLOB)) > {}",
                                       placeholders(ids.size(), 1), kSnippetWindow));
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
  std::vector<std::int64_t> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(stmt->column_int(0));
  }
}

// Cuts a text into windows of at most kSnippetWindow bytes, at white space where there is
// some near the end, never inside a UTF-8 sequence.
std::vector<std::string_view> windows_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t cut = std::min(text.size(), kSnippetWindow);
    if (cut < text.size()) {
      const std::size_t space = text.find_last_of(" \t\n", cut);
      if (space != std::string_view::npos && space > cut / 2) cut = space + 1;
      while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// The excerpt of one long document: its windows go into a scratch full-text table of the
// same columns, and FTS5's own snippet() runs over the first window that matches.
Result<std::optional<std::string>> windowed_snippet(db::Connection& conn, std::int64_t id, const std::string& match) {
  auto read = conn.prepare("SELECT title, content FROM doc_fts WHERE rowid = ?1");
  if (!read) return fail(read.error());
  read->bind(1, id);
  auto row = read->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  const std::string title = read->column_text(0);
  const std::string content = read->column_text(1);

  auto scratch = db::Connection::open(":memory:");
  if (!scratch) return fail(scratch.error());
  if (auto st = scratch->exec("CREATE VIRTUAL TABLE doc_fts USING fts5(title, content, title_ng, content_ng, "
                              "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')");
      !st) {
    return fail(st.error());
  }
  auto insert = scratch->prepare("INSERT INTO doc_fts(rowid, title, content, title_ng, content_ng) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  const std::string title_ng = text::name_ngrams(title);
  std::int64_t n = 0;
  for (std::string_view window : windows_of(content)) {
    insert->bind(1, n++).bind(2, title).bind(3, window).bind(4, title_ng).bind(5, text::cjk_bigrams(window));
    if (auto done = insert->step(); !done) return fail(done.error());
    insert->reset();
  }
  auto pick = scratch->prepare(
      "SELECT rowid, snippet(doc_fts, 1, '<mark>', '</mark>', '…', 12) FROM doc_fts WHERE doc_fts MATCH ?1 "
      "ORDER BY rowid LIMIT 1");
  if (!pick) return fail(pick.error());
  pick->bind(1, std::string_view(match));
  auto hit = pick->step();
  if (!hit) return fail(hit.error());
  if (!*hit) return std::optional<std::string>();
  std::string excerpt = pick->column_text(1);
  // A window after the first starts inside the text: say so as a whole-text excerpt would.
  if (pick->column_int(0) > 0 && !excerpt.starts_with("…")) excerpt = "…" + excerpt;
  return std::optional<std::string>(std::move(excerpt));
}

}  // namespace

std::string snippets_statement(std::size_t n) {
  std::string placeholders;
  for (std::size_t i = 0; i < n; ++i) placeholders += i == 0 ? "?" : ", ?";
  return fmt::format(
      "SELECT doc_fts.rowid,\n"
      "                    snippet(doc_fts, 1, '<mark>', '</mark>', '…', 12)\n"
      "             FROM doc_fts\n"
      "             WHERE doc_fts.rowid IN ({}) AND doc_fts MATCH ?{}",
      placeholders, n + 1);
}

Result<SnippetPairs> local_snippets(db::Db& db, const std::vector<std::int64_t>& ids, std::string_view query) {
  if (ids.empty()) return SnippetPairs{};
  const std::string match = fts_match_query(query, false);
  if (match.empty()) return SnippetPairs{};
  if (query.find_first_of("%?") != std::string_view::npos) return SnippetPairs{};
  auto conn = db.read_connection();
  auto long_ids = long_texts(*conn, ids);
  if (!long_ids) return fail(long_ids.error());
  std::vector<std::int64_t> short_ids;
  for (std::int64_t id : ids) {
    if (std::find(long_ids->begin(), long_ids->end(), id) == long_ids->end()) short_ids.push_back(id);
  }
  SnippetPairs out;
  for (std::int64_t id : *long_ids) {
    auto excerpt = windowed_snippet(*conn, id, match);
    if (!excerpt) return fail(excerpt.error());
    if (*excerpt) out.emplace_back(id, std::move(**excerpt));
  }
  if (short_ids.empty()) return out;
  // Batches of up to a screenful share cached statements; larger ones are prepared once.
  const std::string sql = snippets_statement(short_ids.size());
  auto stmt = short_ids.size() <= kCachedSnippetBatch ? conn->cached(sql) : conn->prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < short_ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), short_ids[i]);
  stmt->bind(static_cast<int>(short_ids.size() + 1), std::string_view(match));
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_INTEGER || stmt->column_type(1) != SQLITE_TEXT) {
      return fail(AppError::db("unexpected column type in a snippet row"));
    }
    std::string excerpt = stmt->column_text(1);
    if (!db::valid_utf8(excerpt)) return fail(AppError::db("invalid UTF-8 in a snippet"));
    out.emplace_back(stmt->column_int(0), std::move(excerpt));
  }
  return out;
}

Result<SnippetPairs> search_snippets_command(db::Db& db, RemoteSearch* remote, const std::vector<std::int64_t>& ids,
                                             std::string_view query) {
  if (remote != nullptr) {
    auto remote_map = remote->snippets(ids, query);
    if (remote_map) return SnippetPairs(remote_map->begin(), remote_map->end());
    if (remote_map.error().kind() == AppError::Kind::AuthExpired) return fail(remote_map.error());
    std::fputs(fmt::format("[search_snippets/remote] FAILED — fallback to local: {}\n", remote_map.error().text())
                   .c_str(),
               stderr);
  }
  return local_snippets(db, ids, query);
}

}  // namespace sorvik::search
