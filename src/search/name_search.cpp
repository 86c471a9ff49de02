// Name search over the loaded stores: scan, score, keep the best, sort, build rows.
#include "search/name_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/clock.h"
#include "search/name_count.h"
#include "search/literal_scan.h"
#include "names/registry.h"
#include "query/merge.h"
#include "query/name_filter.h"
#include "query/tokenizer.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

// A store keeps no open counts: "runs_desc", like any order it does not name, ranks by relevance.
SortKey store_sort_key(SortKey k) { return k == SortKey::RunsDesc ? SortKey::Relevance : k; }

template <class T>
int cmp(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

struct CandidateOrder {
  const NameStore* s;
  SortKey key;

  int operator()(const Candidate& a, const Candidate& b) const {
    const std::uint32_t x = a.entry, y = b.entry;
    int c = 0;
    switch (key) {
      case SortKey::Name: c = text::ascii_icompare(s->raw_name(x), s->raw_name(y)); break;
      case SortKey::NameDesc: c = -text::ascii_icompare(s->raw_name(x), s->raw_name(y)); break;
      case SortKey::MtimeDesc: c = -cmp(s->mtime[x], s->mtime[y]); break;
      case SortKey::MtimeAsc: c = cmp(s->mtime[x], s->mtime[y]); break;
      case SortKey::CtimeDesc: c = -cmp(s->ctime[x], s->ctime[y]); break;
      case SortKey::CtimeAsc: c = cmp(s->ctime[x], s->ctime[y]); break;
      case SortKey::SizeAsc: c = cmp(s->size[x], s->size[y]); break;
      case SortKey::SizeDesc: c = -cmp(s->size[x], s->size[y]); break;
      case SortKey::PathAsc: c = cmp(s->path_order[x], s->path_order[y]); break;
      case SortKey::PathDesc: c = -cmp(s->path_order[x], s->path_order[y]); break;
      case SortKey::Relevance:
      case SortKey::RunsDesc:  // never reaches a store: store_sort_key maps it to relevance
        if (a.score > b.score) c = -1;
        else if (a.score < b.score) c = 1;
        break;
    }
    if (c != 0) return c;
    if (key != SortKey::PathAsc && key != SortKey::PathDesc) {
      c = cmp(s->path_order[x], s->path_order[y]);
      if (c != 0) return c;
    }
    return cmp(x, y);
  }
  bool operator()(const Candidate& a, const Candidate& b, int) const { return (*this)(a, b) < 0; }
};

// Keeps the k first candidates in candidate order (unsorted).
void keep_best(std::vector<Candidate>& list, std::size_t k, const CandidateOrder& order) {
  if (list.size() <= k) return;
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k), list.end(),
                   [&](const Candidate& a, const Candidate& b) { return order(a, b) < 0; });
  list.resize(k);
}

// The lowest score in a non-empty list.
float worst_score(const std::vector<Candidate>& list) {
  float least = list.front().score;
  for (const Candidate& c : list) least = std::min(least, c.score);
  return least;
}

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

double term_score(std::string_view hay, std::string_view t) {
  const std::size_t h = hay.size(), n = t.size();
  if (h == n && same_bytes(hay.data(), t.data(), n)) return 4.0;
  if (h >= n && same_bytes(hay.data(), t.data(), n)) return 3.0;
  if (n == 0 || h < n) return 1.0;
  // Occurrences from left to right, each search resuming after the previous one's end.
  std::size_t p = 0;
  while (p + n <= h) {
    if (hay[p] != t[0] || !same_bytes(hay.data() + p + 1, t.data() + 1, n - 1)) {
      ++p;
      continue;
    }
    if (p > 0 && !is_word_byte(hay[p - 1])) return 2.0;
    p += n;
  }
  return 1.0;
}

// The scoring terms of one search prepared once: whether each is compared with the whole name,
// and the length bound of every short folded name.
struct ScoreTerms {
  explicit ScoreTerms(const std::vector<std::string>& query_terms) : terms(query_terms) {
    for (const auto& t : query_terms) {
      dotted.push_back(t.find('.') != std::string::npos);
      any_dotted = any_dotted || dotted.back();
    }
    for (std::size_t len = 0; len < short_bounds.size(); ++len) short_bounds[len] = compute_length_bound(len);
  }

  // The terms' best sum for a folded name of this length plus the length penalty: each term
  // counts 4 when it could equal the name and 3 otherwise. Summed in the order score_entry
  // sums, so rounding cannot put it below the sum of any name of this length.
  double term_sum_bound(std::size_t len) const {
    double sum = 0.0;
    for (std::size_t k = 0; k < terms.size(); ++k) sum += (dotted[k] || terms[k].size() == len) ? 4.0 : 3.0;
    return sum + static_cast<double>(len) * -0.01;
  }
  // score_bound without the age penalty. The penalty is never positive and rounding is
  // monotone, so this is no lower than score_bound and it reads nothing but the length.
  float length_bound(std::size_t len) const {
    return len < short_bounds.size() ? short_bounds[len] : compute_length_bound(len);
  }

  const std::vector<std::string>& terms;
  std::vector<bool> dotted;
  bool any_dotted = false;

 private:
  float compute_length_bound(std::size_t len) const { return static_cast<float>(term_sum_bound(len)); }
  std::array<float, 256> short_bounds{};
};

// A score no lower than score_entry's, from the folded name's length and mtime alone: each
// term counts 4 when it could equal the name and 3 otherwise. It is summed in the same order
// as the score itself, so rounding cannot put it below the score.
float score_bound(const NameStore& s, std::uint32_t entry, const ScoreTerms& st, std::int64_t now) {
  const double sum = st.term_sum_bound(s.fold_len[entry]);
  const std::int64_t age = std::max<std::int64_t>(now - static_cast<std::int64_t>(s.mtime[entry]), 0);
  return static_cast<float>(std::min(static_cast<double>(age) / 31536000.0, 10.0) * -0.05 + sum);
}

float score_entry(const NameStore& s, std::uint32_t entry, const ScoreTerms& st, std::int64_t now) {
  const std::string_view f = s.folded_name(entry);
  std::string g;
  if (st.any_dotted) g = folded_full_name(s, entry);
  double sum = 0.0;
  for (std::size_t k = 0; k < st.terms.size(); ++k) sum += term_score(st.dotted[k] ? std::string_view(g) : f, st.terms[k]);
  sum += static_cast<double>(f.size()) * -0.01;
  const std::int64_t age = std::max<std::int64_t>(now - static_cast<std::int64_t>(s.mtime[entry]), 0);
  return static_cast<float>(std::min(static_cast<double>(age) / 31536000.0, 10.0) * -0.05 + sum);
}

// The lowest score the page's last row can have, shared by every piece of one search. Any
// piece holding k matches of its own proves that the k-th best score over the whole store is
// at least its own k-th best: those k entries are distinct matches, so at most k - 1 entries
// rank ahead of the worst of them. A match scoring strictly below this floor therefore has k
// better-scored matches ahead of it and cannot be on the page; a match scoring equal to it may
// still enter on the tie order, so only strictly lower scores are skipped.
class ScoreFloor {
 public:
  float get() const { return floor_.load(std::memory_order_relaxed); }
  // Raises the floor to score when that is higher; never lowers it.
  void raise(float score) {
    float seen = floor_.load(std::memory_order_relaxed);
    while (score > seen && !floor_.compare_exchange_weak(seen, score, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<float> floor_{-std::numeric_limits<float>::infinity()};
};

}  // namespace

std::int64_t name_hit_id(std::int64_t folder_id, std::uint32_t entry) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(folder_id) << 32) | (static_cast<std::uint64_t>(entry) + 1);
  return static_cast<std::int64_t>(std::uint64_t{0} - bits);
}

std::vector<std::string> score_terms(std::string_view query) {
  const auto groups = query::parse_term_groups(query);
  std::vector<std::string> out;
  if (groups.groups.empty()) return out;
  for (const auto& t : groups.groups.front()) {
    if (t.text.find('%') != std::string::npos || t.text.find('?') != std::string::npos) continue;
    if (query::parse_ext_token(t.text)) continue;
    auto folded = text::fold_text(t.text);
    if (!folded.empty()) out.push_back(std::move(folded));
  }
  return out;
}

float name_score(const NameStore& s, std::uint32_t entry, const std::vector<std::string>& terms, std::int64_t now) {
  return score_entry(s, entry, ScoreTerms(terms), now);
}

bool is_relevance_sort(SortKey sort) { return store_sort_key(sort) == SortKey::Relevance; }

int compare_candidates(const NameStore& s, SortKey sort, const Candidate& a, const Candidate& b) {
  return CandidateOrder{&s, store_sort_key(sort)}(a, b);
}

NameHit make_name_hit(const NameStore& s, std::uint32_t entry, double score) {
  NameHit h;
  h.path = full_path(s, entry);
  h.ext = text::ascii_lowered(entry_ext(s, entry));
  h.size = s.size[entry];
  h.mtime = s.mtime[entry];
  h.ctime = s.ctime[entry];
  h.score = score;
  h.entry = entry;
  h.is_dir = s.is_dir(entry);
  return h;
}

std::vector<NameHit> search_name_index(const NameStore& s, const query::SearchQuery& q) {
  return store_rows(s, plan_name_query(q));
}

std::vector<NameHit> store_rows(const NameStore& s, const QueryPlan& p) {
  const query::SearchQuery& q = p.request;
  const query::NameFilter& filter = p.names.filter;
  if (filter.kind == query::NameFilter::Kind::NoMatch) return {};
  const auto& path_terms = p.names.path_terms;
  const auto& literal = p.names.literal;
  const std::optional<LiteralScan> scan = literal ? std::optional<LiteralScan>(std::in_place, *literal) : std::nullopt;
  const LiteralScan* sp = scan ? &*scan : nullptr;
  const bool decided = sp && literal_decides(q, filter, path_terms);
  const auto cache = decided ? std::nullopt : build_dir_match_cache(s, q, filter, path_terms, sp);
  const DirMatchCache* cp = cache ? &*cache : nullptr;
  const std::uint64_t k64 = query::page_end(q);
  const CandidateOrder order{&s, store_sort_key(q.sort)};
  const bool relevance = order.key == SortKey::Relevance;
  const auto terms = relevance ? score_terms(q.query) : std::vector<std::string>{};
  const ScoreTerms scoring(terms);
  const std::int64_t now = std::max<std::int64_t>(now_unix(), 0);
  // No list can hold more candidates than the store has entries.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(k64, s.count()));
  const std::size_t cap = std::max<std::size_t>(k > std::numeric_limits<std::size_t>::max() / 2 ? k : 2 * k, 4096);

  ScoreFloor floor;  // only ever raised from pieces holding k candidates

  using List = std::vector<Candidate>;
  List found = tbb::parallel_reduce(
      tbb::blocked_range<std::uint32_t>(0, s.count(), 2 * kMinScanPiece - 1), List{},
      [&](const tbb::blocked_range<std::uint32_t>& r, List acc) {
        // Once the list has been cut to k, its worst candidate bounds what can still enter.
        std::optional<Candidate> bound;
        const auto take = [&](std::uint32_t i) {
          if (k == 0 || (!decided && !entry_matches(s, q, filter, path_terms, cp, i))) return;
          // A match whose best possible score is below the list's worst, or below the
          // floor any piece has proved, cannot enter.
          if (relevance) {
            const float least = bound ? std::max(bound->score, floor.get()) : floor.get();
            if (scoring.length_bound(s.fold_len[i]) < least) return;  // the age is not read
            if (score_bound(s, i, scoring, now) < least) return;
          }
          const Candidate c{relevance ? score_entry(s, i, scoring, now) : 0.0f, i};
          if (bound && order(c, *bound) >= 0) return;
          if (relevance && c.score < floor.get()) return;
          acc.push_back(c);
          // The first cut comes at 2k already, so that a bound exists early; the list is cut
          // again whenever it reaches cap.
          if (acc.size() < cap && (bound || acc.size() < 2 * k)) return;
          keep_best(acc, k, order);
          bound = *std::max_element(acc.begin(), acc.end(),
                                    [&](const Candidate& a, const Candidate& b) { return order(a, b) < 0; });
          // The list now holds exactly k distinct matches: its worst score bounds the page's.
          if (relevance) floor.raise(bound->score);
        };
        if (sp) {
          // Only entries whose folded name holds the filter's required literal can match.
          std::vector<std::uint32_t> hits;
          sp->find(s, r.begin(), r.end(), true, hits);
          for (const std::uint32_t i : hits) take(i);
        } else {
          for (std::uint32_t i = r.begin(); i != r.end(); ++i) take(i);
        }
        keep_best(acc, k, order);
        if (relevance && k != 0 && acc.size() == k) floor.raise(worst_score(acc));
        return acc;
      },
      [&](List a, List b) {
        a.insert(a.end(), b.begin(), b.end());
        keep_best(a, k, order);
        return a;
      });
  keep_best(found, k, order);
  std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) { return order(a, b) < 0; });
  std::vector<NameHit> out;
  if (q.offset >= found.size()) return out;
  const auto first = static_cast<std::size_t>(q.offset);
  out.resize(found.size() - first);
  // Rows are built in parallel: a full path walks every ancestor of the entry.
  tbb::parallel_for(std::size_t{0}, out.size(), [&](std::size_t r) {
    out[r] = make_name_hit(s, found[first + r].entry, static_cast<double>(found[first + r].score));
  });
  return out;
}

std::vector<query::Hit> search_names(const query::SearchQuery& q) {
  wait_for_name_loads();
  return name_rows(plan_name_query(q));
}

std::vector<query::Hit> name_rows(const QueryPlan& p) {
  wait_for_name_loads();
  const QueryPlan whole = from_first_row(p);
  const query::SearchQuery& q2 = whole.request;
  std::vector<query::Hit> result;
  for (const auto& idx : planned_name_indexes(whole)) {
    std::vector<query::Hit> hits;
    {
      const auto store = idx->read_store();
      for (auto& h : store_rows(*store, whole)) {
        query::Hit hit;
        hit.id = name_hit_id(idx->folder_id, h.entry);
        hit.path = std::move(h.path);
        hit.ext = std::move(h.ext);
        hit.score = h.score;
        hit.mtime = h.mtime;
        hit.ctime = h.ctime;
        hit.size = static_cast<std::int64_t>(h.size);
        hit.is_dir = h.is_dir;
        hits.push_back(std::move(hit));
      }
    }
    result = query::merge_hits(std::move(result), std::move(hits), q2);
  }
  return result;
}

}  // namespace sorvik::search
