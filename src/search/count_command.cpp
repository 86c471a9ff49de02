// Counting the matches of a request.
#include "search/count_command.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "search/name_count.h"
#include "search/content_query.h"
#include "search/query_plan.h"
#include "search/search_command.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

struct CountStatement {
  std::string sql;
  std::vector<BindValue> values;  // bound as far as the statement's parameters reach
  bool cache = true;
};

// The documents statement of a plan, or none when its MATCH expression is empty.
std::optional<CountStatement> documents_count_statement(const QueryPlan& p) {
  const std::string& filters = p.count_filters;
  const std::int64_t folder = p.request.folder_id.value_or(0);
  if (p.whole_listing) {
    CountStatement s{"SELECT COUNT(*) FROM documents d WHERE 1 = 1 " + filters, {}, p.cacheable};
    if (p.request.folder_id) s.values = {std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, folder};
    return s;
  }
  if (p.form == PlanForm::Listing) {
    return CountStatement{fmt::format("SELECT COUNT(*) FROM documents d WHERE 1 = 1 {} {}", p.count_name_terms, filters),
                          {p.like, std::int64_t{0}, std::int64_t{0}, folder},
                          p.cacheable};
  }
  if (p.match.empty()) return std::nullopt;
  // Every full-text row has its document (the delete trigger keeps it so): without filters the
  // index alone counts, sparing a documents lookup per match.
  if (filters.find_first_not_of(' ') == std::string::npos) {
    return CountStatement{"SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH ?1", {p.match}, true};
  }
  return CountStatement{
      "SELECT COUNT(*) FROM doc_fts CROSS JOIN documents d ON d.id = doc_fts.rowid\n"
      "                     WHERE doc_fts MATCH ?1 " + filters,
      {p.match, std::int64_t{0}, std::int64_t{0}, folder},
      p.cacheable};
}

Result<std::int64_t> run_count(db::Db& db, const CountStatement& s) {
  auto conn = db.read_connection();
  return count_rows(*conn, s.sql, s.values, s.cache);
}

// The statement's text and values: the key of its count among the database's shared counts.
std::string count_key(const CountStatement& s) {
  std::string key = s.sql;
  for (const auto& v : s.values) {
    key += '\x1f';
    if (const auto* text = std::get_if<std::string>(&v)) {
      key += 's' + *text;
    } else {
      key += 'i' + std::to_string(std::get<std::int64_t>(v));
    }
  }
  return key;
}

}  // namespace

Result<std::int64_t> count_matches(db::Db& db, const SearchQuery& q) {
  // Planned once the start-up loads of name stores are over, so that the documents count
  // leaves out every folder a loaded store answers.
  wait_for_name_loads();
  return count_planned(db, plan_query_now(db, q));
}

Result<std::int64_t> count_planned(db::Db& db, const QueryPlan& p) {
  const auto names_total = static_cast<std::int64_t>(count_names(p));
  if (!p.documents) return names_total;
  const auto statement = documents_count_statement(p);
  if (!statement) return names_total;
  auto documents = db.shared_counts().get(count_key(*statement), [&] { return run_count(db, *statement); });
  if (!documents) return fail(documents.error());
  return names_total + *documents;
}

void prefetch_documents_count(db::Db& db, const QueryPlan& p) {
  if (!p.documents) return;
  auto statement = documents_count_statement(p);
  if (!statement) return;
  std::string key = count_key(*statement);
  db.shared_counts().prefetch(key, [&db, s = std::move(*statement)] { return run_count(db, s); });
}

Result<std::optional<std::int64_t>> search_count_command(const std::shared_ptr<db::Db>& db, RemoteSearch* remote,
                                                         const SearchArgs& args) {
  const std::string_view trimmed = text::trim_white_space(args.query);
  if (remote != nullptr) return std::optional<std::int64_t>{};
  if (!has_filter(args)) {
    if (auto ok = query::validate_query(trimmed); !ok) return fail(ok.error());
  }
  const SearchQuery q = query::prepare_search_query(args, first_chars(trimmed, kMaxQueryChars));
  if (!db) return fail(AppError::db("database is not open"));
  auto total = count_matches(*db, q);
  if (!total) return fail(total.error());
  return std::optional<std::int64_t>(*total);
}

}  // namespace sorvik::search
