// Planning a search once: the match, the filters, the order and the bound of a request.
#include "search/query_plan.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/missing_folders.h"
#include "core/process.h"
#include "names/registry.h"
#include "search/filters.h"
#include "search/fts_query.h"
#include "search/literal_scan.h"
#include "search/name_conditions.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::search {
namespace {

// An empty string passes too, since nothing other than a percent sign is found in it, so empty,
// "%" and "%%" all count as asking for everything.
bool only_percent(std::string_view s) { return s.find_first_not_of('%') == std::string_view::npos; }

// Tokens split at white space only (control characters stay inside tokens here).
std::vector<std::string_view> white_space_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    // next_code_point moves i past the character it reads, so the offset before it is kept as the
    // token's end. In "a b" the space is read at 1, "a" is cut as [0, 1) and the next token starts
    // at 2. The views point into s, which must outlive them.
    const std::size_t at = i;
    if (text::is_white_space(text::next_code_point(s, i))) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

// The folders whose documents rows a search leaves out: those a loaded name store answers, then
// those away now, then those a drive's store still answers for (but the folder the search asks
// for alone), each once.
std::vector<std::int64_t> left_out_folders(const PlanMoment& at, std::optional<std::int64_t> requested) {
  std::vector<std::int64_t> out = at.name_index_folders;
  const auto add = [&](std::int64_t id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const std::int64_t id : at.missing_folders) add(id);
  for (const std::int64_t id : at.answered_by_drives) {
    // An empty optional equals no id, so without a requested folder all of these are left out.
    if (id != requested) add(id);
  }
  return out;
}

}  // namespace

void wait_for_name_loads() {
  if (NAMES_LOADING.load() == 0 || NAMES_WAIT_EXPIRED.load()) return;
  const auto start = clock().steady_now();
  // The flag is read again on each round, so one waiter running out of time releases the others as
  // well.
  while (NAMES_LOADING.load() != 0 && !NAMES_WAIT_EXPIRED.load()) {
    if (clock().steady_now() - start > std::chrono::seconds(10)) {
      NAMES_WAIT_EXPIRED.store(true);
      return;
    }
    clock().sleep_for(std::chrono::milliseconds(20));
  }
}

PlanMoment current_moment(const db::Db& db) {
  return PlanMoment{!db.names_pending(), names::name_index_folder_ids(), now_unix(), missing_folder_ids(),
                    names::folders_answered_by_drives()};
}

NamePlan plan_names(const SearchQuery& q) {
  NamePlan out;
  out.filter = query::compile_name_filter(q);
  out.path_terms = fold_terms(q.path_terms);
  out.literal = required_folded_literal(out.filter);
  return out;
}

NgramPresent ngram_probe(db::Db& db) {
  struct Probe {
    db::Db* db;
    std::optional<db::ConnectionLock> reader;
  };
  // Copies of the returned function share this state, so they use one reader, held until the last
  // copy is gone. The database must outlive them all.
  auto probe = std::make_shared<Probe>(Probe{&db, std::nullopt});
  return [probe](std::string_view ngram) {
    if (!probe->reader) probe->reader.emplace(probe->db->read_connection());
    auto st = (*probe->reader)->cached("SELECT 1 FROM doc_fts WHERE doc_fts MATCH ?1 LIMIT 1");
    if (!st) return true;
    st->bind(1, "{title_ng}: " + fts_quote(ngram));
    auto row = st->step();
    // A failed step answers yes, which keeps the n-gram in the MATCH text; only a step that ends
    // without a row answers no.
    return !row || *row;
  };
}

QueryPlan plan_query(const SearchQuery& q, const PlanMoment& at, const NgramPresent& present) {
  QueryPlan p;
  p.request = q;
  p.whole_listing = only_percent(text::trim_white_space(q.query));
  p.form = p.whole_listing || needs_name_match(q) ? PlanForm::Listing : PlanForm::FullText;
  if (p.form == PlanForm::Listing) {
    p.name_terms = name_terms_sql(q);
    p.count_name_terms = name_terms_sql(q, ConditionUse::Count);
    p.like = like_pattern(q.query);
  } else {
    p.match = fts_match_query(q.query, q.mode == SearchMode::Body, present);
  }
  p.names = plan_names(q);

  p.missing_folders = at.missing_folders;
  // Both filter spellings take the same list, so the page and its count leave out the same
  // folders.
  const auto left_out = left_out_folders(at, q.folder_id);
  p.filters = documents_filter_sql(q, left_out);
  p.count_filters = documents_filter_sql(q, left_out, ConditionUse::Count);
  const auto& stored = at.name_index_folders;
  // Only a folder with its own loaded store turns the documents side off. One answered through a
  // drive keeps it on, because left_out_folders spares the requested folder there.
  p.documents = !(q.folder_id && std::find(stored.begin(), stored.end(), *q.folder_id) != stored.end());
  p.cacheable = fixed_statement_text(q, p.form == PlanForm::Listing ? std::string_view(p.name_terms) : "", p.filters);

  p.explicit_order = order_by_clause(q.sort, at.names_done);
  if (p.explicit_order) {
    p.order = *p.explicit_order;
  } else {
    p.order = p.form == PlanForm::Listing ? default_listing_order(q) : relevance_order(at.now);
  }
  p.opened_first = p.form == PlanForm::Listing && q.sort == SortKey::RunsDesc;

  p.limit = clamp_to_i64(q.limit);
  p.offset = clamp_to_i64(q.offset);
  return p;
}

QueryPlan plan_query_now(db::Db& db, const SearchQuery& q) {
  const PlanMoment at = current_moment(db);
  // The probe's reader is given back when the plan is made.
  return plan_query(q, at, ngram_probe(db));
}

QueryPlan plan_name_query(const SearchQuery& q) {
  // No probe is passed, so no database is touched. The missing folders are still needed, as
  // planned_name_indexes skips their stores by this list.
  return plan_query(q, PlanMoment{true, {}, now_unix(), missing_folder_ids(), {}});
}

std::vector<names::NameIndexRef> planned_name_indexes(const QueryPlan& p) {
  std::vector<names::NameIndexRef> out;
  for (auto& idx : names::name_indexes()) {
    if (p.request.folder_id && idx->folder_id != *p.request.folder_id) continue;
    if (std::find(p.missing_folders.begin(), p.missing_folders.end(), idx->folder_id) != p.missing_folders.end())
      continue;
    out.push_back(std::move(idx));
  }
  return out;
}

QueryPlan from_first_row(QueryPlan plan) {
  // The page end must be taken before the offset is cleared: limit 20 at offset 40 becomes limit
  // 60 at offset 0. The request's numbers and the plan's clamped ones change together because
  // different readers use each pair.
  plan.request.limit = query::page_end(plan.request);
  plan.request.offset = 0;
  plan.limit = clamp_to_i64(plan.request.limit);
  plan.offset = 0;
  return plan;
}

std::optional<std::string> order_by_clause(SortKey sort, bool names_done) {
  switch (sort) {
    case SortKey::Name:
      // While names may be NULL, the name is worked out from the path so that unfilled rows still
      // sort in place. The id breaks ties, and it turns round with the direction, making one order
      // the exact reverse of the other.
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

std::string relevance_order(std::int64_t now) {
  // Lower sorts first, as bm25 gives better matches smaller values. Age adds about 0.1 per 365
  // days and stops near 1.0 at ten such years; a future mtime adds nothing. Opens subtract half of
  // ln(1 + count), capped at 1.0, which is reached from 7 opens on. SQLite has no ln1p of its own,
  // so the connection must provide it.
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
  // Tokens outside negations are counted. For % -"a b" % the tokens are %, -"a, b" and %: the
  // middle two form one skipped phrase, two are counted, both "%", so the order is newest first.
  bool all_percent = true;
  for (std::string_view tok : white_space_tokens(q.query)) {
    if (in_negated_phrase) {
      if (tok.ends_with('"')) in_negated_phrase = false;
      continue;
    }
    const std::size_t chars = text::code_point_count(tok);
    if (chars != 1 && tok.starts_with("-\"")) {
      // A token of just -" ends with its own opening quote, so it takes more than two characters
      // to close the phrase in the same token. A phrase never closed swallows the rest of the
      // query.
      in_negated_phrase = !(chars > 2 && tok.ends_with('"'));
      continue;
    }
    if (chars != 1 && tok.starts_with('-')) continue;
    ++counted;
    all_percent = all_percent && only_percent(tok);
  }
  // With negated tokens alone nothing is counted, and the listing goes by path.
  return counted > 0 && all_percent ? "d.mtime DESC" : "d.path ASC";
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

bool fixed_statement_text(const SearchQuery& q, std::string_view terms, std::string_view filters) {
  if ((q.mtime_after && *q.mtime_after > 0) || q.mtime_before || q.size_min || q.size_max) return false;
  // A single quote means the filters carry a string literal, whose text may differ from one
  // request to the next.
  if (filters.find('\'') != std::string_view::npos) return false;
  return terms.empty() || terms == "AND (0)" || q.mode == SearchMode::Title;
}

std::vector<std::string> fold_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    auto f = text::fold_text(t);
    // The check follows the folding because a non-empty term may fold to nothing. The result can
    // therefore be shorter than the input, and positions in the two need not agree.
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace sorvik::search
