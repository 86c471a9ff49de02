// The opened-first name list and the open counts of merged name rows.
#include "search/open_counts.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/documents.h"
#include "search/name_count.h"
#include "search/name_matcher.h"
#include "search/name_search.h"
#include "names/registry.h"
#include "query/name_filter.h"

namespace sorvik::search {
namespace {

using RunPairs = std::vector<std::pair<std::string, std::int64_t>>;

RunPairs load_open_counts(db::Db& db) {
  auto conn = db.read_connection();
  auto stmt = conn->cached(db::RUN_COUNTS_SQL);
  if (!stmt) return {};
  return db::load_run_counts(*stmt);
}

Hit hit_of(std::int64_t folder_id, search::NameHit h, std::int64_t run_count) {
  Hit hit;
  hit.id = search::name_hit_id(folder_id, h.entry);
  hit.path = std::move(h.path);
  hit.ext = std::move(h.ext);
  hit.mtime = h.mtime;
  hit.ctime = h.ctime;
  hit.size = static_cast<std::int64_t>(h.size);
  hit.is_dir = h.is_dir;
  hit.run_count = run_count;
  return hit;
}

// The opened entries of one store that answer the request, in the order their counts came.
std::vector<Hit> opened_rows_of(const names::NameIndex& idx, const names::NameStore& store, const RunPairs& pairs,
                                const QueryPlan& p) {
  const SearchQuery& q = p.request;
  const NameFilter& filter = p.names.filter;
  if (filter.kind == NameFilter::Kind::NoMatch) return {};
  const auto& path_terms = p.names.path_terms;
  // Entry -> (index of its row in noted, whether the noted count came from the exact path).
  std::vector<std::pair<std::uint32_t, std::int64_t>> noted;
  std::unordered_map<std::uint32_t, std::pair<std::size_t, bool>> seen;
  for (const auto& [path, count] : pairs) {
    const auto entry = names::find_path(store, path, false);
    if (!entry) continue;
    auto it = seen.find(*entry);
    if (it == seen.end()) {
      seen.emplace(*entry, std::make_pair(noted.size(), false));
      noted.emplace_back(*entry, count);
      continue;
    }
    // Two stored paths composed differently reached the same entry: keep the entry once, with
    // the count of the path that names it exactly when there is one.
    if (!it->second.second && names::full_path(store, *entry) == path) {
      noted[it->second.first].second = count;
      it->second.second = true;
    }
  }
  std::vector<Hit> rows;
  for (const auto& [entry, count] : noted) {
    if (!store.is_live(entry) || !search::entry_passes_filters(store, q, entry) ||
        !search::query_matches_entry(store, filter, nullptr, entry) ||
        !search::terms_match_entry(store, path_terms, nullptr, entry)) {
      continue;
    }
    rows.push_back(hit_of(idx.folder_id, search::make_name_hit(store, entry, 0.0), count));
  }
  return rows;
}

}  // namespace

std::vector<Hit> runs_name_hits(db::Db& db, const QueryPlan& p) {
  const SearchQuery& q = p.request;
  const RunPairs pairs = load_open_counts(db);
  const std::uint64_t target = query::page_end(q);
  std::vector<Hit> rows;
  if (!pairs.empty()) {
    for (const auto& idx : planned_name_indexes(p)) {
      for (auto& h : opened_rows_of(*idx, *idx->read_store(), pairs, p)) rows.push_back(std::move(h));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Hit& a, const Hit& b) {
    if (a.run_count != b.run_count) return a.run_count > b.run_count;
    return a.mtime > b.mtime;
  });
  std::unordered_set<std::string> listed;
  for (const auto& h : rows) listed.insert(h.path);
  // The name stores read the order from the request.
  QueryPlan relevance = p;
  relevance.request.sort = SortKey::Relevance;
  for (auto& h : name_rows(relevance)) {
    if (!listed.contains(h.path)) rows.push_back(std::move(h));
  }
  if (rows.size() > target) rows.resize(target);
  return rows;
}

void fill_name_run_counts(db::Db& db, std::vector<Hit>& hits) {
  auto conn = db.read_connection();
  auto stmt = conn->cached("SELECT count FROM run_history WHERE path = ?1");
  if (!stmt) return;
  for (auto& h : hits) {
    if (h.id >= 0) continue;
    stmt->reset();
    stmt->bind(1, std::string_view(h.path));
    auto row = stmt->step();
    h.run_count = row && *row ? stmt->column_int(0) : 0;
  }
}

}  // namespace sorvik::search
