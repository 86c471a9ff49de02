// Finishing passes of a scanned name store, spread over the global work-stealing pool.
#include "names/finish.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <cstring>

#include "text/text.h"

namespace sorvik::names {
namespace {

constexpr std::uint32_t kFoldChunk = 65536;

struct FoldRecord {
  std::uint32_t off;
  std::uint16_t len;
  FoldKind kind;
};

struct FoldChunk {
  std::string bytes;
  std::vector<FoldRecord> records;
  bool valid = true;  // every name is valid UTF-8 (asked for by the loader)
};

void fold_chunk(const NameStore& s, std::uint32_t begin, std::uint32_t end, bool check_utf8, FoldChunk& out) {
  out.records.reserve(end - begin);
  std::string folded;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::string_view name = s.raw_name(i);
    if (check_utf8 && valid_utf8_prefix(name) != name.size()) {
      out.valid = false;
      return;
    }
    const std::size_t src_len = fold_source_len(name, s.flags[i] & ENTRY_DIR);
    const FoldKind kind = fold_name_source(name.substr(0, src_len), folded);
    if (kind == FoldKind::Same) {
      out.records.push_back({s.name_off[i], static_cast<std::uint16_t>(src_len), kind});
      continue;
    }
    out.records.push_back({static_cast<std::uint32_t>(out.bytes.size()), static_cast<std::uint16_t>(folded.size()), kind});
    out.bytes += folded;
  }
}

}  // namespace

void build_folded_names(NameStore& s) { (void)build_folded_names_checked(s, false); }

bool build_folded_names_checked(NameStore& s, bool check_utf8) {
  const std::uint32_t n = s.count();
  const std::size_t chunks = (static_cast<std::size_t>(n) + kFoldChunk - 1) / kFoldChunk;
  std::vector<FoldChunk> results(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const auto begin = static_cast<std::uint32_t>(c * kFoldChunk);
    const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n, (c + 1) * kFoldChunk));
    fold_chunk(s, begin, end, check_utf8, results[c]);
  });
  for (const auto& r : results) {
    if (!r.valid) return false;
  }
  // Each chunk's bytes start where the previous chunk's end; chunks are merged in parallel.
  std::vector<std::size_t> bases(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) bases[c + 1] = bases[c] + results[c].bytes.size();
  s.fold_off.clear();
  s.fold_len.clear();
  s.folded.clear();
  s.fold_off.resize(n);
  s.fold_len.resize(n);
  s.folded.resize(bases[chunks]);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    FoldChunk& r = results[c];
    const auto base = static_cast<std::uint32_t>(bases[c]);
    std::uint32_t i = static_cast<std::uint32_t>(c * kFoldChunk);
    for (auto& rec : r.records) {
      s.flags[i] = static_cast<std::uint8_t>((s.flags[i] & ~kFoldBits) | fold_flag_bits(rec.kind));
      s.fold_off[i] = rec.kind == FoldKind::Same ? rec.off : base + rec.off;
      // Long folded names are added to the length column's side table below, in order.
      if (s.fold_len.set_if_narrow(i, rec.len)) rec.len = 0;
      ++i;
    }
    std::memcpy(s.folded.data() + bases[c], r.bytes.data(), r.bytes.size());
    std::string().swap(r.bytes);
  });
  for (std::size_t c = 0; c < chunks; ++c) {
    std::uint32_t i = static_cast<std::uint32_t>(c * kFoldChunk);
    for (const auto& rec : results[c].records) {
      if (rec.len != 0) s.fold_len.add_wide(i, rec.len);
      ++i;
    }
  }
  return true;
}

void build_tree_links(NameStore& s) {
  const std::uint32_t n = s.count();
  std::vector<std::uint32_t> first_child(static_cast<std::size_t>(n) + 1, NO_ENTRY);
  std::vector<std::uint32_t> next_sibling(n, NO_ENTRY);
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
  std::vector<std::uint32_t> path_order(n, 0);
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
