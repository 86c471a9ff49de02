// The search command's road from request to rows.
#include "search/search_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/process.h"
#include "search/name_search.h"
#include "names/registry.h"
#include "search/content_query.h"
#include "query/merge.h"
#include "search/open_counts.h"
#include "query/tokenizer.h"
#include "text/utf8.h"
#include "text/text.h"

namespace sorvik::search {

// Answers a search by asking the NAS server first, when there is one, and the local indexes
// otherwise. search_command checks and shortens the query, and an expired session ends the command
// while any other remote failure falls through to local_search. That waits for name stores still
// loading before it plans, then either reads the content page alone or lets merged_search combine
// name rows with content rows. Errors travel up as results, and timing lines are written only for
// a search that succeeded.
bool has_filter(const SearchArgs& a) {
  return (a.ext_filter && !a.ext_filter->empty()) || a.mtime_after || a.mtime_before || a.size_min || a.size_max ||
         a.only_dirs || (a.path_terms && !a.path_terms->empty());
}

std::string first_chars(std::string_view s, std::size_t n) {
  // A byte position that moves one whole code point per round, so the cut does not split a
  // character. A text shorter than n is returned whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

Result<std::vector<Hit>> local_search(db::Db& db, const SearchQuery& q) {
  // A load still in progress counts as a store, since its folders may not be listed yet; otherwise
  // the content list would be used alone.
  const bool name_stores = !names::name_index_folder_ids().empty() || NAMES_LOADING.load() != 0;
  // Planned once the start-up loads of name stores are over, so that the documents side
  // leaves out every folder a loaded store answers.
  if (name_stores) wait_for_name_loads();
  const QueryPlan plan = plan_query_now(db, q);
  // Content rows carry their own open counts: nothing to merge or look up.
  if (!name_stores) return documents_page(db, plan);
  return merged_search(db, plan);
}

Result<std::vector<Hit>> merged_search(db::Db& db, const QueryPlan& plan) {
  std::vector<Hit> store_hits = plan.request.sort == SortKey::RunsDesc ? runs_name_hits(db, plan) : name_rows(plan);
  std::vector<Hit> content_rows;
  if (plan.documents) {
    // The page is cut from the merged order, so the content rows have to start at the first one.
    // Applying the offset to this list alone would skip rows that belong on the page.
    auto content = documents_page(db, from_first_row(plan));
    if (!content) return fail(content.error());
    content_rows = std::move(*content);
  }
  std::vector<Hit> rows = query::merge_hits(std::move(content_rows), std::move(store_hits), plan.request);
  // Done after the merge, so counts are looked up only for the rows that are returned.
  fill_name_run_counts(db, rows);
  return rows;
}

Result<std::vector<Hit>> search_command(db::Db& db, RemoteSearch* remote, const SearchArgs& args) {
  const auto start = clock().steady_now();
  const std::string_view trimmed = text::trim_white_space(args.query);
  if (!has_filter(args)) {
    if (auto ok = query::validate_query(trimmed); !ok) return fail(ok.error());
  }
  const std::string cut = first_chars(trimmed, kMaxQueryChars);
  // Used only in the log line; it does not change how the search runs.
  const bool wildcard = cut.find_first_of("%?") != std::string::npos;
  const std::string log_query = first_chars(cut, kLogQueryChars);

  if (remote != nullptr) {
    // The server gets the request as received, not the trimmed and shortened query, which is used
    // for the local search and the logs.
    auto rows = remote_search_rows(*remote, args);
    if (rows) {
      std::fputs(fmt::format("[search/remote] q='{}' count={} took={}ms\n", log_query, rows->size(),
                             elapsed_ms(start))
                     .c_str(),
                 stderr);
      return rows;
    }
    if (rows.error().kind() == AppError::Kind::AuthExpired) return fail(rows.error());
    std::fputs(fmt::format("[search/remote] FAILED — fallback to local: {}\n", rows.error().text()).c_str(), stderr);
  }

  auto rows = local_search(db, query::prepare_search_query(args, cut));
  if (!rows) return fail(rows.error());
  const std::int64_t ms = elapsed_ms(start);
  std::fputs(fmt::format("[search] q='{}' wildcard={} count={} took={}ms\n", log_query, wildcard, rows->size(), ms)
                 .c_str(),
             stderr);
  append_app_log("perf", fmt::format("search_ms={} search_count={} search_qchars={}", ms, rows->size(),
                                     text::code_point_count(cut)));
  return rows;
}

}  // namespace sorvik::search
