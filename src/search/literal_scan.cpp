// The run-wise literal search over the stored name bytes, with vector kernels where the CPU
// has them.
#include "search/literal_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sorvik::search {
namespace {

// Entries whose names are searched in one piece (about 36 KiB of names for typical names).
constexpr std::uint32_t kRunEntries = 2048;

bool has_ascii_capital(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// The kernels mark, in a bitmap whose bit 0 stands for byte lo, every start p in
// [lo, hi - n] where the needle matches the bytes, ASCII letters of the bytes taken in either
// case. The bitmap is zero on entry and covers hi - lo bits.
struct LiteralScanKernels {
  static bool middle_matches(const LiteralScan& ls, const char* at) {
    const std::size_t n = ls.needle_.size();
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (static_cast<char>(at[k] | ls.case_bits_[k]) != ls.needle_[k]) return false;
    }
    return true;
  }

  static void scalar_from(const LiteralScan& ls, const char* b, std::size_t lo, std::size_t p, std::size_t hi,
                          std::uint64_t* bits) {
    const std::size_t n = ls.needle_.size();
    const char first = ls.needle_[0], first_bit = ls.case_bits_[0];
    const char last = ls.needle_[n - 1], last_bit = ls.case_bits_[n - 1];
    for (; p + n <= hi; ++p) {
      if (static_cast<char>(b[p] | first_bit) != first) continue;
      if (static_cast<char>(b[p + n - 1] | last_bit) != last) continue;
      if (middle_matches(ls, b + p)) bits[(p - lo) >> 6] |= std::uint64_t{1} << ((p - lo) & 63);
    }
  }

  static void scalar(const LiteralScan& ls, const char* b, std::size_t lo, std::size_t hi, std::uint64_t* bits) {
    scalar_from(ls, b, lo, lo, hi, bits);
  }

#if defined(__x86_64__)
  // Keeps the bits of a first-and-last-byte mask whose middle bytes match too and stores them.
  static void put_mask(const LiteralScan& ls, const char* b, std::size_t lo, std::size_t p, std::uint32_t mask,
                       std::uint64_t* bits) {
    if (!mask) return;
    if (ls.needle_.size() > 2) {
      for (std::uint32_t m = mask; m; m &= m - 1) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
        if (!middle_matches(ls, b + p + at)) mask &= ~(std::uint32_t{1} << at);
      }
    }
    // p - lo is a multiple of the vector width, so the mask never straddles two words.
    bits[(p - lo) >> 6] |= static_cast<std::uint64_t>(mask) << ((p - lo) & 63);
  }

  static void sse2(const LiteralScan& ls, const char* b, std::size_t lo, std::size_t hi, std::uint64_t* bits) {
    const std::size_t n = ls.needle_.size();
    const __m128i first = _mm_set1_epi8(ls.needle_[0]);
    const __m128i first_bit = _mm_set1_epi8(ls.case_bits_[0]);
    const __m128i last = _mm_set1_epi8(ls.needle_[n - 1]);
    const __m128i last_bit = _mm_set1_epi8(ls.case_bits_[n - 1]);
    std::size_t p = lo;
    // Both loads of a step stay inside [lo, hi).
    for (; p + 16 + n - 1 <= hi; p += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p)), first_bit);
      const __m128i z = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + n - 1)), last_bit);
      const auto mask = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, last))));
      put_mask(ls, b, lo, p, mask, bits);
    }
    scalar_from(ls, b, lo, p, hi, bits);
  }

  __attribute__((target("avx2"))) static void avx2(const LiteralScan& ls, const char* b, std::size_t lo,
                                                   std::size_t hi, std::uint64_t* bits) {
    const std::size_t n = ls.needle_.size();
    const __m256i first = _mm256_set1_epi8(ls.needle_[0]);
    const __m256i first_bit = _mm256_set1_epi8(ls.case_bits_[0]);
    const __m256i last = _mm256_set1_epi8(ls.needle_[n - 1]);
    const __m256i last_bit = _mm256_set1_epi8(ls.case_bits_[n - 1]);
    std::size_t p = lo;
    for (; p + 32 + n - 1 <= hi; p += 32) {
      const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p)), first_bit);
      const __m256i z =
          _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + n - 1)), last_bit);
      const auto mask = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(z, last))));
      put_mask(ls, b, lo, p, mask, bits);
    }
    scalar_from(ls, b, lo, p, hi, bits);
  }
#endif
};

namespace {

// Whether any bit of [a, b) is set (a < b).
bool any_bit(const std::uint64_t* bits, std::size_t a, std::size_t b) {
  const std::size_t wa = a >> 6, wb = (b - 1) >> 6;
  const std::uint64_t first = ~std::uint64_t{0} << (a & 63);
  const std::uint64_t last = ~std::uint64_t{0} >> (63 - ((b - 1) & 63));
  if (wa == wb) return (bits[wa] & first & last) != 0;
  if (bits[wa] & first) return true;
  for (std::size_t w = wa + 1; w < wb; ++w) {
    if (bits[w]) return true;
  }
  return (bits[wb] & last) != 0;
}

}  // namespace

std::optional<std::string> required_folded_literal(const query::NameFilter& f) {
  if (f.kind != query::NameFilter::Kind::Terms || f.groups.size() != 1) return std::nullopt;
  const std::string* best = nullptr;
  for (const auto& t : f.groups.front()) {
    if (t.on_full_path) continue;
    const std::string* lit = nullptr;
    if (t.kind == search::TermKind::Substring && !t.name_folded_at_match) {
      lit = &t.needle.needle();
    } else if (t.name_folded_at_match && t.prefilter) {
      lit = &t.prefilter->needle();  // sought in the stored folded name before the term is tested
    }
    if (!lit || lit->empty() || has_ascii_capital(*lit)) continue;
    if (!best || lit->size() > best->size()) best = lit;
  }
  if (!best) return std::nullopt;
  return *best;
}

namespace {

bool has_entry_filters(const query::SearchQuery& q) {
  return !q.ext_filter.empty() || (q.mtime_after && *q.mtime_after > 0) || q.mtime_before || q.only_dirs ||
         q.size_min || q.size_max;
}

}  // namespace

bool literal_decides(const query::SearchQuery& q, const query::NameFilter& f,
                     const std::vector<std::string>& path_terms) {
  if (f.kind != query::NameFilter::Kind::Terms || f.groups.size() != 1 || f.groups[0].size() != 1) return false;
  const auto& t = f.groups[0][0];
  return f.negated.empty() && path_terms.empty() && !has_entry_filters(q) && t.kind == search::TermKind::Substring &&
         !t.name_folded_at_match && !t.on_full_path && !t.needle.needle().empty() &&
         required_folded_literal(f).has_value();
}

LiteralScan::LiteralScan(std::string needle) : needle_(std::move(needle)), searcher_(needle_) {
  case_bits_.resize(needle_.size());
  for (std::size_t k = 0; k < needle_.size(); ++k) {
    case_bits_[k] = (needle_[k] >= 'a' && needle_[k] <= 'z') ? '\x20' : '\0';
  }
  positions_ = &LiteralScanKernels::scalar;
#if defined(__x86_64__)
  positions_ = __builtin_cpu_supports("avx2") ? &LiteralScanKernels::avx2 : &LiteralScanKernels::sse2;
#endif
}

void LiteralScan::find(const NameStore& s, std::uint32_t begin, std::uint32_t end, bool live_only,
                       std::vector<std::uint32_t>& out) const {
  const char* bytes = s.names.data();
  const std::uint32_t* name_off = s.name_off.data();
  const std::uint8_t* flags = s.flags.data();
  const std::size_t n = needle_.size();
  std::vector<std::uint64_t> bits;
  std::uint32_t i = begin;
  while (i < end) {
    // A run of entries whose names lie back to back: [lo, hi) holds them all, in order.
    const std::size_t lo = name_off[i];
    std::size_t hi = lo;
    std::uint32_t j = i;
    const std::uint32_t stop = end - i > kRunEntries ? i + kRunEntries : end;
    while (j < stop && name_off[j] == hi) hi += s.name_len[j++];
    // One spare word, so that any bit can be read with an 8-byte load starting at its byte.
    bits.assign((hi - lo) / 64 + 2, 0);
    if (hi - lo >= n) positions_(*this, bytes, lo, hi, bits.data());
    const auto* bit_bytes = reinterpret_cast<const unsigned char*>(bits.data());
    const std::size_t old = out.size();
    out.resize(old + (j - i));
    std::uint32_t* dst = out.data() + old;
    std::size_t taken = 0;
    for (std::uint32_t k = i; k < j; ++k) {
      const std::uint8_t f = flags[k];
      const bool wanted = !live_only || (f & (names::ENTRY_LISTED | names::ENTRY_REMOVED)) == names::ENTRY_LISTED;
      bool hit;
      if (f & names::ENTRY_FOLD_LOWER) {
        // The folded name is the stem's bytes with capitals lowered: an occurrence must start
        // within the name and end within the stem, so it starts in [a, a + stem - n].
        const std::size_t stem = s.fold_len[k];
        const std::size_t a = name_off[k] - lo;
        const std::size_t starts = stem >= n ? stem - n + 1 : 0;
        if (starts <= 56) {
          std::uint64_t w;
          std::memcpy(&w, bit_bytes + (a >> 3), 8);
          hit = ((w >> (a & 7)) & ((std::uint64_t{1} << starts) - 1)) != 0;
        } else {
          hit = any_bit(bits.data(), a, a + starts);
        }
      } else {
        hit = wanted && searcher_.found_in(s.folded_name(k));
      }
      dst[taken] = k;
      taken += (wanted && hit) ? 1 : 0;
    }
    out.resize(old + taken);
    i = j;
  }
}

}  // namespace sorvik::search
