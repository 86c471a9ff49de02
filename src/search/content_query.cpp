// Content query statements rendered from a query plan, their binding and the mapping of result rows.
#include "search/content_query.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/missing_folders.h"
#include "db/utf8.h"
#include "names/registry.h"
#include "search/count_command.h"

namespace sorvik::search {
namespace {

constexpr std::string_view kIndent20 = "                    ";
constexpr std::string_view kIndent13 = "             ";

// The column list of the opened-first listing and the export page.
const std::string kRunColumns =
    "d.id, d.path, d.ext, d.has_content, d.mtime, d.ctime, d.size,\n"
    "    '' AS snippet, 0.0 AS score, d.is_dir, COALESCE(rh.count, 0)";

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
std::vector<BindValue> page_values(const QueryPlan& p, std::string first) {
  std::vector<BindValue> v{std::move(first), p.limit, p.offset};
  if (p.request.folder_id) v.emplace_back(*p.request.folder_id);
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
Result<std::optional<std::int64_t>> rank_cut(db::Connection& conn, const QueryPlan& p) {
  const std::string_view filters = p.filters;
  const std::int64_t bound = p.rank_bound;
  // Without filters the documents table has nothing to say: the walk stays in the index.
  const bool no_filters = filters.find_first_not_of(' ') == std::string_view::npos;
  const std::string sql =
      no_filters ? std::string("SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?6")
                 : fmt::format(
                       "SELECT doc_fts.rowid FROM doc_fts CROSS JOIN documents d ON d.id = doc_fts.rowid\n"
                       "{}WHERE doc_fts MATCH ?1 {}\n"
                       "{}ORDER BY doc_fts.rowid DESC LIMIT 1 OFFSET ?6",
                       kIndent13, filters, kIndent13);
  auto stmt = prepare(conn, sql, p.cacheable);
  if (!stmt) return fail(stmt.error());
  bind_values(*stmt,
              {p.match, std::int64_t{0}, std::int64_t{0}, p.request.folder_id.value_or(0), std::string(), bound - 1});
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(stmt->column_int(0));
}

// Relevance page of a match set larger than the bound: the candidates (the `bound` most
// recently indexed matches) ranked, then the rest newest first, offset and limit applying to
// the two parts together.
Result<std::vector<Hit>> bounded_relevance_page(db::Connection& conn, const QueryPlan& p, std::int64_t cut) {
  const std::string& match = p.match;
  const std::string_view filters = p.filters;
  const std::string& order = p.order;
  const std::int64_t bound = p.rank_bound;
  const std::int64_t offset = p.offset;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limit = p.limit;
  const std::int64_t end = offset > kMax - limit ? kMax : offset + limit;
  const std::int64_t folder = p.request.folder_id.value_or(0);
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
                           {match, end - from, from - bound, folder, std::string(), cut}, p.cacheable);
    if (!rest) return fail(rest.error());
    for (auto& h : *rest) rows.push_back(std::move(h));
  }
  return rows;
}

Result<std::vector<Hit>> full_text_page(db::Db& db, const QueryPlan& p) {
  if (p.match.empty()) return std::vector<Hit>{};
  auto conn = db.read_connection();
  if (!p.explicit_order && p.rank_bound > 0) {
    // One read transaction, so that the page ranks the very candidates the cut counted.
    auto tx = db::Transaction::begin(*conn, "DEFERRED");
    if (!tx) return fail(tx.error());
    auto cut = rank_cut(*conn, p);
    if (!cut) return fail(cut.error());
    if (*cut) {
      // Past the bound the page is full and the page will ask for the count: start it now.
      prefetch_documents_count(db, p);
      return bounded_relevance_page(*conn, p, **cut);
    }
  }
  const std::string sql = full_text_statement(p.filters, p.order);
  // The relevance order carries the current second: that text is never cached.
  const bool cache = p.explicit_order.has_value() && p.cacheable;
  return query_hits(*conn, sql, page_values(p, p.match), cache);
}

Result<std::vector<Hit>> plain_listing(db::Db& db, const QueryPlan& p) {
  const std::string sql = listing_sql(p);
  auto conn = db.read_connection();
  return query_hits(*conn, sql, page_values(p, p.like), p.cacheable);
}

// Opened documents first (by count, then newest), then the others newest first; offset and
// limit apply to the two parts together. One read transaction keeps the count consistent.
Result<std::vector<Hit>> opened_first_listing(db::Db& db, const QueryPlan& p) {
  const std::string& terms = p.name_terms;
  const std::string& filters = p.filters;
  const bool cache = p.cacheable;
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
  const std::string& like = p.like;
  const std::int64_t folder = p.request.folder_id.value_or(0);
  const std::int64_t limit = p.limit;
  const std::int64_t offset = p.offset;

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

}  // namespace

std::string listing_sql(const SearchQuery& q, bool names_done) {
  return listing_sql(
      plan_query(q, PlanMoment{names_done, names::name_index_folder_ids(), now_unix(), missing_folder_ids(),
                               names::folders_answered_by_drives()}));
}

std::string listing_sql(const QueryPlan& p) {
  const std::string& order = p.order;
  std::string filters = p.filters;
  // One folder's rows in an order with an index of its own (path, name, size): walk that index
  // and test the folder row by row, so a short query stops after its page, rather than take
  // every row of the folder through the folder index and sort them all. The unary plus keeps
  // the planner off the folder index; the modification-time order is served by the folder's
  // own (folder, mtime) index and keeps it.
  constexpr std::string_view kFolder = "AND d.folder_id = ?4";
  if (p.request.folder_id && !order.starts_with("d.mtime")) {
    if (const auto at = filters.find(kFolder); at != std::string::npos) {
      filters.replace(at, kFolder.size(), "AND +d.folder_id = ?4");
    }
  }
  return listing_statement(p.name_terms, filters, order);
}

Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q) {
  return documents_page(db, plan_query_now(db, q));
}

Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q, std::int64_t rank_bound) {
  QueryPlan p = plan_query_now(db, q);
  p.rank_bound = rank_bound;
  return documents_page(db, p);
}

Result<std::vector<Hit>> documents_page(db::Db& db, const QueryPlan& p) {
  if (p.form == PlanForm::FullText) return full_text_page(db, p);
  if (p.opened_first) return opened_first_listing(db, p);
  return plain_listing(db, p);
}

Result<std::vector<Hit>> export_page_query(db::Db& db, const SearchQuery& q, std::optional<std::string_view> after) {
  return export_page(db, plan_query_now(db, q), after);
}

Result<std::vector<Hit>> export_page(db::Db& db, const QueryPlan& p, std::optional<std::string_view> after) {
  const bool listing = p.form == PlanForm::Listing;
  if (!listing && p.match.empty()) return std::vector<Hit>{};
  const std::string_view terms =
      listing ? std::string_view(p.name_terms) : "AND d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
  const std::string& filters = p.filters;
  const std::string sql = fmt::format(
      "SELECT {0} FROM documents d LEFT JOIN run_history rh ON rh.path = d.path\n"
      "{1}WHERE d.path > ?5 {2} {3}\n"
      "{1}ORDER BY d.path ASC\n"
      "{1}LIMIT ?2",
      kRunColumns, kIndent13, terms, filters);
  auto conn = db.read_connection();
  return query_hits(*conn, sql,
                    {listing ? p.like : p.match, kExportPage, std::int64_t{0}, p.request.folder_id.value_or(0),
                     std::string(after.value_or(""))},
                    p.cacheable);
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
