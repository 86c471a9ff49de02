// The per-folder matcher cache and the parallel name count.
#include "search/name_count.h"

#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "search/literal_scan.h"
#include "names/registry.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

using query::NameFilter;

// Ranges split in halves only while each half keeps at least kMinScanPiece entries.
tbb::blocked_range<std::uint32_t> scan_range(std::uint32_t n) {
  // blocked_range divides a range only when its size exceeds the grain size, here 2 * 16384 - 1 =
  // 32767. So 32768 entries still split into two pieces of 16384, while 32767 stay whole.
  return tbb::blocked_range<std::uint32_t>(0, n, 2 * kMinScanPiece - 1);
}

// Counts the entries for which pred holds. With a literal scan, only the live entries whose
// folded name holds the literal are offered to pred (the others cannot pass).
template <class Pred>
std::uint64_t parallel_count(const NameStore& s, const LiteralScan* scan, const Pred& pred) {
  // A body call may carry on from the sum of an earlier range, so both branches add to acc instead
  // of starting from zero. pred runs on several threads at once and must only read shared state.
  return tbb::parallel_reduce(
      scan_range(s.count()), std::uint64_t{0},
      [&](const tbb::blocked_range<std::uint32_t>& r, std::uint64_t acc) {
        if (!scan) {
          for (std::uint32_t i = r.begin(); i != r.end(); ++i) acc += pred(i) ? 1 : 0;
          return acc;
        }
        std::vector<std::uint32_t> found;
        scan->find(s, r.begin(), r.end(), true, found);
        for (const std::uint32_t i : found) acc += pred(i) ? 1 : 0;
        return acc;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
}

// Without wildcards the text is framed by two stars, so the automaton accepts a path that holds it
// anywhere, and '%' or '?' in it stay plain characters. With wildcards the pattern must cover the
// whole path: "a?%" becomes Char a, Any, Star, with nothing added at the ends.
std::vector<PatternElement> literal_elements(std::string_view text, bool wildcards) {
  std::vector<PatternElement> out;
  if (!wildcards) out.push_back({PatternElement::Kind::Star, 0});
  for (std::size_t k = 0; k < text.size();) {
    const char32_t c = text::next_code_point(text, k);
    if (wildcards && c == U'%') {
      out.push_back({PatternElement::Kind::Star, 0});
    } else if (wildcards && c == U'?') {
      out.push_back({PatternElement::Kind::Any, 0});
    } else {
      out.push_back({PatternElement::Kind::Char, c});
    }
  }
  if (!wildcards) out.push_back({PatternElement::Kind::Star, 0});
  return out;
}

void collect_words(const std::vector<query::CompiledTerm>& terms, std::vector<std::string>& out) {
  for (const auto& t : terms) {
    if (t.on_full_path) out.push_back(t.pattern);
  }
}

}  // namespace

std::optional<DirMatchCache> build_dir_match_cache(const NameStore& s, const query::SearchQuery& q,
                                                   const NameFilter& filter,
                                                   const std::vector<std::string>& path_terms) {
  const auto literal = required_folded_literal(filter);
  const std::optional<LiteralScan> scan = literal ? std::optional<LiteralScan>(std::in_place, *literal) : std::nullopt;
  return build_dir_match_cache(s, q, filter, path_terms, scan ? &*scan : nullptr);
}

std::optional<DirMatchCache> build_dir_match_cache(const NameStore& s, const query::SearchQuery& q,
                                                   const NameFilter& filter,
                                                   const std::vector<std::string>& path_terms,
                                                   const LiteralScan* scan) {
  if (filter.kind == NameFilter::Kind::PathPattern) return std::nullopt;
  DirMatchCache c;
  if (filter.kind == NameFilter::Kind::Terms) {
    for (const auto& g : filter.groups) collect_words(g, c.words);
    collect_words(filter.negated, c.words);
  }
  const std::uint32_t n = s.count();
  if (c.words.empty()) {
    if (path_terms.empty()) return std::nullopt;
    // Without full-path words the cache serves the path terms alone, so it must pay for itself.
    // This pass can use a null cache because no filter term reads the full path here. With 80000
    // entries, 9999 qualifying ones give no cache and 10000 do.
    const std::uint64_t qualifying = parallel_count(s, scan, [&](std::uint32_t i) {
      return s.is_live(i) && entry_passes_filters(s, q, i) && query_matches_entry(s, filter, nullptr, i);
    });
    if (qualifying < n / 8) return std::nullopt;
  }
  if (path_terms.size() + c.words.size() > kMaxAutomata) return std::nullopt;
  // The order matters: terms_match_entry uses a path term's index as its automaton index, while
  // term_matches counts back from the end to find a word's automaton.
  for (const auto& t : path_terms) {
    auto a = build_automaton(literal_elements(t, false));
    if (!a) return std::nullopt;
    c.automata.push_back(std::move(*a));
  }
  for (const auto& w : c.words) {
    auto a = build_automaton(literal_elements(w, true));
    if (!a) return std::nullopt;
    c.automata.push_back(std::move(*a));
  }
  const std::size_t A = c.automata.size();
  // The state after the root text. Entries without a parent go on from it directly with their
  // name, with no '/' stepped in between.
  for (const auto& a : c.automata) c.root_states.push_back(run_automaton(a, a.initial, s.root));

  std::vector<std::uint32_t> folders;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (s.flags[i] & names::ENTRY_DIR) folders.push_back(i);
  }
  const std::size_t F = folders.size();
  constexpr std::uint32_t kInvalid = names::NO_ENTRY;
  std::vector<std::uint32_t> depth(F);
  // Depth is the number of folders above. The walk gives up at a parent that is not a folder or
  // when the chain grows too long, which also ends a loop of parents. Such folders get their
  // states from their full path further down.
  tbb::parallel_for(std::size_t{0}, F, [&](std::size_t k) {
    std::uint32_t d = 0;
    std::uint32_t e = s.parent[folders[k]];
    while (e != names::NO_ENTRY) {
      if (!(s.flags[e] & names::ENTRY_DIR) || d >= names::kMaxDepth - 2) {
        d = kInvalid;
        break;
      }
      ++d;
      e = s.parent[e];
    }
    depth[k] = d;
  });
  std::uint32_t L = 0;
  for (const auto d : depth) {
    if (d != kInvalid) L = std::max(L, d + 1);
  }
  // Counting sort into buckets 0..L-1 by depth, bucket L for invalid depths.
  std::vector<std::size_t> bucket_start(static_cast<std::size_t>(L) + 2, 0);
  // Counts go in one place higher so that the running sums become bucket starts. Depths 0, 1, 1
  // and one invalid give L = 2, counts 0, 1, 2, 1 and starts 0, 1, 3, 4, so chained_slots becomes
  // 3.
  for (const auto d : depth) ++bucket_start[(d == kInvalid ? L : d) + 1];
  for (std::size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
  std::vector<std::uint32_t> by_slot(F);
  {
    std::vector<std::size_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t k = 0; k < F; ++k) by_slot[fill[depth[k] == kInvalid ? L : depth[k]]++] = folders[k];
  }
  c.chained_slots = static_cast<std::uint32_t>(bucket_start[L]);
  c.dir_slot.assign(n, names::NO_ENTRY);
  for (std::size_t slot = 0; slot < F; ++slot) c.dir_slot[by_slot[slot]] = static_cast<std::uint32_t>(slot);
  c.states.assign(F * A, 0);
  // Levels run one after another, and each parallel_for returns before the next begins, so a
  // parent's states are complete when its children read them. Within a level a slot writes only
  // its own A states.
  for (std::uint32_t b = 0; b <= L; ++b) {
    tbb::parallel_for(bucket_start[b], bucket_start[b + 1], [&](std::size_t slot) {
      const std::uint32_t f = by_slot[slot];
      const std::uint32_t p = s.parent[f];
      for (std::size_t a = 0; a < A; ++a) {
        const TermAutomaton& au = c.automata[a];
        u128 st;
        if (b == L) {
          st = run_automaton(au, au.initial, full_path(s, f));
        } else if (p == names::NO_ENTRY) {
          st = run_automaton(au, c.root_states[a], entry_name(s, f));
        } else {
          // Goes on from the parent's state through the separator and then the folder's own name,
          // so the front of the path shared with its siblings is not run again.
          st = au.step(c.states[static_cast<std::size_t>(c.dir_slot[p]) * A + a], au.ascii[static_cast<unsigned char>('/')]);
          st = run_automaton(au, st, entry_name(s, f));
        }
        c.states[slot * A + a] = st;
      }
    });
  }
  return c;
}

std::uint64_t count_name_matches(const NameStore& s, const query::SearchQuery& q) {
  return count_store(s, plan_name_query(q));
}

std::uint64_t count_store(const NameStore& s, const QueryPlan& p) {
  const query::SearchQuery& q = p.request;
  const NameFilter& filter = p.names.filter;
  if (filter.kind == NameFilter::Kind::NoMatch) return 0;
  const auto& terms = p.names.path_terms;
  const auto& literal = p.names.literal;
  const std::optional<LiteralScan> scan = literal ? std::optional<LiteralScan>(std::in_place, *literal) : std::nullopt;
  const LiteralScan* sp = scan ? &*scan : nullptr;
  // Here finding the literal in a live entry is the whole test, so every hit counts and no cache
  // is built.
  if (sp && literal_decides(q, filter, terms)) {
    return parallel_count(s, sp, [](std::uint32_t) { return true; });
  }
  const auto cache = build_dir_match_cache(s, q, filter, terms, sp);
  const DirMatchCache* cp = cache ? &*cache : nullptr;
  return parallel_count(s, sp, [&](std::uint32_t i) { return entry_matches(s, q, filter, terms, cp, i); });
}

std::uint64_t count_all_name_matches(const query::SearchQuery& q) {
  wait_for_name_loads();
  return count_names(plan_name_query(q));
}

std::uint64_t count_names(const QueryPlan& p) {
  wait_for_name_loads();
  std::uint64_t total = 0;
  for (const auto& idx : planned_name_indexes(p)) {
    // The temporary from read_store lasts until the end of this statement, so the store stays held
    // for the whole count and is let go before the next one is taken.
    total += count_store(*idx->read_store(), p);
  }
  return total;
}

}  // namespace sorvik::search
