// Document preparation: names, titles and extensions, the extraction size limit, known
// text, back-pressure, metadata of walked paths and the extraction weight.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "extract/extract.h"
#include "extract/parser.h"
#include "extract/worker_pool.h"
#include "files/file_meta.h"
#include "indexer/doc_entry.h"
#include "paths/paths.h"
#include "support/testing.h"
#include "text/utf8.h"

namespace sorvik::indexer {
namespace {

using extract::ExtractResult;
using extract::file_ext_lower;
using extract::is_extractable_ext;
using extract::live_parsers;
using extract::MAX_LIVE_PARSERS;
using extract::ParseLimits;
using extract::run_parser_with;
using files::file_meta;
using files::FileMeta;

using namespace std::chrono_literals;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

WalkEntry file_entry(const std::filesystem::path& p, std::uint64_t size, std::int64_t mtime = 1000) {
  WalkEntry e;
  e.fs_path = p;
  e.db_path = db_path_of(p);
  e.size = size;
  e.mtime = mtime;
  e.ctime = mtime;
  return e;
}

TEST(DocEntry, ExtensionsAndTitles) {
  struct Case {
    const char* name;
    std::optional<std::string> ext;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"Report.PDF", "pdf", "Report"},
      {"report.final.pdf", "pdf", "report.final"},
      {"archive.", "", "archive"},
      {"README", std::nullopt, "README"},
      {".profile", std::nullopt, ".profile"},
      {".profile.bak", "bak", ".profile"},
      {"Ünï.TXT", "txt", "Ünï"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path p = std::filesystem::path("/d") / c.name;
    EXPECT_EQ(file_ext_lower(p), c.ext) << c.name;
    const auto d = prepare_doc_entry(file_entry(p, 10), false, true);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->title, c.title) << c.name;
    EXPECT_EQ(d->ext, c.ext.value_or("")) << c.name;
    EXPECT_FALSE(d->has_content);
  }
  EXPECT_TRUE(is_extractable_ext("/d/x.MarkDown"));
  EXPECT_FALSE(is_extractable_ext("/d/x.docm"));

  // Dot names are skipped unless allowed. A name that is not UTF-8 (Latin-1 "é", EUC-KR "한")
  // is indexed: its path keeps the bytes, escaped, and its title shows U+FFFD for them.
  EXPECT_FALSE(prepare_doc_entry(file_entry("/d/.profile", 1), false, false));
  struct BadName {
    const char* fs;
    const char* title;
  };
  for (const BadName b :
       {BadName{"/d/caf\xE9.txt", "caf\xEF\xBF\xBD"}, BadName{"/d/\xC7\xD1.txt", "\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    const auto bad = prepare_doc_entry(file_entry(b.fs, 1), false, true);
    ASSERT_TRUE(bad) << b.fs;
    EXPECT_EQ(bad->title, b.title);
    EXPECT_TRUE(sorvik::text::is_valid_utf8(bad->path)) << bad->path;
    EXPECT_EQ(paths::fs_form(bad->path), b.fs);
    EXPECT_EQ(bad->ext, "txt");
  }

  WalkEntry folder = file_entry("/d/photos.2024", 0);
  folder.is_dir = true;
  const auto f = prepare_doc_entry(folder, true, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "photos.2024");
  EXPECT_EQ(f->ext, "");
  EXPECT_TRUE(f->is_dir);
  EXPECT_FALSE(f->has_content);
}

TEST(DocEntry, ExtractionUpToTheSizeLimitAndKnownText) {
  TempDir dir;
  // Sparse files of exactly the limit and one byte more (NUL bytes are valid text).
  for (const char* name : {"at.txt", "over.txt"}) write_file(dir / name, "");
  ASSERT_EQ(::truncate((dir / "at.txt").c_str(), MAX_EXTRACT_BYTES), 0);
  ASSERT_EQ(::truncate((dir / "over.txt").c_str(), MAX_EXTRACT_BYTES + 1), 0);
  write_file(dir / "empty.txt", "");
  write_file(dir / "e\xCC\x81.md", "cafe\xCC\x81");  // decomposed text comes back composed, the path as it is

  const auto at = prepare_doc_entry(file_entry(dir / "at.txt", MAX_EXTRACT_BYTES), true, false);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->has_content);
  EXPECT_EQ(at->content.size(), MAX_EXTRACT_BYTES);
  const auto over = prepare_doc_entry(file_entry(dir / "over.txt", MAX_EXTRACT_BYTES + 1), true, false);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->has_content);
  EXPECT_EQ(over->content, "");

  const auto empty = prepare_doc_entry(file_entry(dir / "empty.txt", 0), true, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_content);  // extracted, though empty
  const auto nfc = prepare_doc_entry(file_entry(dir / "e\xCC\x81.md", 6), true, false);
  ASSERT_TRUE(nfc);
  EXPECT_EQ(nfc->content, "caf\xC3\xA9");
  EXPECT_EQ(nfc->path, "/" + dir.path().relative_path().string() + "/e\xCC\x81.md");
  EXPECT_EQ(nfc->title, "\xC3\xA9");
  const auto not_extracting = prepare_doc_entry(file_entry(dir / "empty.txt", 0), false, false);
  EXPECT_FALSE(not_extracting->has_content);

  WalkEntry known = file_entry("/nowhere/k.txt", 5);
  known.text = "";
  EXPECT_FALSE(prepare_doc_entry(known, true, false)->has_content);
  known.text = "cafe\xCC\x81";
  const auto k = prepare_doc_entry(known, false, false);
  EXPECT_TRUE(k->has_content);
  EXPECT_EQ(k->content, "cafe\xCC\x81");  // known text is taken unchanged
}

TEST(DocEntry, TextNotHadThisTimeNeverReplacesStoredText) {
  // Back-pressure (no worker to be had) and a cancelled job both leave the text unread: a stored
  // document keeps its row (old text, old stamp); a new one gets a row a second older; either
  // way the next run sees a change and extracts again.
  TempDir dir;
  write_file(dir / "a.txt", "text");
  const WalkEntry entry = file_entry(dir / "a.txt", 4, 5000);
  const db::DocStamps stored = {{entry.db_path, {4000, 4}}};
  std::atomic<bool> cancelled{true};

  extract::set_worker_program("/nonexistent/sorvik");  // no worker can be started
  ::testing::internal::CaptureStderr();
  const auto pressed_new = prepare_doc_entry(entry, true, false, nullptr);
  const auto pressed_stored = prepare_doc_entry(entry, true, false, &stored);
  ::testing::internal::GetCapturedStderr();
  extract::set_worker_program("/proc/self/exe");
  const auto cancelled_new = prepare_doc_entry(entry, true, false, nullptr, &cancelled);
  const auto cancelled_stored = prepare_doc_entry(entry, true, false, &stored, &cancelled);

  for (const auto* d : {&pressed_new, &cancelled_new}) {
    ASSERT_TRUE(*d);
    EXPECT_EQ((*d)->mtime, 4999);
    EXPECT_FALSE((*d)->has_content);
  }
  EXPECT_FALSE(pressed_stored);
  EXPECT_FALSE(cancelled_stored);
  // With the slots free and no cancel, the same file is extracted.
  const auto again = prepare_doc_entry(entry, true, false, &stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mtime, 5000);
  EXPECT_EQ(again->content, "text");
}

TEST(DocEntry, WalkedMetadata) {
  FileMeta m;
  m.mtime = -5;
  m.btime = 0;
  m.size = 7;
  const WalkEntry old = filetime_to_unix("/d/old.txt", m);
  EXPECT_EQ(old.mtime, 0);
  EXPECT_EQ(old.ctime, 0);
  m.mtime = 1'700'000'000;
  EXPECT_EQ(filetime_to_unix("/d/x", m).ctime, 1'700'000'000);  // no creation time: mtime
  m.btime = 1'600'000'000;
  EXPECT_EQ(filetime_to_unix("/d/x", m).ctime, 1'600'000'000);

  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto link = file_meta(dir / "link");
  ASSERT_TRUE(link);
  const WalkEntry e = filetime_to_unix(dir / "link", *link);
  EXPECT_FALSE(e.is_dir);
  const auto real = file_meta(dir / "real");
  ASSERT_TRUE(real);
  const WalkEntry r = filetime_to_unix(dir / "real", *real);
  EXPECT_TRUE(r.is_dir);
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(file_meta(dir / "missing"));
}

TEST(DocEntry, ExtractionWeights) {
  const std::uint64_t mib = 1 << 20;
  EXPECT_EQ(extraction_weight(file_entry("/d/a.xlsx", 10 * mib), true), 83'886'080u);
  EXPECT_EQ(extraction_weight(file_entry("/d/a.HWPX", 10 * mib), true), 83'886'080u);
  EXPECT_EQ(extraction_weight(file_entry("/d/a.pdf", 10 * mib), true), 10'485'760u);
  EXPECT_EQ(extraction_weight(file_entry("/d/a.pdf", 40 * mib), true), 0u);
  EXPECT_EQ(extraction_weight(file_entry("/d/a.pdf", 10 * mib), false), 0u);
  EXPECT_EQ(extraction_weight(file_entry("/d/a.bin", 10 * mib), true), 0u);
  WalkEntry known = file_entry("/d/a.txt", 10);
  known.text = "x";
  EXPECT_EQ(extraction_weight(known, true), 0u);
  WalkEntry folder = file_entry("/d/b.txt", 10);
  folder.is_dir = true;
  EXPECT_EQ(extraction_weight(folder, true), 0u);
}

}  // namespace
}  // namespace sorvik::indexer
