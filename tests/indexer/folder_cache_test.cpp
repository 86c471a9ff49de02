// The NAS folder cache file on real files: strict reading (a table of good and bad files, plain
// and gzip), freshness at its bounds, the order of the two names, the size bounds, and moving
// the NAS's paths onto the local folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <optional>

#include <fmt/format.h>

#include "indexer/folder_cache.h"
#include "support/testing.h"

namespace sorvik::indexer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// A gzip member of `text` (RFC 1952), written by zlib.
std::string gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper. Without it the result would not be a gzip member.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, so it comes after deflateInit2. It gives an upper
  // limit for the compressed size, which lets the single deflate call below finish with Z_FINISH
  // and return Z_STREAM_END.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Cutting it to total_out removes the unused zero
  // bytes, which would otherwise follow the trailer. The count is read before deflateEnd releases
  // the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The last write of a file, set to `t`.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  // The time is split into whole seconds and a nanosecond remainder, as timespec wants. This holds
  // for times from 1970 on: an earlier one would give a negative remainder, which utimensat
  // refuses.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first element is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failed ASSERT in a helper leaves only the helper, so the calling test would carry on with
  // the file's old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One entry is an object and the other an array, so both forms are read from the same file. The
// array's order is path, size, m, c; the object has no c, and only the object carries a text. The
// member "x" is nested to show that skipping an unknown value copes with depth.
constexpr std::string_view GOOD =
    R"({"version":1,"generated_at":1700000000,"root":"/volume1/share","walk_errors":0,"x":{"y":[1,2]},)"
    R"("files":[{"p":"/volume1/share/a.txt","s":10,"m":1700000000.9,"t":"hello"},)"
    R"(["/volume1/share/docs/b.txt",5,1700000001,1600000000]]})";

// Each case is written to disk, read, and rebased onto "/r" to count the entries that survive. The
// good file is then read once more through load_folder_cache to check the values themselves.
TEST(FolderCache, StrictReadingOfPlainAndGzipFiles) {
  struct Case {
    const char* name;
    bool gz;
    std::string bytes;
    std::optional<std::size_t> files;  // entries kept under the folder "/r"; none: rejected
  };
  const std::string good(GOOD);
  const std::string gz_good = gzip(good);
  std::string crc_broken = gz_good;
  // The trailer is eight bytes, four of CRC-32 and then four of length, so size - 6 is the third
  // CRC byte. The compressed data before it stays whole, which leaves the checksum as the thing
  // that gives the damage away.
  crc_broken[crc_broken.size() - 6] ^= 0x55;  // the CRC-32 of the trailer
  // A count of 0 and nullopt mean different things: 0 is an accepted file with no entry kept,
  // nullopt a refused file. A size of 9223372036854775808 (2^63, one past the signed 64-bit
  // maximum) costs only its entry, while a size of -1 costs the whole file.
  const Case cases[] = {
      {"object form with an unknown member", false, good, 2},
      {"gzip", true, gz_good, 2},
      {"a second gzip member changes nothing", true, gz_good + gzip("garbage"), 2},
      {"the least file", false, R"({"version":1,"files":[]})", 0},
      {"array forms, walk_errors null, trailing blank lines", false,
       "[1, 0, \"/r\", null, [[\"/r/a\", 1, 2], {\"p\": \"/r/b\", \"s\": 1, \"m\": 2}]]\r\n\n", 2},
      {"an entry too large for a file size parses and is dropped", false,
       R"({"version":1,"files":[["/r/a",9223372036854775808,1]]})", 0},
      {"truncated gzip", true, gz_good.substr(0, gz_good.size() / 2), std::nullopt},
      {"gzip with a damaged trailer", true, crc_broken, std::nullopt},
      {"not gzip at all", true, good, std::nullopt},
      {"truncated JSON", false, good.substr(0, good.size() - 3), std::nullopt},
      {"a key twice in an entry", false, R"({"version":1,"files":[{"p":"a","p":"b","s":1,"m":1}]})", std::nullopt},
      {"a key twice in the file", false, R"({"version":1,"version":1,"files":[]})", std::nullopt},
      {"an entry without m", false, R"({"version":1,"files":[{"p":"a","s":1}]})", std::nullopt},
      {"an entry array ending before m", false, R"({"version":1,"files":[["a",1]]})", std::nullopt},
      {"a sixth element", false, R"({"version":1,"files":[["a",1,2,3,"t",0]]})", std::nullopt},
      {"no files", false, R"({"version":1})", std::nullopt},
      {"negative size", false, R"({"version":1,"files":[["a",-1,2]]})", std::nullopt},
      {"version 1.0", false, R"({"version":1.0,"files":[]})", std::nullopt},
      {"version past 32 bits", false, R"({"version":4294967296,"files":[]})", std::nullopt},
      {"generated_at null", false, R"({"version":1,"generated_at":null,"files":[]})", std::nullopt},
      {"generated_at past 64 bits", false, R"({"version":1,"generated_at":18446744073709551616,"files":[]})",
       std::nullopt},
      {"a string size", false, R"({"version":1,"files":[["a","1",2]]})", std::nullopt},
      {"an entry that is a number", false, R"({"version":1,"files":[7]})", std::nullopt},
      {"a top-level string", false, R"("version")", std::nullopt},
      {"a byte-order mark", false, "\xEF\xBB\xBF" + good, std::nullopt},
      {"text after the value", false, good + "}x", std::nullopt},
      {"a comment", false, "/* nas */" + good, std::nullopt},
      {"a trailing comma", false, R"({"version":1,"files":[],})", std::nullopt},
      {"a lone surrogate", false, R"({"version":1,"root":"\ud800","files":[]})", std::nullopt},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path file = dir.path() / (tc.gz ? "c.json.gz" : "c.json");
    write_file(file, tc.bytes);
    const CacheRead read = read_cache_file(file.string(), tc.gz);
    ASSERT_EQ(read.file.has_value(), tc.files.has_value());
    // The assertion above has shown that both optionals are filled or both empty, so past this
    // line read.file and tc.files can be dereferenced.
    if (!read.file) continue;
    EXPECT_EQ(read.file->version, 1u);
    EXPECT_EQ(rebase_cache_entries(read.file->files, read.file->root, "/r").size(), *tc.files);
  }

  // What the good file holds, through the folder road.
  const fs::path share = dir.path() / "share";
  // The file has only just been written, so it counts as fresh although its generated_at is long
  // past: freshness goes by the file's modification time, not by the time stated inside it.
  write_file(share / std::string(CACHE_FILE_JSON), good);
  const auto listing = load_folder_cache(share.string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->generated_at, 1'700'000'000u);
  EXPECT_EQ(listing->walk_errors, std::optional<std::uint64_t>(0));
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->entries[0].fs_path, share / "a.txt");
  EXPECT_EQ(listing->entries[0].text, std::optional<std::string>("hello"));
  // The fraction is cut off, not rounded: 1700000000.9 becomes 1700000000.
  EXPECT_EQ(listing->entries[0].mtime, 1'700'000'000);
  // This entry gives no c, so its ctime takes the value of mtime.
  EXPECT_EQ(listing->entries[0].ctime, 1'700'000'000);
  EXPECT_EQ(listing->entries[1].fs_path, share / "docs/b.txt");
  EXPECT_EQ(listing->entries[1].ctime, 1'600'000'000);
  EXPECT_EQ(listing->entries[1].text, std::nullopt);
}

// Each case puts up to two files with chosen contents and ages in a folder, then checks which one
// load_folder_cache used, by the number of entries and by what it wrote to standard error.
TEST(FolderCache, TheFreshestUsableNameWinsAndNothingHidesAGoodPlainFile) {
  TempDir dir;
  const std::string good(GOOD);
  struct Case {
    const char* name;
    std::optional<std::string> gz;   // gzip file content (not compressed yet), or none
    // Ages are subtracted from the current time, so -1s places the last write one second in the
    // future.
    std::chrono::seconds gz_age;
    std::optional<std::string> json;
    std::chrono::seconds json_age;
    const char* line;        // a fragment of what standard error says
    std::size_t files;       // entries of the listing; 99 = no listing
  };
  // The gzip file is preferred when usable, even with 0 files against the plain file's 2. When it
  // is 25 hours old or has version 2, the plain file is used instead and the 2 entries come back.
  const Case cases[] = {
      {"only the plain file", std::nullopt, 0s, good, 0s, "loaded json cache: 2 files from", 2},
      {"a valid gzip file wins", std::string(R"({"version":1,"files":[]})"), 0s, good, 0s, "loaded gz cache: 0 files", 0},
      {"a stale gzip file", good, 25h, good, 0s, "cache too old (25h): ", 2},
      {"a gzip file of another version", std::string(R"({"version":2,"files":[]})"), 0s, good, 0s,
       "cache version mismatch: 2", 2},
      {"a plain file of another version", std::nullopt, 0s, std::string(R"({"version":2,"files":[]})"), 0s,
       "cache version mismatch: 2", 99},
      {"a file from the future", std::nullopt, 0s, good, -1s, "", 99},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new folder for each case keeps a gzip file left by one case from being picked up in the
    // next.
    const fs::path share = dir.path() / fmt::format("share{}", n++);
    fs::create_directories(share);
    // The same instant sets the file times and is passed to the loader, so the ages are exact
    // however long the writing takes.
    const auto now = std::chrono::system_clock::now();
    if (tc.gz) {
      write_file(share / std::string(CACHE_FILE_GZ), gzip(*tc.gz));
      // The time is set after the write, since writing would move it back to the present.
      set_mtime(share / std::string(CACHE_FILE_GZ), now - tc.gz_age);
    }
    if (tc.json) {
      write_file(share / std::string(CACHE_FILE_JSON), *tc.json);
      set_mtime(share / std::string(CACHE_FILE_JSON), now - tc.json_age);
    }
    ::testing::internal::CaptureStderr();
    const auto listing = load_folder_cache(share.string(), now);
    // The capture is ended before the assertions, because one that returns early would leave it
    // open.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An empty fragment is found in any string, so the case from the future checks only that there
    // is no listing.
    EXPECT_NE(err.find(tc.line), std::string::npos) << err;
    ASSERT_EQ(listing.has_value(), tc.files != 99);
    if (listing) {
      EXPECT_EQ(listing->entries.size(), tc.files);
    }
  }
}

TEST(FolderCache, FreshUpToOneDayAndOneSecondNotInTheFuture) {
  TempDir dir;
  const fs::path file = dir.path() / "c.json";
  // The content plays no part here: cache_is_fresh is asked only about the time of the last write.
  write_file(file, "{}");
  const std::chrono::system_clock::time_point written{std::chrono::seconds(1'700'000'000)};
  set_mtime(file, written);
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
    const char* line;
  };
  // The limit is 86,400 seconds with a further second of tolerance: 86,400.9 s is still fresh,
  // 86,401 s is not. The message gives whole hours, so 86,401 s reads as 24h. A write one second
  // ahead is refused without a message.
  const Case cases[] = {{0ms, true, ""},
                        {86'400'900ms, true, ""},
                        {86'401'000ms, false, "cache too old (24h): "},
                        {-1000ms, false, ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.age.count());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache_is_fresh(file.string(), written + tc.age), tc.fresh);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, tc.line[0] ? std::string(tc.line) + file.string() + "\n" : "");
  }
}

TEST(FolderCache, BoundsOnSizeEntriesAndTextsRejectTheFile) {
  TempDir dir;
  CacheBounds small;
  // The bounds are small enough for short literals to cross them, and each is inclusive where the
  // first case touches it: two entries, and "hell" with four bytes. That case is 58 bytes long,
  // within the 64.
  small.bytes = 64;
  small.entries = 2;
  small.text = 4;
  small.path = 8;
  struct Case {
    const char* name;
    bool gz;
    std::string bytes;
    CacheReject reject;
  };
  // The JSON is 24 bytes, so 40 spaces bring it to exactly 64. One more space makes 65, and the
  // gzip case unpacks to 1,064.
  const std::string padded = R"({"version":1,"files":[]})" + std::string(40, ' ');
  const Case cases[] = {
      {"within every bound", false, R"({"version":1,"files":[["/r/a",1,2,0,"hell"],["/r/b",1,2]]})",
       CacheReject::None},
      {"more bytes than the bound", false, padded + " ", CacheReject::TooLarge},
      {"more bytes once decompressed (a gzip bomb)", true, gzip(padded + std::string(1000, ' ')),
       CacheReject::TooLarge},
      {"one entry too many", false, R"({"version":1,"files":[["a",1,2],["b",1,2],["c",1,2]]})",
       CacheReject::TooManyEntries},
      {"a text too long", false, R"({"version":1,"files":[["a",1,2,0,"hello"]]})", CacheReject::TextTooLong},
      {"a path too long", false, R"({"version":1,"files":[["/r/abcdefgh",1,2]]})", CacheReject::PathTooLong},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The name has no extension and serves both kinds, so the flag passed to read_cache_file alone
    // decides whether the content is decompressed.
    const fs::path file = dir.path() / "c";
    write_file(file, tc.bytes);
    const CacheRead read = read_cache_file(file.string(), tc.gz, small);
    EXPECT_EQ(read.reject, tc.reject);
    EXPECT_EQ(read.file.has_value(), tc.reject == CacheReject::None);
  }

  // A rejection for a bound says so; a plain format error does not (nothing is reported).
  const fs::path share = dir.path() / "share";
  // The folder road is called without bounds of its own, so the path is made one byte longer than
  // the default limit.
  write_file(share / std::string(CACHE_FILE_JSON),
             R"({"version":1,"files":[[")" + std::string(MAX_CACHE_PATH_BYTES + 1, 'p') + R"(",1,2]]})");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_folder_cache(share.string()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cache rejected (a path longer than the bound): " + (share / std::string(CACHE_FILE_JSON)).string() + "\n");
}

TEST(FolderCache, PathsAreMovedOntoTheLocalFolderAndUntrustedOnesDropped) {
  const std::string folder = "/mnt/nas/share";
  struct Case {
    const char* root;
    std::string p;
    double m;
    double c;
    std::optional<std::string> fs_path;  // none: dropped
    std::int64_t mtime;
    std::int64_t ctime;
  };
  // The root must match up to a whole path component, so "shared" is not under "share", and ".."
  // is refused as a component but not inside "a..b". Times that are negative or too large become 0
  // and the entry stays. The NUL case passes the length 18, as the literal would otherwise end at
  // its 16th byte.
  const Case cases[] = {
      {"/volume1/share", "/volume1/share/a.txt", 1700000000, 0, "/mnt/nas/share/a.txt", 1700000000, 1700000000},
      {"/volume1/share/", "/volume1/share/docs//a.txt", 1700000000.9, 1600000000,
       "/mnt/nas/share/docs//a.txt", 1700000000, 1600000000},
      {"/volume1/share", "/volume1/shared/x.txt", 1, 0, std::nullopt, 0, 0},
      {"/volume1/share", "/volume1/share/../x.txt", 1, 0, std::nullopt, 0, 0},
      {"/volume1/share", "/volume1/share/a..b/x.txt", 1, 0, "/mnt/nas/share/a..b/x.txt", 1, 1},
      {"/volume1/share", "/volume1/share", 1, 0, std::nullopt, 0, 0},  // the folder itself
      {"/volume1/share", std::string("/volume1/share/a\0b", 18), 1, 0, std::nullopt, 0, 0},
      {"/", "/mnt/nas/share/docs/a.txt", 1, 0, "/mnt/nas/share/docs/a.txt", 1, 1},
      {"", "docs/a.txt", 1, 0, std::nullopt, 0, 0},
      {"/volume1/share", "/volume1/share/neg", -5, 0, "/mnt/nas/share/neg", 0, 0},
      {"/volume1/share", "/volume1/share/far", 4e9, 1e300, "/mnt/nas/share/far", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.p);
    auto out = rebase_cache_entries({CacheEntry{tc.p, 1, tc.m, tc.c, ""}}, tc.root, folder);
    ASSERT_EQ(out.size(), tc.fs_path ? 1u : 0u);
    if (!tc.fs_path) continue;
    // The native strings are compared because path equality goes by components and would treat
    // "docs//a.txt" and "docs/a.txt" as equal.
    EXPECT_EQ(out[0].fs_path.native(), *tc.fs_path);
    EXPECT_EQ(out[0].mtime, tc.mtime);
    EXPECT_EQ(out[0].ctime, tc.ctime);
    EXPECT_FALSE(out[0].is_dir);
    // The entry was given an empty text, which comes out as no text at all.
    EXPECT_FALSE(out[0].text);
  }
  // Decomposed Hangul: opened and stored by the bytes given (composition is for matching only).
  const std::string decomposed = "/volume1/share/\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt";  // 한
  auto out = rebase_cache_entries({CacheEntry{decomposed, 1, 1, 0, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"}},
                                  "/volume1/share", folder);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fs_path.native(), folder + "/\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt");
  EXPECT_EQ(out[0].db_path, folder + "/\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt");
  // Unlike the path, the text is composed: the three code points, nine bytes in the entry, become
  // the single syllable U+D55C in three bytes.
  EXPECT_EQ(out[0].text, std::optional<std::string>("\xED\x95\x9C"));
}

}  // namespace
}  // namespace sorvik::indexer
