// The generated content collection the search benchmarks share: small documents of 25 to 60
// words drawn from a Zipf vocabulary of 20,000 words (Korean words in 15% of documents), with
// the query kinds planted at known rates. The generator records which kinds each document
// answers (the brute-force record every count and page row is checked against), and writes
// the collection into a database in batches, as an indexing job does, or as text files.
//
// Planted words never occur by chance: vocabulary words are built from syllables none of the
// planted words begins with (every word is searched as a prefix, and ASCII words also as
// pieces of names), and Korean vocabulary words use no syllable of the planted Korean word.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/documents.h"

namespace sorvik::bench {

// The query kinds, in the order of the bits of `Kinds`.
enum Kind : int { kCommon = 0, kKorean, kPhrase, kWord, kRare, kKindCount };

struct KindInfo {
  const char* label;  // as the tables print it
  const char* query;  // the search box's text
};

inline constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {"word in 97%", "data"},
    {"Korean word in 5%", "보고"},
    {"phrase in 1%", "\"annual report\""},
    {"word in 2%", "budget"},
    {"rare word", "zyxquor"},
}};

// One document in 17,250 holds the rare word: 58 of 1,000,000, 6 of 100,000.
inline constexpr std::uint32_t kRareEvery = 17250;

// Which kinds (bit i: kKinds[i]) a document answers.
using Kinds = std::uint8_t;

struct GeneratedDoc {
  std::string title;  // the file name's stem
  std::string content;
  Kinds kinds = 0;
};

// Documents in order from one seed: document i is the same in every run and at every size.
class DocGenerator {
 public:
  explicit DocGenerator(std::uint32_t seed = 7) : rng_(seed) {
    static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to",
                                            "vi", "pe", "qua", "ber", "dor", "fin", "gal"};
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < n; ++k) w += syllables[rng_() % 14];
      vocab_.push_back(w + std::to_string(i % 97));
    }
    // Zipf (exponent 1) over the vocabulary's ranks.
    double sum = 0;
    for (std::size_t r = 1; r <= vocab_.size(); ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r));
    for (auto& c : cdf_) c /= sum;
    static const char* const hangul[] = {"가", "나", "다", "라", "마", "바", "사", "아", "자", "차", "카", "타",
                                         "파", "하", "서", "정", "리", "한", "료", "회", "의", "록", "계", "획",
                                         "예", "산", "문", "일", "표", "결"};
    for (int i = 0; i < 2000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 2);
      for (int k = 0; k < n; ++k) w += hangul[rng_() % 30];
      korean_.push_back(std::move(w));
    }
  }

  GeneratedDoc next(std::uint32_t i) {
    GeneratedDoc d;
    std::vector<std::string_view> words;
    const int n = 25 + static_cast<int>(rng_() % 36);
    for (int k = 0; k < n; ++k) words.push_back(zipf_word());
    if (rng_() % 100 < 15) {
      const int m = 2 + static_cast<int>(rng_() % 6);
      for (int k = 0; k < m; ++k) words[rng_() % words.size()] = korean_[rng_() % korean_.size()];
    }
    auto plant = [&](std::string_view w, Kind kind) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(rng_() % (words.size() + 1)), w);
      d.kinds |= static_cast<Kinds>(1u << kind);
    };
    if (rng_() % 100 < 97) plant("data", kCommon);
    if (rng_() % 100 < 5) plant(rng_() % 2 ? "보고" : "보고서", kKorean);
    if (rng_() % 100 < 1) plant("annual report", kPhrase);
    if (rng_() % 100 < 2) plant("budget", kWord);
    if (i % kRareEvery == 7) plant("zyxquor", kRare);
    for (const auto w : words) {
      d.content += w;
      d.content += ' ';
    }
    d.title = "doc_" + std::to_string(i) + "_" + std::string(vocab_[rng_() % vocab_.size()]);
    return d;
  }

 private:
  std::string_view zipf_word() {
    const double x = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    const auto at = std::lower_bound(cdf_.begin(), cdf_.end(), x) - cdf_.begin();
    return vocab_[std::min<std::size_t>(static_cast<std::size_t>(at), vocab_.size() - 1)];
  }

  std::mt19937 rng_;
  std::vector<std::string> vocab_;
  std::vector<std::string> korean_;
  std::vector<double> cdf_;
};

// The path of document i under a root ("/data/" or a real folder, with its final slash).
inline std::string doc_path(const std::string& root, std::uint32_t i, const std::string& title) {
  return root + "d" + std::to_string(i % 997) + "/" + title + ".txt";
}

// The brute-force record of a collection: per document id (ids are given in writing order
// from 1; index 0 stands for no document) the kinds it answers.
struct KindRecord {
  std::vector<Kinds> kinds{Kinds{0}};

  std::int64_t count(int kind) const {
    std::int64_t n = 0;
    for (const Kinds k : kinds) n += (k >> kind) & 1;
    return n;
  }
  bool holds(std::int64_t id, int kind) const {
    return id > 0 && id < static_cast<std::int64_t>(kinds.size()) && ((kinds[static_cast<std::size_t>(id)] >> kind) & 1);
  }
};

// Writes `docs` generated documents into the folder `folder_id` (rooted at `root`) with
// write_document_batch in batches of 20,000, as an indexing job writes them.
inline KindRecord write_collection(db::Db& db, std::int64_t folder_id, const std::string& root, std::uint32_t docs) {
  DocGenerator gen;
  std::mt19937 rng(11);
  constexpr std::uint32_t kBatch = 20000;
  KindRecord record;
  record.kinds.reserve(docs + 1);
  std::vector<db::DocEntry> batch;
  for (std::uint32_t i = 0; i < docs; ++i) {
    auto g = gen.next(i);
    db::DocEntry e;
    e.path = doc_path(root, i, g.title);
    e.title = std::move(g.title);
    e.ext = "txt";
    e.content = std::move(g.content);
    e.has_content = true;
    e.mtime = 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000);
    e.ctime = e.mtime;
    e.size = static_cast<std::int64_t>(e.content.size());
    record.kinds.push_back(g.kinds);
    batch.push_back(std::move(e));
    if (batch.size() == kBatch || i + 1 == docs) {
      auto r = db::write_document_batch(db, folder_id, batch);
      if (!r) throw std::runtime_error(r.error().text());
      batch.clear();
    }
  }
  return record;
}

// Writes `docs` generated documents as text files under `root` (created); returns, per
// document number, the kinds it answers (files are indexed in no fixed order, so rows are
// matched by their name "doc_<number>_...").
inline std::vector<Kinds> write_collection_files(const std::filesystem::path& root, std::uint32_t docs) {
  DocGenerator gen;
  std::vector<Kinds> kinds;
  kinds.reserve(docs);
  const std::string base = root.string() + "/";
  for (std::uint32_t i = 0; i < docs; ++i) {
    const auto g = gen.next(i);
    const std::filesystem::path file = doc_path(base, i, g.title);
    if (i < 997) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << g.content;
    kinds.push_back(g.kinds);
  }
  return kinds;
}

// The number of a generated document from its path ("…/doc_<number>_…"), or -1.
inline std::int64_t doc_number_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (!name.starts_with("doc_")) return -1;
  std::int64_t n = 0;
  std::size_t k = 4;
  for (; k < name.size() && name[k] >= '0' && name[k] <= '9'; ++k) n = n * 10 + (name[k] - '0');
  return k > 4 ? n : -1;
}

}  // namespace sorvik::bench
