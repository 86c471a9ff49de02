// Finishing passes of a scanned name store, spread over the global work-stealing pool.
#include "names/finish.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "text/text.h"

namespace sorvik::names {
namespace {

constexpr std::uint32_t kFoldChunk = 65536;

struct FoldRecord {
  std::uint32_t off;
  std::uint16_t len;
  bool same;
};

struct FoldChunk {
  std::string bytes;
  std::vector<FoldRecord> records;
};

void fold_chunk(const NameStore& s, std::uint32_t begin, std::uint32_t end, FoldChunk& out) {
  out.records.reserve(end - begin);
  std::string folded;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::string_view name = s.raw_name(i);
    const std::size_t src_len = fold_source_len(name, s.flags[i] & ENTRY_DIR);
    const std::string_view src = name.substr(0, src_len);
    bool ascii = true, upper = false;
    for (char c : src) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) {
        ascii = false;
        break;
      }
      upper |= (b >= 'A' && b <= 'Z');
    }
    if (ascii && !upper) {
      out.records.push_back({s.name_off[i], static_cast<std::uint16_t>(src_len), true});
      continue;
    }
    if (ascii) {
      const auto off = static_cast<std::uint32_t>(out.bytes.size());
      for (char c : src) out.bytes += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      out.records.push_back({off, static_cast<std::uint16_t>(src_len), false});
      continue;
    }
    folded = text::fold_text(src);
    if (folded == src) {
      out.records.push_back({s.name_off[i], static_cast<std::uint16_t>(src_len), true});
      continue;
    }
    if (folded.size() > kMaxNameBytes) folded.resize(kMaxNameBytes);
    out.records.push_back({static_cast<std::uint32_t>(out.bytes.size()), static_cast<std::uint16_t>(folded.size()), false});
    out.bytes += folded;
  }
}

}  // namespace

void build_folded_names(NameStore& s) {
  const std::uint32_t n = s.count();
  const std::size_t chunks = (static_cast<std::size_t>(n) + kFoldChunk - 1) / kFoldChunk;
  std::vector<FoldChunk> results(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const auto begin = static_cast<std::uint32_t>(c * kFoldChunk);
    const auto end = static_cast<std::uint32_t>(std::min<std::size_t>(n, (c + 1) * kFoldChunk));
    fold_chunk(s, begin, end, results[c]);
  });
  s.fold_off.clear();
  s.fold_len.clear();
  s.folded.clear();
  s.fold_off.reserve(n);
  s.fold_len.reserve(n);
  std::size_t total = 0;
  for (const auto& r : results) total += r.bytes.size();
  s.folded.reserve(total);
  std::uint32_t i = 0;
  for (auto& r : results) {
    const auto base = static_cast<std::uint32_t>(s.folded.size());
    for (const auto& rec : r.records) {
      if (rec.same) {
        s.flags[i] |= ENTRY_FOLD_SAME;
        s.fold_off.push_back(rec.off);
      } else {
        s.flags[i] &= static_cast<std::uint8_t>(~ENTRY_FOLD_SAME);
        s.fold_off.push_back(base + rec.off);
      }
      s.fold_len.push_back(rec.len);
      ++i;
    }
    s.folded += r.bytes;
    std::string().swap(r.bytes);
  }
}

void build_tree_links(NameStore& s) {
  const std::uint32_t n = s.count();
  std::vector<std::uint32_t> first_child(static_cast<std::size_t>(n) + 1, NO_ENTRY);
  std::vector<std::uint32_t> next_sibling(n, NO_ENTRY);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  tbb::parallel_sort(order.begin(), order.end(), [&s](std::uint32_t a, std::uint32_t b) {
    return entry_name(s, a) > entry_name(s, b);
  });
  for (const std::uint32_t e : order) {
    const std::size_t slot = s.parent[e] == NO_ENTRY ? n : s.parent[e];
    next_sibling[e] = first_child[slot];
    first_child[slot] = e;
  }
  std::vector<std::uint32_t>().swap(order);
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
