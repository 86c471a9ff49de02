// Content query statements, their binding and the mapping of result rows.
#include "search/content_query.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "db/utf8.h"
#include "search/count_command.h"
#include "search/filters.h"
#include "search/fts_query.h"
#include "search/name_conditions.h"
#include "query/tokenizer.h"
#include "text/utf8.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

constexpr std::string_view kIndent20 = "                    ";
constexpr std::string_view kIndent13 = "             ";

// The column list of the opened-first listing and the export page.
const std::string kRunColumns =
    "d.id, d.path, d.ext, d.has_content, d.mtime, d.ctime, d.size,\n"
    "    '' AS snippet, 0.0 AS score, d.is_dir, COALESCE(rh.count, 0)";

bool only_percent(std::string_view s) { return s.find_first_not_of('%') == std::string_view::npos; }

// Tokens split at white space only (control characters stay inside tokens here).
std::vector<std::string_view> white_space_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (text::is_white_space(text::next_code_point(s, i))) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::string full_text_statement(std::string_view filters, std::string_view order) {
  return fmt::format(
      "SELECT d.id, d.path, d.ext, d.has_content, d.mtime, d.ctime, d.size,\n"
      "{0}'' AS snippet,\n"
      "{0}bm25(doc_fts, 5.0, 1.0) AS score, d.is_dir, COALESCE(rh.count, 0)\n"
      "{1}FROM doc_fts\n"
      "{1}CROSS JOIN documents d ON d.id = doc_fts.rowid\n"
      "{1}LEFT JOIN run_history rh ON rh.path = d.path\n"
      "{1}WHERE doc_fts MATCH ?1 {2}\n"
      "{1}ORDER BY {3}\n"
      "{1}LIMIT ?2 OFFSET ?3",
      kIndent20, kIndent13, filters, order);
}

std::string listing_statement(std::string_view terms, std::string_view filters, std::string_view order) {
  return fmt::format(
      "SELECT d.id, d.path, d.ext, d.has_content, d.mtime, d.ctime, d.size,\n"
      "{0}'' AS snippet, 0.0 AS score, d.is_dir,\n"
      "{0}COALESCE((SELECT rh.count FROM run_history rh WHERE rh.path = d.path), 0)\n"
      "{1}FROM documents d\n"
      "{1}WHERE 1 = 1 {2} {3}\n"
      "{1}ORDER BY {4}\n"
      "{1}LIMIT ?2 OFFSET ?3",
      kIndent20, kIndent13, terms, filters, order);
}

// ?1 to ?3 always, ?4 only when a folder is requested: exactly the statement's parameters.
std::vector<BindValue> page_values(const SearchQuery& q, std::string first) {
  std::vector<BindValue> v{std::move(first), clamp_to_i64(q.limit), clamp_to_i64(q.offset)};
  if (q.folder_id) v.emplace_back(*q.folder_id);
  return v;
}

Result<db::Statement> prepare(db::Connection& conn, std::string_view sql, bool cache) {
  return cache ? conn.cached(sql) : conn.prepare(sql);
}

Status bind_values(db::Statement& stmt, const std::vector<BindValue>& values) {
  const int count = sqlite3_bind_parameter_count(stmt.get());
  const int n = std::min(count, static_cast<int>(values.size()));
  for (int i = 0; i < n; ++i) {
    if (const auto* s = std::get_if<std::string>(&values[i])) {
      stmt.bind(i + 1, std::string_view(*s));
    } else {
      stmt.bind(i + 1, std::get<std::int64_t>(values[i]));
    }
  }
  return {};
}

// The relevance statement restricted to the candidates (rowid at or above ?6), or to the
// matches beyond them in their own order (rowid below ?6, newest first).
std::string bounded_statement(std::string_view filters, std::string_view order, bool candidates) {
  const std::string where = fmt::format("{} AND doc_fts.rowid {} ?6", filters, candidates ? ">=" : "<");
  return full_text_statement(where, candidates ? order : "doc_fts.rowid DESC");
}

// The rowid of the bound-th most recently indexed match that passes the filters, or none when
// fewer match. Walks the matches newest first and stops there: no ranking, no sort.
Result<std::optional<std::int64_t>> rank_cut(db::Connection& conn, const std::string& match,
                                             std::string_view filters, const SearchQuery& q,
                                             std::int64_t bound) {
  // Without filters the documents table has nothing to say: the walk stays in the index.
  const bool no_filters = filters.find_first_not_of(' ') == std::string_view::npos;
  const std::string sql =
      no_filters ? std::string("SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?6")
                 : fmt::format(
                       "SELECT doc_fts.rowid FROM doc_fts CROSS JOIN documents d ON d.id = doc_fts.rowid\n"
                       "{}WHERE doc_fts MATCH ?1 {}\n"
                       "{}ORDER BY doc_fts.rowid DESC LIMIT 1 OFFSET ?6",
                       kIndent13, filters, kIndent13);
  auto stmt = prepare(conn, sql, fixed_statement_text(q, {}, filters));
  if (!stmt) return fail(stmt.error());
  bind_values(*stmt, {match, std::int64_t{0}, std::int64_t{0}, q.folder_id.value_or(0), std::string(), bound - 1});
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(stmt->column_int(0));
}

// Relevance page of a match set larger than the bound: the candidates (the `bound` most
// recently indexed matches) ranked, then the rest newest first, offset and limit applying to
// the two parts together.
Result<std::vector<Hit>> bounded_relevance_page(db::Connection& conn, const SearchQuery& q, const std::string& match,
                                                std::string_view filters, std::int64_t cut, std::int64_t bound) {
  const std::string order = relevance_order(now_unix());
  const std::int64_t offset = clamp_to_i64(q.offset);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limit = clamp_to_i64(q.limit);
  const std::int64_t end = offset > kMax - limit ? kMax : offset + limit;
  const std::int64_t folder = q.folder_id.value_or(0);
  std::vector<Hit> rows;
  if (offset < bound && offset < end) {
    auto ranked = query_hits(conn, bounded_statement(filters, order, true),
                             {match, std::min(end, bound) - offset, offset, folder, std::string(), cut}, false);
    if (!ranked) return fail(ranked.error());
    rows = std::move(*ranked);
  }
  if (end > bound) {
    const std::int64_t from = std::max(offset, bound);
    auto rest = query_hits(conn, bounded_statement(filters, order, false),
                           {match, end - from, from - bound, folder, std::string(), cut},
                           fixed_statement_text(q, {}, filters));
    if (!rest) return fail(rest.error());
    for (auto& h : *rest) rows.push_back(std::move(h));
  }
  return rows;
}

Result<std::vector<Hit>> full_text_page(db::Db& db, const SearchQuery& q, std::int64_t rank_bound) {
  const bool body = q.mode == SearchMode::Body;
  std::string match = fts_match_query(q.query, body);
  if (match.empty()) return std::vector<Hit>{};
  const auto explicit_order = order_by_clause(q.sort, !db.names_pending());
  const std::string filters = documents_filter_sql(q);
  auto conn = db.read_connection();
  if (!explicit_order && rank_bound > 0) {
    // One read transaction, so that the page ranks the very candidates the cut counted.
    auto tx = db::Transaction::begin(*conn, "DEFERRED");
    if (!tx) return fail(tx.error());
    auto cut = rank_cut(*conn, match, filters, q, rank_bound);
    if (!cut) return fail(cut.error());
    if (*cut) {
      // Past the bound the page is full and the page will ask for the count: start it now.
      prefetch_documents_count(db, q);
      return bounded_relevance_page(*conn, q, match, filters, **cut, rank_bound);
    }
  }
  const std::string order = explicit_order ? *explicit_order : relevance_order(now_unix());
  const std::string sql = full_text_statement(filters, order);
  // The relevance order carries the current second: that text is never cached.
  const bool cache = explicit_order.has_value() && fixed_statement_text(q, {}, filters);
  return query_hits(*conn, sql, page_values(q, std::move(match)), cache);
}

Result<std::vector<Hit>> plain_listing(db::Db& db, const SearchQuery& q) {
  const std::string terms = name_terms_sql(q);
  const std::string filters = documents_filter_sql(q);
  const std::string sql = listing_sql(q, !db.names_pending());
  auto conn = db.read_connection();
  return query_hits(*conn, sql, page_values(q, like_pattern(q.query)), fixed_statement_text(q, terms, filters));
}

Result<std::int64_t> count_rows(db::Connection& conn, std::string_view sql, const std::vector<BindValue>& values,
                                bool cache) {
  auto stmt = prepare(conn, sql, cache);
  if (!stmt) return fail(stmt.error());
  bind_values(*stmt, values);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("count returned no row"));
  return stmt->column_int(0);
}

// Opened documents first (by count, then newest), then the others newest first; offset and
// limit apply to the two parts together. One read transaction keeps the count consistent.
Result<std::vector<Hit>> opened_first_listing(db::Db& db, const SearchQuery& q) {
  const std::string terms = name_terms_sql(q);
  const std::string filters = documents_filter_sql(q);
  const bool cache = fixed_statement_text(q, terms, filters);
  const std::string source = fmt::format(
      "FROM run_history rh CROSS JOIN documents d ON d.path = rh.path WHERE 1 = 1 {} {}", terms, filters);
  const std::string a = fmt::format("SELECT {} {} ORDER BY rh.count DESC, d.mtime DESC LIMIT ?2 OFFSET ?3",
                                    kRunColumns, source);
  const std::string b = fmt::format(
      "SELECT {0} FROM documents d LEFT JOIN run_history rh ON rh.path = d.path\n"
      "{1}WHERE rh.path IS NULL {2} {3}\n"
      "{1}ORDER BY d.mtime DESC\n"
      "{1}LIMIT ?2 OFFSET ?3",
      kRunColumns, kIndent13, terms, filters);
  const std::string like = like_pattern(q.query);
  const std::int64_t folder = q.folder_id.value_or(0);
  const std::int64_t limit = clamp_to_i64(q.limit);
  const std::int64_t offset = clamp_to_i64(q.offset);

  auto conn = db.read_connection();
  // Never committed: dropping it rolls the read transaction back whatever the outcome.
  auto tx = db::Transaction::begin(*conn, "DEFERRED");
  if (!tx) return fail(tx.error());
  auto first = query_hits(*conn, a, {like, limit, offset, folder}, cache);
  if (!first) return fail(first.error());
  if (static_cast<std::int64_t>(first->size()) == limit) return first;
  auto opened = count_rows(*conn, "SELECT COUNT(*) " + source, {like, std::int64_t{0}, std::int64_t{0}, folder}, cache);
  if (!opened) return fail(opened.error());
  const std::int64_t rest_offset = offset > *opened ? offset - *opened : 0;
  const std::int64_t rest_limit = limit - static_cast<std::int64_t>(first->size());
  auto second = query_hits(*conn, b, {like, rest_limit, rest_offset, folder}, cache);
  if (!second) return fail(second.error());
  for (auto& h : *second) first->push_back(std::move(h));
  return first;
}

bool listing_form(const SearchQuery& q) {
  return needs_name_match(q) || only_percent(text::trim_white_space(q.query));
}

}  // namespace

std::optional<std::string> order_by_clause(SortKey sort, bool names_done) {
  switch (sort) {
    case SortKey::Name:
      return names_done ? "d.name COLLATE NOCASE ASC, d.id ASC"
                        : "COALESCE(d.name, file_name(d.path)) COLLATE NOCASE ASC, d.id ASC";
    case SortKey::NameDesc:
      return names_done ? "d.name COLLATE NOCASE DESC, d.id DESC"
                        : "COALESCE(d.name, file_name(d.path)) COLLATE NOCASE DESC, d.id DESC";
    case SortKey::MtimeDesc: return "d.mtime DESC";
    case SortKey::MtimeAsc: return "d.mtime ASC";
    case SortKey::CtimeDesc: return "d.ctime DESC";
    case SortKey::CtimeAsc: return "d.ctime ASC";
    case SortKey::SizeAsc: return "d.size ASC, d.id ASC";
    case SortKey::SizeDesc: return "d.size DESC, d.id DESC";
    case SortKey::PathAsc: return "d.path ASC";
    case SortKey::PathDesc: return "d.path DESC";
    case SortKey::RunsDesc: return "COALESCE(rh.count, 0) DESC, d.mtime DESC";
    case SortKey::Relevance: break;
  }
  return std::nullopt;
}

std::string listing_sql(const SearchQuery& q, bool names_done) {
  const auto explicit_order = order_by_clause(q.sort, names_done);
  const std::string order = explicit_order ? *explicit_order : default_listing_order(q);
  std::string filters = documents_filter_sql(q);
  // One folder's rows in an order with an index of its own (path, name, size): walk that index
  // and test the folder row by row, so a short query stops after its page, rather than take
  // every row of the folder through the folder index and sort them all. The unary plus keeps
  // the planner off the folder index; the modification-time order is served by the folder's
  // own (folder, mtime) index and keeps it.
  constexpr std::string_view kFolder = "AND d.folder_id = ?4";
  if (q.folder_id && !order.starts_with("d.mtime")) {
    if (const auto at = filters.find(kFolder); at != std::string::npos) {
      filters.replace(at, kFolder.size(), "AND +d.folder_id = ?4");
    }
  }
  return listing_statement(name_terms_sql(q), filters, order);
}

std::string relevance_order(std::int64_t now) {
  return fmt::format(
      "bm25(doc_fts, 5.0, 1.0, 2.5, 0.5) + min(max({} - d.mtime, 0), 315360000) * 3.2e-9 - "
      "min(ln1p(COALESCE(rh.count, 0)), 2.0) * 0.5",
      std::max<std::int64_t>(now, 0));
}

std::string default_listing_order(const SearchQuery& q) {
  if (only_percent(text::trim_white_space(q.query))) return "d.mtime DESC";
  if (q.mode == SearchMode::Title) return "d.path ASC";
  bool in_negated_phrase = false;
  std::size_t counted = 0;
  bool all_percent = true;
  for (std::string_view tok : white_space_tokens(q.query)) {
    if (in_negated_phrase) {
      if (tok.ends_with('"')) in_negated_phrase = false;
      continue;
    }
    const std::size_t chars = text::code_point_count(tok);
    if (chars != 1 && tok.starts_with("-\"")) {
      in_negated_phrase = !(chars > 2 && tok.ends_with('"'));
      continue;
    }
    if (chars != 1 && tok.starts_with('-')) continue;
    ++counted;
    all_percent = all_percent && only_percent(tok);
  }
  return counted > 0 && all_percent ? "d.mtime DESC" : "d.path ASC";
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

bool fixed_statement_text(const SearchQuery& q, std::string_view terms, std::string_view filters) {
  if ((q.mtime_after && *q.mtime_after > 0) || q.mtime_before || q.size_min || q.size_max) return false;
  if (filters.find('\'') != std::string_view::npos) return false;
  return terms.empty() || terms == "AND (0)" || q.mode == SearchMode::Title;
}

Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q) {
  return search_documents(db, q, kRankBound);
}

Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q, std::int64_t rank_bound) {
  if (!listing_form(q)) return full_text_page(db, q, rank_bound);
  if (q.sort == SortKey::RunsDesc) return opened_first_listing(db, q);
  return plain_listing(db, q);
}

Result<std::vector<Hit>> export_page_query(db::Db& db, const SearchQuery& q, std::optional<std::string_view> after) {
  std::string terms;
  std::string first;
  bool fixed_terms = false;
  if (listing_form(q)) {
    terms = name_terms_sql(q);
    first = like_pattern(q.query);
  } else {
    first = fts_match_query(q.query, q.mode == SearchMode::Body);
    if (first.empty()) return std::vector<Hit>{};
    terms = "AND d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
    fixed_terms = true;
  }
  const std::string filters = documents_filter_sql(q);
  const std::string sql = fmt::format(
      "SELECT {0} FROM documents d LEFT JOIN run_history rh ON rh.path = d.path\n"
      "{1}WHERE d.path > ?5 {2} {3}\n"
      "{1}ORDER BY d.path ASC\n"
      "{1}LIMIT ?2",
      kRunColumns, kIndent13, terms, filters);
  const bool cache = fixed_statement_text(q, fixed_terms ? std::string_view{} : std::string_view(terms), filters);
  auto conn = db.read_connection();
  return query_hits(*conn, sql,
                    {std::move(first), kExportPage, std::int64_t{0}, q.folder_id.value_or(0),
                     std::string(after.value_or(""))},
                    cache);
}

Result<std::vector<Hit>> query_hits(db::Connection& conn, std::string_view sql, const std::vector<BindValue>& values,
                                    bool cache) {
  auto stmt = prepare(conn, sql, cache);
  if (!stmt) return fail(stmt.error());
  bind_values(*stmt, values);
  std::vector<Hit> hits;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto hit = hit_from_row(*stmt);
    if (!hit) return fail(hit.error());
    hits.push_back(std::move(*hit));
  }
  return hits;
}

Result<Hit> hit_from_row(const db::Statement& row) {
  auto column_error = [](int col, std::string_view want) {
    return fail(AppError::db(fmt::format("column {}: expected {}", col, want)));
  };
  for (int col : {0, 3, 4, 5, 6, 9, 10}) {
    if (row.column_type(col) != SQLITE_INTEGER) return column_error(col, "an integer");
  }
  for (int col : {1, 2, 7}) {
    if (row.column_type(col) != SQLITE_TEXT) return column_error(col, "text");
  }
  const int score_type = row.column_type(8);
  if (score_type != SQLITE_FLOAT && score_type != SQLITE_INTEGER) return column_error(8, "a number");
  Hit h;
  h.id = row.column_int(0);
  h.path = row.column_text(1);
  h.ext = row.column_text(2);
  h.snippet = row.column_text(7);
  for (const auto* text : {&h.path, &h.ext, &h.snippet}) {
    if (!db::valid_utf8(*text)) return fail(AppError::db("invalid UTF-8 in a result row"));
  }
  h.has_content = row.column_int(3) != 0;
  h.mtime = row.column_int(4);
  h.ctime = row.column_int(5);
  h.size = row.column_int(6);
  h.score = row.column_double(8);
  h.is_dir = row.column_int(9) != 0;
  h.run_count = row.column_int(10);
  return h;
}

}  // namespace sorvik::search
