// The scan listing written from an injected scan source: the position line, the entry lines,
// entries that cannot be written, the flags after the file argument, and write errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/mft_scan.h"
#include "support/testing.h"

namespace sorvik::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using volumes::JournalPosition;
using volumes::ScanEntry;

struct Call {
  std::string root;
  bool skip_hidden = false;
  bool include_all = false;
};

ScanSource fake_source(std::optional<JournalPosition> position, std::vector<ScanEntry> entries, Call* call) {
  ScanSource s;
  s.journal_position = [position](const std::string&) { return position; };
  s.scan_entries = [entries, call](const std::string& root, bool skip_hidden, bool include_all) {
    *call = {root, skip_hidden, include_all};
    return std::optional(entries);
  };
  return s;
}

TEST(ScanListing, WritesPositionEntriesAndEndLine) {
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-4711.tsv";
  write_file(listing, "old content that must go");
  const std::vector<ScanEntry> entries = {
      {"/mnt/data/docs", 0, 1700000000, 1600000000, true},
      {"/mnt/data/docs/a.txt", 1234, 1700000001, -5, false},
      {"/mnt/data/line\nfeed.txt", 1, 2, 3, false},
      {"/mnt/data/tab\there", 1, 2, 3, false},
      {"/mnt/data/carriage\rreturn", 1, 2, 3, true},
      {"/mnt/data/bad\xff name", 7, 8, 9, false},
      {"/mnt/data/한글.txt", 10, 11, 12, false},
  };
  Call call;
  const std::vector<std::string> args = {"sorvik", "--mft-scan", "/mnt/data", listing.string()};
  EXPECT_EQ(run_mft_scan(args, 1, fake_source(std::nullopt, entries, &call)), 0);
  EXPECT_EQ(read_file(listing),
            "-\n"
            "d\t1700000000\t1600000000\t/mnt/data/docs\n"
            "1234\t1700000001\t-5\t/mnt/data/docs/a.txt\n"
            "7\t8\t9\t/mnt/data/bad\xEF\xBF\xBD name\n"
            "10\t11\t12\t/mnt/data/한글.txt\n"
            ".\n");
  EXPECT_EQ(call.root, "/mnt/data/");
}

TEST(ScanListing, PositionLineAndFlagsAfterTheFileArgument) {
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-1.tsv";
  struct Case {
    std::vector<std::string> args;
    std::size_t at;
    Call expected;
  };
  const std::string file = listing.string();
  const Case cases[] = {
      {{"sorvik", "--mft-scan", "/", file}, 1, {"/", false, false}},
      {{"sorvik", "--mft-scan", "/", file, "--include-all", "x", "--include-all"}, 1, {"/", false, true}},
      {{"sorvik", "--mft-scan", "/m/", file, "--include-all", "--skip-hidden"}, 1, {"/m/", true, true}},
      {{"sorvik", "--skip-hidden", "--mft-scan", "/m", file, "--Skip-Hidden"}, 2, {"/m/", false, false}},
  };
  for (const auto& c : cases) {
    write_file(listing, "");
    Call call;
    const JournalPosition pos{18446744073709551615ULL, -9223372036854775807LL - 1};
    EXPECT_EQ(run_mft_scan(c.args, c.at, fake_source(pos, {}, &call)), 0);
    EXPECT_EQ(read_file(listing), "18446744073709551615 -9223372036854775808\n.\n");
    EXPECT_EQ(call.root, c.expected.root);
    EXPECT_EQ(call.skip_hidden, c.expected.skip_hidden);
    EXPECT_EQ(call.include_all, c.expected.include_all);
  }
}

TEST(ScanListing, LongListingGoesThroughTheBufferIntact) {
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-2.tsv";
  write_file(listing, "");
  std::vector<ScanEntry> entries;
  std::string expected = "-\n";
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "/d/" + std::string(i == 1500 ? 9000 : 20, 'a') + std::to_string(i);
    entries.push_back({path, static_cast<std::uint64_t>(i), i, i, false});
    expected += fmt::format("{}\t{}\t{}\t{}\n", i, i, i, path);
  }
  expected += ".\n";
  Call call;
  EXPECT_EQ(run_mft_scan({"s", "--mft-scan", "/d", listing.string()}, 1, fake_source(std::nullopt, entries, &call)), 0);
  EXPECT_EQ(read_file(listing), expected);
}

TEST(ScanListing, FailuresEndWithOne) {
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-3.tsv";
  write_file(listing, "stale");
  // A scan that gives nothing leaves the file empty.
  ScanSource none;
  EXPECT_EQ(run_mft_scan({"s", "--mft-scan", "/", listing.string()}, 1, none), 1);
  EXPECT_EQ(read_file(listing), "");

  // A write error stops the writing.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(write_scan_listing(full, std::nullopt, {{"/a", 1, 2, 3, false}}));
  ::close(full);
}

TEST(ScanListing, SwitchCountsEvenAsTheProgramPath) {
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-9.tsv";
  write_file(listing, "");
  Call call;
  CliHooks hooks;
  hooks.scan = fake_source(std::nullopt, {{"/x", 1, 2, 3, false}}, &call);
  EXPECT_EQ(handle_cli({"--mft-scan", "/", listing.string()}, hooks), 0);
  EXPECT_EQ(read_file(listing), "-\n1\t2\t3\t/x\n.\n");
}

TEST(ScanListing, NameRule) {
  for (const char* good : {"sorvik-mft-0.tsv", "sorvik-mft-4711.tsv", "sorvik-mft-00000000000000000000001.tsv"}) {
    EXPECT_TRUE(listing_name_is_valid(good)) << good;
  }
  for (const char* bad : {"sorvik-mft-.tsv", "sorvik-mft-1.tsv.tmp", "sorvik-mft-١.tsv", "sorvik-mft-1 .tsv",
                          "xsorvik-mft-1.tsv", "sorvik-mft-1.tsv/", ""}) {
    EXPECT_FALSE(listing_name_is_valid(bad)) << bad;
  }
}

}  // namespace
}  // namespace sorvik::cli
