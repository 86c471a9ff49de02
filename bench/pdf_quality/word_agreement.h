// Word agreement between two texts: words are NFKC-folded, lower-cased runs of non-space
// characters; agreement is 2 * |common multiset| / (|A| + |B|), 1 when both are empty.
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>
#include <string>
#include <string_view>

namespace sorvik::pdf_quality {

// Scores two texts by the words they share, whatever their order. word_bag folds a text and counts
// its words, and word_agreement calls it once per text and pairs off the counts.
inline std::map<std::string, int> word_bag(std::string_view text, long* count) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCCasefoldInstance(status);
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Without a normalizer the text is split unfolded, and the pointer is never used.
  if (U_SUCCESS(status)) folded = nfkc->normalize(folded, status);
  std::string utf8;
  folded.toUTF8String(utf8);
  std::map<std::string, int> bag;
  *count = 0;
  std::size_t i = 0;
  auto space = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
  while (i < utf8.size()) {
    while (i < utf8.size() && space(static_cast<unsigned char>(utf8[i]))) ++i;
    std::size_t s = i;
    while (i < utf8.size() && !space(static_cast<unsigned char>(utf8[i]))) ++i;
    if (i > s) {
      ++bag[utf8.substr(s, i - s)];
      ++*count;
    }
  }
  return bag;
}

inline double word_agreement(std::string_view ours, std::string_view reference) {
  long a = 0, b = 0;
  auto bag_a = word_bag(ours, &a);
  auto bag_b = word_bag(reference, &b);
  // Two texts without words would otherwise divide 0 by 0.
  if (a + b == 0) return 1.0;
  long common = 0;
  for (const auto& [word, n] : bag_a) {
    auto it = bag_b.find(word);
    // Each occurrence pairs off at most once: "a a b" against "a b b" shares one a and one b,
    // giving 2 * 2 / 6 = 0.667.
    if (it != bag_b.end()) common += std::min(n, it->second);
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(a + b);
}

}  // namespace sorvik::pdf_quality
