// Copy with options on real folders: the three structures, clash renaming, progress events,
// cancel, the checks, and the zip mode checked with `unzip -t` and our own reader; the same
// from and to a folder taken for a share, whose files are read and written by helper processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/clock.h"
#include "extract/zip_reader.h"
#include "fileops/copier.h"
#include "fileops/zip_writer.h"
#include "fileops_fixture.h"
#include "platform/bounded_io/bounded_io.h"
#include "support/network_folder.h"

namespace sorvik::fileops::test {
namespace {

// A steady clock that moves a second at every reading, so that every file is followed by a
// progress event.
class StepClock final : public Clock {
 public:
  // Wall time stands still at one fixed second; only the steady clock below moves.
  std::int64_t now_unix() const override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point steady_now() const override {
    // The counter goes up before it is used, so the first reading is 1 s, the next 2 s, and no two
    // readings are equal. It is mutable because reading the clock is a const call, and atomic so
    // that readings from several threads still differ.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks_));
  }
  // Returns at once and leaves the ticks alone, so a wait costs no real time.
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

// Fixture with six small source files below root() and an empty folder "out" as the destination.
// "Notes.TXT" and "notes.txt" differ only in letter case, so the temporary folder must be on a
// case-sensitive file system.
class Copy : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    for (const char* f : {"a/report.pdf", "b/report.pdf", "b/Notes.TXT", "b/notes.txt", "b/README", "b/memo."}) {
      std::filesystem::create_directories((root() / f).parent_path());
      // Each file holds its own relative path as its text. That is how the tests tell which of the
      // two report.pdf files ended up under which name.
      write_file(root() / f, f);
    }
    std::filesystem::create_directories(dest());
    register_root();
  }
  void TearDown() override {
    // The tests install a StepClock that is a local of the test body, so the global pointer must
    // be cleared here, or later code would read a clock that is gone.
    set_clock_for_testing(nullptr);
    FileOpsTest::TearDown();
  }
  std::filesystem::path dest() const { return dir_ / "out"; }
  // With the default name a folder copy lands in out/picked, and a zip copy in out/picked.zip.
  CopyOptions options(CopyMode mode, CopyStructure s, std::string name = "picked") const {
    return CopyOptions{dest().string(), mode, s, std::move(name)};
  }
  Result<CopySummary> copy(const std::vector<std::string>& paths, const CopyOptions& o) {
    // Stands for the user choosing the folder in the dialog. Tests that need a destination nobody
    // picked must name another folder or call copy_job directly, since this line runs at every
    // call.
    window_->picked.insert(dest().string());
    return copy_job(ctx_, *state_, paths, o);
  }
  // Lists the entries in the archive's own order, with "?" for an entry whose name cannot be had.
  // A failed open is recorded as a test failure and gives an empty list.
  static std::vector<std::string> zip_names(const std::filesystem::path& zip) {
    auto archive = extract::ZipArchive::open(zip);
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().text());
    std::vector<std::string> out;
    if (!archive) return out;
    for (std::size_t i = 0; i < archive->member_count(); ++i) out.push_back(archive->member(i).name.value_or("?"));
    return out;
  }
  // Returns the exit code of unzip's own integrity test; 0 means that every entry was read and its
  // checksum matched.
  static int unzip_test(const std::filesystem::path& zip) {
    return sorvik::testing::run_process("/usr/bin/unzip", {"-tq", zip.string()}).exit_code;
  }
};

TEST(CopyNaming, RelativePathsByStructure) {
  struct Case {
    std::string source;
    CopyStructure s;
    // No value means that the source has no usable file name, as with "/" or a path ending in
    // "..".
    std::optional<std::string> rel;
  } cases[] = {
      {"/home/demo/a.txt", CopyStructure::Flat, "a.txt"},
      {"/home/demo/a.txt", CopyStructure::Preserve, "home/demo/a.txt"},
      {"/mnt/data/x/a.txt", CopyStructure::Preserve, "x/a.txt"},  // below the volume's mount point
      {"/home/demo/Photo.JPG", CopyStructure::ByExt, "jpg/Photo.JPG"},
      {"/home/demo/archive.tar.gz", CopyStructure::ByExt, "gz/archive.tar.gz"},
      {"/home/demo/README", CopyStructure::ByExt, "other/README"},
      {"/home/demo/.profile", CopyStructure::ByExt, "other/.profile"},
      {"/home/demo/memo.", CopyStructure::ByExt, "memo."},
      {"/", CopyStructure::Flat, std::nullopt},
      {"/a/..", CopyStructure::Flat, std::nullopt},
  };
  // The folder for files without an extension is named in the interface language: 1 gives "other",
  // which the table expects, and 0 gives the Korean name checked at the end.
  exchange_ui_language(1);
  // The ByExt rows fix four rules: the folder is the extension in lower case, only the last
  // extension counts (archive.tar.gz goes to gz), a leading dot starts no extension, and a name
  // ending in a dot stays at the top without a folder.
  for (const auto& c : cases) {
    // The mount point is handed in, so no real volume is needed. Preserve cuts it off the source:
    // "/mnt/data/x/a.txt" under "/mnt/data" leaves "x/a.txt", while under "/" only the leading
    // slash goes.
    const std::string mount = c.source.starts_with("/mnt/data/") ? "/mnt/data" : "/";
    EXPECT_EQ(copy_relative_path(c.source, c.s, mount), c.rel) << c.source;
  }
  exchange_ui_language(0);
  EXPECT_EQ(copy_relative_path("/a/README", CopyStructure::ByExt, "/"), "기타/README");
}

TEST_F(Copy, FlatCopiesRenameClashesAndReportProgress) {
  StepClock steps;
  set_clock_for_testing(&steps);
  // Takes the plain name before the copy starts, so the two sources must become report_1.pdf and
  // report_2.pdf.
  write_file(dest() / "picked" / "report.pdf", "already here");
  // One source of each sort: two files that clash, a folder, which is counted as skipped, and a
  // missing file, which is counted as an error. Together they make the total of 4.
  auto r = copy({at("a/report.pdf"), at("b/report.pdf"), at("b"), at("gone.txt")},
                options(CopyMode::Folder, CopyStructure::Flat));
  ASSERT_TRUE(r) << r.error().text();
  const auto target = dest() / "picked";
  // Compared as text, so the order of the keys is checked too. The second raw string needs its own
  // delimiter because the message holds a closing bracket followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(copy_summary_json(*r).dump(),
            R"({"destination":")" + target.string() + R"(","total":4,"copied":2,"errors":1,"skipped":1,)"
                R"x("first_error":"gone.txt: The file no longer exists — No such file or directory (os error 2)"})x");
  EXPECT_EQ(read_file(target / "report.pdf"), "already here");
  EXPECT_EQ(read_file(target / "report_1.pdf"), "a/report.pdf");
  EXPECT_EQ(read_file(target / "report_2.pdf"), "b/report.pdf");
  const auto events = shell_->payloads("copy-progress");
  // The skipped folder sends no event of its own, so the four are two copies, one failure and the
  // end.
  ASSERT_EQ(events.size(), 4u);  // after each copied or failed file, then the final one
  // "current" is the name of the source, although this file was written as report_1.pdf. The total
  // is known from the first event on.
  EXPECT_EQ(events[0].dump(), R"({"copied":1,"current":"report.pdf","destination":")" + target.string() +
                                  R"(","done":false,"errors":0,"skipped":0,"total":4})");
  EXPECT_EQ(events[2]["current"], "gone.txt");
  EXPECT_EQ(events[3]["done"], true);
  EXPECT_EQ(events[3]["current"], "");
}

TEST_F(Copy, PreserveAndByExtStructures) {
  auto p = copy({at("a/report.pdf"), at("b/report.pdf")}, options(CopyMode::Folder, CopyStructure::Preserve, "keep"));
  ASSERT_TRUE(p) << p.error().text();
  // The leading slash has to go: joining a path with an absolute one drops the left side, and the
  // checks would then look at the sources themselves.
  const std::string below = root().string().substr(1);  // the path below "/"
  EXPECT_EQ(read_file(dest() / "keep" / below / "a" / "report.pdf"), "a/report.pdf");
  EXPECT_EQ(read_file(dest() / "keep" / below / "b" / "report.pdf"), "b/report.pdf");

  // Clashes are settled inside each extension's folder. Both reports go to pdf, so the second
  // becomes report_1.pdf; the two notes share txt but differ in letter case, so both keep their
  // names.
  auto e = copy({at("a/report.pdf"), at("b/report.pdf"), at("b/Notes.TXT"), at("b/notes.txt"), at("b/README"),
                 at("b/memo.")},
                options(CopyMode::Folder, CopyStructure::ByExt, "types"));
  ASSERT_TRUE(e) << e.error().text();
  const auto t = dest() / "types";
  EXPECT_TRUE(std::filesystem::exists(t / "pdf" / "report.pdf"));
  EXPECT_TRUE(std::filesystem::exists(t / "pdf" / "report_1.pdf"));
  EXPECT_TRUE(std::filesystem::exists(t / "txt" / "Notes.TXT"));
  EXPECT_TRUE(std::filesystem::exists(t / "txt" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(t / "other" / "README"));
  EXPECT_TRUE(std::filesystem::exists(t / "memo."));
}

TEST_F(Copy, ChecksComeFirst) {
  struct Case {
    CopyOptions o;
    std::string error;
  } cases[] = {
      {options(CopyMode::Folder, CopyStructure::Flat, "a/b"), "Invalid name: a/b"},
      {options(CopyMode::Folder, CopyStructure::Flat, ".."), "Invalid name: .."},
      {options(CopyMode::Folder, CopyStructure::Flat, ""), "Invalid name: "},
      {CopyOptions{"relative/dir", CopyMode::Folder, CopyStructure::Flat, "x"}, "Invalid destination path: relative/dir"},
      {CopyOptions{dest().string() + "/../out", CopyMode::Folder, CopyStructure::Flat, "x"},
       "Invalid destination path: " + dest().string() + "/../out"},
      // A folder the page names that the user never picked and the guard does not admit.
      {CopyOptions{"/tmp", CopyMode::Folder, CopyStructure::Flat, "x"}, "Invalid destination path: /tmp"},
      {CopyOptions{at("a/report.pdf"), CopyMode::Folder, CopyStructure::Flat, "x"},
       "Destination is not a folder: " + at("a/report.pdf")},
  };
  // The source is valid in every case, so the refusal must come from the options. The path with
  // "/../out" leads to the very folder that was picked and is refused all the same, for the way it
  // is written.
  for (const auto& c : cases) {
    auto r = copy({at("a/report.pdf")}, c.o);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The other way round: the options are good and the source lies outside the registered folder.
  EXPECT_EQ(copy({"/etc/hostname"}, options(CopyMode::Folder, CopyStructure::Flat)).error().text(),
            "Can't open a path that isn't in the index: /etc/hostname");
  // "picked" is the name used by the call just above, so a refused source leaves not even an empty
  // target folder.
  EXPECT_FALSE(std::filesystem::exists(dest() / "picked"));
  // A destination inside a registered folder needs no pick.
  window_->picked.clear();
  // Calls copy_job directly, because copy() would put a pick back into the set just cleared.
  EXPECT_TRUE(copy_job(ctx_, *state_, {at("a/report.pdf")}, CopyOptions{at("b"), CopyMode::Folder, CopyStructure::Flat, "x"}));
}

TEST_F(Copy, CancelKeepsTheFilesDoneAndFreesTheSlot) {
  StepClock steps;
  set_clock_for_testing(&steps);
  // Cancels from inside the first progress event. With the stepping clock that event follows the
  // first file, so exactly one file is complete when the cancel is seen.
  shell_->on_emit = [](const nlohmann::json&) { cancel_copy(); };
  auto r = copy({at("a/report.pdf"), at("b/report.pdf"), at("b/README")}, options(CopyMode::Folder, CopyStructure::Flat));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Copy cancelled — kept the 1 completed item(s).");
  EXPECT_TRUE(std::filesystem::exists(dest() / "picked" / "report.pdf"));
  // The second source would have been written under this name.
  EXPECT_FALSE(std::filesystem::exists(dest() / "picked" / "report_1.pdf"));
  // The cancel of the last copy does not reach the next one.
  shell_->on_emit = nullptr;
  // Nothing is running at this point. The copy below must still start, which shows both that a
  // stale cancel is dropped and that the cancelled copy gave up its slot.
  cancel_copy();
  EXPECT_TRUE(copy({at("b/README")}, options(CopyMode::Folder, CopyStructure::Flat)));
}

TEST_F(Copy, ZipArchivesPassUnzipAndOurReader) {
  write_file(root() / "b" / "보고서.txt", "한국어");
  // A real file with the very name that the second report.pdf is given. The names are handed out
  // in order: report.pdf, then report_1.pdf for the clash, then report_1_1.pdf for this one.
  write_file(root() / "b" / "report_1.pdf", "third");
  auto r = copy({at("a/report.pdf"), at("b/report.pdf"), at("b/report_1.pdf"), at("b/보고서.txt"), at("b")},
                options(CopyMode::Zip, CopyStructure::Flat, "Results"));
  ASSERT_TRUE(r) << r.error().text();
  const auto zip = dest() / "Results.zip";
  EXPECT_EQ(r->destination, zip.string());
  EXPECT_EQ(r->counts.copied, 4u);
  // The folder "b" at the end of the list.
  EXPECT_EQ(r->counts.skipped, 1u);
  EXPECT_EQ(unzip_test(zip), 0);
  EXPECT_EQ(zip_names(zip), (std::vector<std::string>{"report.pdf", "report_1.pdf", "report_1_1.pdf", "보고서.txt"}));
  auto archive = extract::ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(*archive->find("보고서.txt"), 100).value_or(""), "한국어");
  // The name is taken: "_1"; a name ending in .ZIP keeps its name.
  auto again = copy({at("a/report.pdf")}, options(CopyMode::Zip, CopyStructure::Preserve, "Results"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->destination, (dest() / "Results_1.zip").string());
  // Preserve works for entries as it does for folders: the full path without its leading slash.
  EXPECT_EQ(zip_names(dest() / "Results_1.zip"), std::vector<std::string>{root().string().substr(1) + "/a/report.pdf"});
  // An empty list of sources is no error: it still makes an archive and sends a final event.
  auto upper = copy({}, options(CopyMode::Zip, CopyStructure::Flat, "Empty.ZIP"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->destination, (dest() / "Empty.ZIP").string());
  // An archive without entries is the bare end record (unzip only warns about it, and
  // libarchive does not recognise it at all).
  EXPECT_EQ(read_file(dest() / "Empty.ZIP"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(shell_->payloads("copy-progress").back().dump(),
            R"({"copied":0,"current":"","destination":")" + (dest() / "Empty.ZIP").string() +
                R"(","done":true,"errors":0,"skipped":0,"total":0})");
}

TEST_F(Copy, ACancelledZipIsDeleted) {
  StepClock steps;
  set_clock_for_testing(&steps);
  // Comes after the first entry is written. A folder copy keeps what is done at this point, but an
  // archive without its closing directory is of no use, so the whole file must go.
  shell_->on_emit = [](const nlohmann::json&) { cancel_copy(); };
  auto r = copy({at("a/report.pdf"), at("b/report.pdf")}, options(CopyMode::Zip, CopyStructure::Flat, "Results"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Copy cancelled — the partial zip was deleted.");
  EXPECT_FALSE(std::filesystem::exists(dest() / "Results.zip"));
}

TEST_F(Copy, CopiesFromAndToAShareGoThroughHelpersAndComeOutTheSame) {
  // Three full chunks and 17 bytes more, so the content needs several transfers and the last one
  // is short.
  std::string big(3 * bounded_io::MAX_CHUNK + 17, '\0');
  // A changing pattern (0, 4, 8, 13 and so on, cut to a byte) instead of zeros, so that a lost or
  // blank stretch shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 / 7);
  write_file(root() / "a" / "big.bin", big);
  write_file(dest() / "picked" / "report.pdf", "already here");
  sorvik::testing::ScopedNetworkFolder share(dir_.path().string());  // sources and destination
  // Without these two checks the test could pass on direct reads and writes and say nothing about
  // the helpers.
  ASSERT_TRUE(bounded_io::goes_through_helper(at("a/big.bin")));
  ASSERT_TRUE(bounded_io::goes_through_helper(dest().string()));

  // The same mix of file, folder and missing source as in the local copy, so the counts and the
  // error text can be held against it.
  auto r = copy({at("a/report.pdf"), at("a/big.bin"), at("b"), at("gone.txt")},
                options(CopyMode::Folder, CopyStructure::Flat));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->counts.copied, 2u);
  EXPECT_EQ(r->counts.skipped, 1u);
  EXPECT_EQ(r->counts.errors, 1u);
  EXPECT_EQ(r->counts.first_error, "gone.txt: The file no longer exists — No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dest() / "picked" / "report.pdf"), "already here");
  EXPECT_EQ(read_file(dest() / "picked" / "report_1.pdf"), "a/report.pdf");
  EXPECT_EQ(read_file(dest() / "picked" / "big.bin"), big);

  // The missing source fails in the middle of writing an archive; the entries before it must stay
  // readable.
  auto z = copy({at("a/report.pdf"), at("a/big.bin"), at("gone.txt")},
                options(CopyMode::Zip, CopyStructure::Flat, "Results"));
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->counts.copied, 2u);
  EXPECT_EQ(z->counts.errors, 1u);
  const auto zip = dest() / "Results.zip";
  EXPECT_EQ(unzip_test(zip), 0);
  auto archive = extract::ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  // The limit is one byte above the expected size, so it cannot be what shortens the content.
  EXPECT_EQ(archive->read(*archive->find("big.bin"), big.size() + 1).value_or(""), big);
  // Nothing of ours is left behind under a temporary name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest())) {
    // Runs after both copies, so it covers the folder and the zip mode, the failed source
    // included.
    EXPECT_FALSE(e.path().filename().string().starts_with(".sorvik-part-")) << e.path();
  }
}

TEST(ZipWriterTest, ARemovedEntryLeavesTheOthersWhole) {
  TempDir dir;
  const auto path = dir / "t.zip";
  // The writer works on an open descriptor and the test closes it. The inner block ends the
  // writer's life before that happens.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  {
    ZipWriter zip(fd);
    const DosTime when = dos_time_utc(1'700'000'000);
    const std::string big(3 << 20, 'x');  // past the writer's buffer, so the cut reaches the file
    ASSERT_TRUE(zip.start_entry("keep.txt", when));
    // The length is given so that the literal's closing zero byte stays out of the entry.
    ASSERT_TRUE(zip.write(std::span<const char>("kept", 4)));
    ASSERT_TRUE(zip.finish_entry());
    ASSERT_TRUE(zip.start_entry("drop.bin", when));
    ASSERT_TRUE(zip.write(big));
    // Called in place of finish_entry(), while the entry is still open. The next entry then starts
    // where this one began, and the offsets in the archive's directory have to agree with that.
    ASSERT_TRUE(zip.remove_entry());
    ASSERT_TRUE(zip.start_entry("also.txt", when));
    ASSERT_TRUE(zip.write(std::span<const char>("also", 4)));
    // "also.txt" was never finished by hand: finish() closes the open entry before it ends the
    // archive.
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
  EXPECT_EQ(sorvik::testing::run_process("/usr/bin/unzip", {"-tq", path.string()}).exit_code, 0);
  auto archive = extract::ZipArchive::open(path);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->member_count(), 2u);
  EXPECT_EQ(archive->read(*archive->find("keep.txt"), 10).value_or(""), "kept");
  EXPECT_EQ(archive->read(*archive->find("also.txt"), 10).value_or(""), "also");
  // Every entry carries the archive's one UTC time (2023-11-14 22:13:20, two-second steps).
  const auto listing = sorvik::testing::run_process("/usr/bin/unzip", {"-Z", "-T", path.string()});
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n') >= 2, true);
  // DOS times count seconds in steps of two; 20 is even, so the time comes back unchanged.
  EXPECT_NE(listing.out.find("20231114.221320"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("-rw-r--r--"), std::string::npos) << listing.out;
}

TEST(ZipWriterTest, ManyEntriesGetZip64EndRecords) {
  TempDir dir;
  const auto path = dir / "many.zip";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  {
    ZipWriter zip(fd, 1);
    const DosTime when = dos_time_utc(1'700'000'000);
    // 70,000 is more than the 65,535 entries that the 16-bit count of the ordinary end record can
    // hold, so the Zip64 records are needed. The entries are empty, which keeps the file small.
    for (int i = 0; i < 70'000; ++i) {
      ASSERT_TRUE(zip.start_entry(std::to_string(i), when));
      ASSERT_TRUE(zip.finish_entry());
    }
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
  EXPECT_EQ(sorvik::testing::run_process("/usr/bin/unzip", {"-tq", path.string()}).exit_code, 0);
}

}  // namespace
}  // namespace sorvik::fileops::test
