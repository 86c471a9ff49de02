// Mode selection and the refusals of the listing file, run as real processes of the sorvik
// executable. Every refusal must end with 2 and leave every file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using testing::run_until_first_line;
using testing::sorvik_binary;
using testing::TempDir;
using testing::write_file;

// Without a mode the desktop application starts: in the headless shell it prints the page's
// address first, and ends through its close sequence on SIGTERM.
constexpr const char* DESKTOP_LINE = "Sorvik page: http://127.0.0.1:";

TEST(Modes, WithoutASwitchTheDesktopStarts) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--hidden"},
      {"--hidden", "--service"},           // only the first argument selects a service mode
      {"--hidden", "--install-service"},
      {"--SERVICE"},                      // exact and case-sensitive
      {"--mft-scan=1"},
  };
  for (const auto& args : cases) {
    TempDir home;
    const auto r = run_until_first_line(sorvik_binary(), args,
                                        {{"SORVIK_SHELL", "headless"},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_TRUE(r.out.starts_with(DESKTOP_LINE)) << ::testing::PrintToString(args) << r.out;
  }
}

TEST(Modes, ServiceModeWithoutAServiceEntryFailsSilently) {
  const auto r = run_process(sorvik_binary(), {"--service", "--hidden"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ScanMode, RefusesBadArgumentsAndListingNames) {
  TempDir dir;
  const std::vector<std::string> names = {
      "sorvik-mft-.tsv",     // no digits
      "Sorvik-mft-1.tsv",    // case differs
      "sorvik-mft-1.TSV",
      "sorvik-mft-12a.tsv",
      "sorvik-mft--1.tsv",
      "listing.tsv",
  };
  for (const auto& name : names) {
    write_file(dir / name, "keep");
    const auto r = run_process(sorvik_binary(), {"--mft-scan", dir.path().string(), (dir / name).string()});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(read_file(dir / name), "keep") << name;
  }
  EXPECT_EQ(run_process(sorvik_binary(), {"--mft-scan"}).exit_code, 2);
  EXPECT_EQ(run_process(sorvik_binary(), {"--mft-scan", "/"}).exit_code, 2);
  EXPECT_EQ(run_process(sorvik_binary(), {"/", (dir / "sorvik-mft-1.tsv").string(), "--mft-scan"}).exit_code, 2);
}

TEST(ScanMode, RefusesListingFilesThatAreNotOneRegularFile) {
  TempDir dir;
  const fs::path other = dir / "other.txt";
  write_file(other, "precious");
  auto scan = [&](const fs::path& listing) {
    return run_process(sorvik_binary(), {"--mft-scan", "/", listing.string()}).exit_code;
  };

  EXPECT_EQ(scan(dir / "sorvik-mft-1.tsv"), 2);  // missing: not created
  EXPECT_FALSE(fs::exists(dir / "sorvik-mft-1.tsv"));

  fs::create_directory(dir / "sorvik-mft-2.tsv");
  EXPECT_EQ(scan(dir / "sorvik-mft-2.tsv"), 2);

  fs::create_symlink(other, dir / "sorvik-mft-3.tsv");
  EXPECT_EQ(scan(dir / "sorvik-mft-3.tsv"), 2);

  fs::create_hard_link(other, dir / "sorvik-mft-4.tsv");
  EXPECT_EQ(scan(dir / "sorvik-mft-4.tsv"), 2);

  ASSERT_EQ(::mkfifo((dir / "sorvik-mft-5.tsv").c_str(), 0600), 0);
  EXPECT_EQ(scan(dir / "sorvik-mft-5.tsv"), 2);  // and does not wait for a reader

  EXPECT_EQ(read_file(other), "precious");
}

TEST(ScanMode, ValidListingFileIsEmptiedAndAFailedScanEndsWithOne) {
  // The checks pass and the file is emptied; a folder that is no drive root gives no scan.
  TempDir dir;
  const fs::path listing = dir / "sorvik-mft-4711.tsv";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mft-scan", dir.path().string(), listing.string(), "--include-all"},
        std::vector<std::string>{"--hidden", "--mft-scan", "/mnt/data", listing.string()}}) {
    write_file(listing, "stale listing");
    const auto r = run_process(sorvik_binary(), args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(listing), "");
    EXPECT_EQ(r.out + r.err, "");
  }
}

}  // namespace
}  // namespace sorvik
