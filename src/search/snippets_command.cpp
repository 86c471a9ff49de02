// Fetching highlighted excerpts for a batch of documents.
#include "search/snippets_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "db/utf8.h"
#include "search/fts_query.h"

namespace sorvik::search {
namespace {
constexpr std::size_t kCachedSnippetBatch = 256;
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
  // Batches of up to a screenful share cached statements; larger ones are prepared once.
  const std::string sql = snippets_statement(ids.size());
  auto stmt = ids.size() <= kCachedSnippetBatch ? conn->cached(sql) : conn->prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
  stmt->bind(static_cast<int>(ids.size() + 1), std::string_view(match));
  SnippetPairs out;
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
