// Finishing passes of a scanned name store, spread over the global work-stealing pool.
#include "names/finish.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <cstring>

#include "text/text.h"

namespace sorvik::names {
namespace {

constexpr std::uint32_t kFoldChunk = 65536;

// What pass one of the folding leaves for a chunk: its folded bytes' total, the bytes of the
// names whose folding is more than ASCII lowering (rare; the rest are redone in pass two), the
// folded lengths too wide for their column, and whether every name was valid UTF-8.
struct FoldChunk {
  std::uint64_t bytes = 0;
  std::string other;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> wide;
  bool valid = true;
};

// Pass one: the kind and length of every folded name of [begin, end). A name that folds to
// itself points into the names text; the others get offsets within the chunk.
void fold_chunk(NameStore& s, std::uint32_t begin, std::uint32_t end, bool check_utf8, FoldChunk& out) {
  thread_local std::string folded;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::string_view name = s.raw_name(i);
    if (check_utf8 && valid_utf8_prefix(name) != name.size()) {
      out.valid = false;
      return;
    }
    const std::size_t src_len = fold_source_len(name, s.flags[i] & ENTRY_DIR);
    const FoldKind kind = fold_name_source(name.substr(0, src_len), folded);
    s.flags[i] = static_cast<std::uint8_t>((s.flags[i] & ~kFoldBits) | fold_flag_bits(kind));
    std::uint16_t len = static_cast<std::uint16_t>(src_len);
    if (kind == FoldKind::Same) {
      s.fold_off[i] = s.name_off[i];
    } else {
      len = static_cast<std::uint16_t>(folded.size());
      s.fold_off[i] = static_cast<std::uint32_t>(out.bytes);
      out.bytes += len;
      if (kind == FoldKind::Other) out.other += folded;
    }
    if (!s.fold_len.set_if_narrow(i, len)) out.wide.emplace_back(i, len);
  }
}

// Pass two: the folded bytes of [begin, end) written at the chunk's place in the folded text.
void place_chunk(NameStore& s, std::uint32_t begin, std::uint32_t end, std::uint64_t base, const FoldChunk& chunk) {
  char* out = s.folded.data() + base;
  const char* other = chunk.other.data();
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::uint8_t f = s.flags[i];
    if (f & ENTRY_FOLD_SAME) continue;
    const std::size_t len = s.fold_len[i];
    char* to = out + s.fold_off[i];
    if (f & ENTRY_FOLD_LOWER) {
      const char* from = s.names.data() + s.name_off[i];
      for (std::size_t k = 0; k < len; ++k) to[k] = text::ascii_lower(from[k]);
    } else {
      std::memcpy(to, other, len);
      other += len;
    }
    s.fold_off[i] = static_cast<std::uint32_t>(base + s.fold_off[i]);
  }
}

}  // namespace

void build_folded_names(NameStore& s) { (void)build_folded_names_checked(s, false); }

bool build_folded_names_checked(NameStore& s, bool check_utf8) {
  const std::uint32_t n = s.count();
  const std::size_t chunks = (static_cast<std::size_t>(n) + kFoldChunk - 1) / kFoldChunk;
  const auto chunk_range = [n](std::size_t c) {
    return std::pair{static_cast<std::uint32_t>(c * kFoldChunk),
                     static_cast<std::uint32_t>(std::min<std::size_t>(n, (c + 1) * kFoldChunk))};
  };
  std::vector<FoldChunk> results(chunks);
  s.fold_off.resize(n);
  s.fold_len.clear();
  s.fold_len.resize(n);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const auto [begin, end] = chunk_range(c);
    fold_chunk(s, begin, end, check_utf8, results[c]);
  });
  for (const auto& r : results) {
    if (!r.valid) return false;
  }
  // Each chunk's bytes start where the previous chunk's end.
  std::vector<std::uint64_t> bases(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    bases[c + 1] = bases[c] + results[c].bytes;
    for (const auto& [i, len] : results[c].wide) s.fold_len.add_wide(i, len);
  }
  ByteText folded;
  folded.resize(bases[chunks]);
  s.folded = std::move(folded);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const auto [begin, end] = chunk_range(c);
    place_chunk(s, begin, end, bases[c], results[c]);
  });
  return true;
}

void build_tree_links(NameStore& s) {
  const std::uint32_t n = s.count();
  Column<std::uint32_t> first_child(static_cast<std::size_t>(n) + 1, NO_ENTRY);
  Column<std::uint32_t> next_sibling(n, NO_ENTRY);
  // Siblings in descending name order, each pushed in front of its list: the lists come out
  // ascending. Sorting by parent first compares names only among siblings, and each name's
  // valid text is taken once instead of at every comparison.
  struct Key {
    std::uint32_t parent;
    std::uint32_t entry;
    std::string_view name;
  };
  std::vector<Key> order(n);
  tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t i) { order[i] = {s.parent[i], i, entry_name(s, i)}; });
  tbb::parallel_sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.name > b.name;
  });
  for (const Key& k : order) {
    const std::uint32_t e = k.entry;
    const std::size_t slot = s.parent[e] == NO_ENTRY ? n : s.parent[e];
    next_sibling[e] = first_child[slot];
    first_child[slot] = e;
  }
  std::vector<Key>().swap(order);
  Column<std::uint32_t> path_order(n, 0);
  std::uint32_t counter = 0;
  std::vector<std::uint32_t> stack{first_child[n]};
  while (true) {
    while (!stack.empty() && stack.back() == NO_ENTRY) stack.pop_back();
    if (stack.empty()) break;
    const std::uint32_t e = stack.back();
    stack.back() = next_sibling[e];
    path_order[e] = counter++;
    stack.push_back(first_child[e]);
  }
  s.first_child = std::move(first_child);
  s.next_sibling = std::move(next_sibling);
  s.path_order = std::move(path_order);
}

void apply_excludes(NameStore& s, const ExcludedFn& is_excluded) {
  const std::uint32_t n = s.count();
  std::vector<std::uint8_t> state(n, 0);  // 0 unknown, 1 kept, 2 excluded
  std::vector<std::uint32_t> chain;
  for (std::uint32_t i = 0; i < n; ++i) {
    chain.clear();
    std::uint32_t e = i;
    while (e != NO_ENTRY && state[e] == 0 && chain.size() < kMaxDepth) {
      chain.push_back(e);
      e = s.parent[e];
    }
    std::uint8_t running = (e == NO_ENTRY || chain.size() >= kMaxDepth) ? 1 : state[e];
    for (std::size_t k = chain.size(); k-- > 0;) {
      const std::uint32_t c = chain[k];
      if (running != 2 && is_excluded(full_path(s, c))) running = 2;
      state[c] = running;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (state[i] == 2) s.flags[i] &= static_cast<std::uint8_t>(~ENTRY_LISTED);
  }
}

}  // namespace sorvik::names
