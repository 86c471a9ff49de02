// The change journal: record parsing and classification on byte fixtures, and catch-ups over a
// journal written into a real image (exact upserts and removals, Lost and Unavailable).
#include <gtest/gtest.h>

#include <filesystem>

#include "image_fixture.h"
#include "record_builder.h"
#include "volumes/usn_records.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

using fixtures::UsnRecordSpec;
using namespace usn;

constexpr std::uint32_t CLOSE = REASON_CLOSE;

// Builds a record whose header fields may contradict each other. The buffer is 8 bytes longer than
// the stated length, and those bytes stay zero, so a parser that gets past the record finds a zero
// length next. Callers resize the result to cut a record short or to join records.
std::vector<std::uint8_t> v2_record(std::uint32_t length, std::uint16_t name_offset, std::uint16_t name_length,
                                    std::uint16_t major = 2) {
  std::vector<std::uint8_t> r(std::max<std::uint32_t>(length, 8) + 8, 0);
  testing::put32(r, 0, length);
  testing::put16(r, 4, major);
  // Guards the name fields at 56 to 59. A stated length of 56 still yields a 64-byte buffer, so
  // they are written there, beyond the record's own end.
  if (r.size() >= 60) {
    testing::put16(r, 56, name_length);
    testing::put16(r, 58, name_offset);
  }
  return r;
}

TEST(UsnRecords, MalformedRecordsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  auto too_long = v2_record(64, 60, 0);
  // The header still says 64 bytes while only 40 remain.
  too_long.resize(40);
  // The lengths 56 and 72 are multiples of 8, so those cases fail for being too short and not for
  // alignment. In the last case the name would end at 60 + 8 = 68, past the 64-byte record.
  const Case cases[] = {
      {too_long, "RecordLength exceeds the bytes actually returned"},
      {v2_record(66, 60, 0), "RecordLength is not a multiple of 8"},
      {v2_record(56, 56, 0), "V2 record shorter than USN_RECORD_V2"},
      {v2_record(72, 60, 0, 3), "V3 record shorter than USN_RECORD_V3"},
      {v2_record(64, 60, 8), "FileNameOffset/FileNameLength exceeds the record's own RecordLength"},
  };
  for (const Case& c : cases) {
    const auto p = parse_usn_records(c.bytes);
    ASSERT_TRUE(p.error) << c.error;
    EXPECT_EQ(*p.error, c.error);
  }
  // Another major version is skipped, a zero length ends the page.
  auto two = v2_record(64, 60, 4, 4);
  // Dropping the 8 spare bytes puts the next record directly at offset 64; otherwise the zeros
  // would end the page before it was reached.
  two.resize(64);
  auto ok = v2_record(64, 60, 4);
  ok.resize(64);
  two.insert(two.end(), ok.begin(), ok.end());
  two.resize(two.size() + 16, 0);
  const auto p = parse_usn_records(two);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.records.size(), 1u);
  EXPECT_TRUE(p.hit_zero);
  // Two records of 64 bytes: the skipped version counts as consumed, the zero tail does not.
  EXPECT_EQ(p.consumed, 128u);
}

// An empty kind means the record yields no change. Most reasons count once CLOSE is set, when the
// file's changes are complete; the old name of a rename is taken at once, because the closing
// record carries the new name.
TEST(UsnRecords, Classification) {
  struct Case {
    std::uint32_t reason;
    std::uint32_t attributes;
    std::optional<UsnChangeKind> kind;
  };
  const Case cases[] = {
      {REASON_RENAME_OLD_NAME, 0, UsnChangeKind::Remove},  // without CLOSE too
      {REASON_DATA_EXTEND, 0, std::nullopt},               // not closed
      {REASON_FILE_DELETE | CLOSE, 0, UsnChangeKind::Remove},
      {REASON_FILE_CREATE | CLOSE, 0x10, UsnChangeKind::Upsert},
      {REASON_BASIC_INFO_CHANGE | CLOSE, 0x10, std::nullopt},  // a folder's attributes only
      {REASON_BASIC_INFO_CHANGE | CLOSE, 0x20, UsnChangeKind::Upsert},
      {REASON_HARD_LINK_CHANGE | CLOSE, 0, UsnChangeKind::Upsert},
      {0x00040000 | CLOSE, 0, std::nullopt},  // a security change
  };
  for (const Case& c : cases) EXPECT_EQ(classify_usn_record(c.reason, c.attributes), c.kind) << std::hex << c.reason;
}

// A path takes the place of its last change, not its first. Here /a moves to its third-position
// upsert, /b keeps its removal from the fourth, and /A stays separate because paths are compared
// with their letter case.
TEST(UsnRecords, DedupeKeepsTheNewestChangeOfEachPathInJournalOrder) {
  using K = UsnChangeKind;
  const std::vector<UsnChange> in = {{K::Upsert, "/a"}, {K::Upsert, "/b"}, {K::Upsert, "/a"}, {K::Remove, "/b"},
                                     {K::Upsert, "/A"}};
  EXPECT_EQ(dedupe_usn_changes(in), (std::vector<UsnChange>{{K::Upsert, "/a"}, {K::Remove, "/b"}, {K::Upsert, "/A"}}));
}

// An image with a tree and a journal of the changes a session on another system made.
class Catchup : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kId = 0x1D9A2B3C4D5E6F70ull;
  // The first valid position, 12800, lies inside a page and not on its boundary, so reading has to
  // cope with a start in the middle of a page.
  static constexpr std::int64_t kFirst = 3 * 4096 + 512;  // a sparse range precedes the records

  void SetUp() override {
    image_ = (dir_.path() / "j.img").string();
    std::string error;
    ASSERT_TRUE(fixtures::make_ntfs_image(image_, {}, error)) << error;
    img_ = fixtures::NtfsImage::open(image_, error);
    ASSERT_TRUE(img_) << error;
    ASSERT_TRUE(img_->mkdir("docs") && img_->add_file("docs/a.txt", 5) && img_->add_file("docs/renamed.txt") &&
                img_->add_file("docs/new.txt") && img_->add_file("docs/v3.txt") && img_->mkdir("newdir") &&
                img_->add_file("temp.txt") && img_->mkdir("gone") && img_->add_file("gone/inner.txt") &&
                img_->mkdir("Other") && img_->add_file("Other/x.txt"))
        << img_->error();
    // Dereferences the lookup without a check, so the path must exist in the image at the time of
    // the call.
    ref_ = [this](const std::string& p) { return *img_->reference(p); };
    root_ref_ = *img_->reference("");
    // These references are taken before the removals below, since a removed path can no longer be
    // looked up; the session's records still have to name the deleted files.
    temp_ref_ = ref_("temp.txt");
    gone_ref_ = ref_("gone");
    inner_ref_ = ref_("gone/inner.txt");
    // The inner file goes before its folder, which is then empty when it is removed.
    ASSERT_TRUE(img_->remove("temp.txt") && img_->remove("gone/inner.txt") && img_->remove("gone")) << img_->error();
    ASSERT_TRUE(img_->create_journal(kId, kFirst)) << img_->error();
  }

  // The ASSERT leaves only this helper: a failed append marks the test as failed, but
  // write_session() carries on with the next record.
  void record(unsigned major, std::uint64_t file, std::uint64_t parent, std::uint32_t reason, std::uint32_t attrs,
              const std::string& name) {
    ASSERT_TRUE(img_->append_usn_record(UsnRecordSpec{major, file, parent, reason, attrs, name})) << img_->error();
  }

  // The session's changes, in journal order.
  void write_session() {
    const auto docs = ref_("docs");
    record(2, ref_("docs/new.txt"), docs, REASON_FILE_CREATE, 0x20, "new.txt");
    record(2, ref_("docs/new.txt"), docs, REASON_FILE_CREATE | CLOSE, 0x20, "new.txt");
    // Sixty identical changes must collapse into a single upsert.
    for (int i = 0; i < 60; ++i) record(2, ref_("docs/a.txt"), docs, REASON_DATA_EXTEND | CLOSE, 0x20, "a.txt");
    record(2, temp_ref_, root_ref_, REASON_FILE_CREATE | CLOSE, 0x20, "temp.txt");
    // Follows the creation of the same path, so only the removal survives deduplication.
    record(2, temp_ref_, root_ref_, REASON_FILE_DELETE | CLOSE, 0x20, "temp.txt");
    // The reference belongs to a file now called renamed.txt, so the removed path has to come from
    // the record's own name and parent.
    record(2, ref_("docs/renamed.txt"), docs, REASON_RENAME_OLD_NAME, 0x20, "old.txt");
    record(2, ref_("docs/renamed.txt"), docs, REASON_RENAME_NEW_NAME | CLOSE, 0x20, "renamed.txt");
    record(2, ref_("newdir"), root_ref_, REASON_FILE_CREATE | CLOSE, 0x10, "newdir");
    // A change to a folder's attributes alone yields nothing, which is why "docs" itself is not
    // expected.
    record(2, ref_("docs"), root_ref_, REASON_BASIC_INFO_CHANGE | CLOSE, 0x10, "docs");
    record(2, inner_ref_, gone_ref_, REASON_FILE_DELETE | CLOSE, 0x20, "inner.txt");  // both gone: dropped
    record(3, ref_("docs/v3.txt"), docs, REASON_DATA_OVERWRITE | CLOSE, 0x20, "v3.txt");
    record(4, ref_("docs/v3.txt"), docs, REASON_FILE_DELETE | CLOSE, 0x20, "v4.txt");  // unknown version: skipped
    record(2, ref_("Other/x.txt"), ref_("Other"), REASON_DATA_EXTEND | CLOSE, 0x20, "x.txt");
  }

  // The prefix m must end in a slash, as the paths are appended directly. The order is that of
  // each path's last change in the journal.
  std::vector<UsnChange> expected(const std::string& m) const {
    using K = UsnChangeKind;
    return {{K::Upsert, m + "docs/new.txt"},    {K::Upsert, m + "docs/a.txt"},  {K::Remove, m + "temp.txt"},
            {K::Remove, m + "docs/old.txt"},    {K::Upsert, m + "docs/renamed.txt"}, {K::Upsert, m + "newdir"},
            {K::Upsert, m + "docs/v3.txt"},     {K::Upsert, m + "Other/x.txt"}};
  }

  // Tests close the image before the catch-up opens it by path, and read journal_end() before
  // closing.
  bool close() { return img_->close(); }

  // Declared first and so destroyed last: the folder holding the image outlives img_.
  sorvik::testing::TempDir dir_;
  std::string image_;
  std::unique_ptr<fixtures::NtfsImage> img_;
  std::function<std::uint64_t(const std::string&)> ref_;
  std::uint64_t root_ref_ = 0, temp_ref_ = 0, gone_ref_ = 0, inner_ref_ = 0;
};

TEST_F(Catchup, YieldsExactlyTheSessionsUpsertsAndRemovals) {
  write_session();
  const std::int64_t end = img_->journal_end();
  ASSERT_TRUE(close());
  EXPECT_EQ(journal_position_device(image_), (JournalPosition{kId, end}));

  auto r = usn_catch_up_device(image_, "/m/", "/m/", kId, kFirst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changes, expected("/m/"));
  // The returned position is the journal's end, ready to be passed in as the start of the next
  // catch-up, as the following call does.
  EXPECT_EQ(r->position, (JournalPosition{kId, end}));

  // Nothing new since: no changes, the same position.
  auto again = usn_catch_up_device(image_, "/m/", "/m/", kId, end);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(again->position, r->position);

  // A folder below the root: only changes under it, its name compared with its letter case
  // ("/m/DOCS" is another folder, holding none of them).
  auto docs = usn_catch_up_device(image_, "/m/", "/m/docs", kId, kFirst);
  ASSERT_TRUE(docs);
  // Filtering keeps journal order and leaves five of the eight changes: new.txt, a.txt, the
  // removal of old.txt, renamed.txt and v3.txt.
  std::vector<UsnChange> under;
  for (const auto& c : expected("/m/")) {
    if (c.path.starts_with("/m/docs/")) under.push_back(c);
  }
  EXPECT_EQ(docs->changes, under);
  auto other = usn_catch_up_device(image_, "/m/", "/m/DOCS", kId, kFirst);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->changes.empty());
}

TEST_F(Catchup, MountedVolumeIsReadThroughItsMountPoint) {
  write_session();
  const std::int64_t end = img_->journal_end();
  ASSERT_TRUE(close());
  testing::FuseMount mount(image_, dir_.path() / "mnt", true);
  if (!mount.mounted()) GTEST_SKIP() << "FUSE mount not available here: " << mount.reason();
  const std::string root = mount.root();
  EXPECT_EQ(journal_position(root), (JournalPosition{kId, end}));
  EXPECT_FALSE(journal_position(root + "docs/"));  // a folder is no drive root
  auto r = usn_catch_up(root, kId, kFirst);
  ASSERT_TRUE(r);
  // The mount root ends in a slash, so it can serve directly as the path prefix.
  EXPECT_EQ(r->changes, expected(root));
  EXPECT_EQ(usn_catch_up(dir_.path().string() + "/", kId, kFirst).error(), CatchUpError::Unavailable);  // not NTFS
}

TEST_F(Catchup, ChangedJournalOrLostPositionIsLost) {
  write_session();
  const std::int64_t end = img_->journal_end();
  ASSERT_TRUE(close());
  // The position is valid and the journal ID alone differs, which is enough to lose it: positions
  // have meaning only within one journal.
  EXPECT_EQ(usn_catch_up_device(image_, "/m/", "/m/", kId + 1, kFirst).error(), CatchUpError::Lost);
  EXPECT_EQ(usn_catch_up_device(image_, "/m/", "/m/", kId, kFirst - 8).error(), CatchUpError::Lost);  // before the valid range
  // A position past the end can't have come from this journal's present contents, so it is refused
  // and not treated as "nothing new". The end itself is accepted, as the first test shows.
  EXPECT_EQ(usn_catch_up_device(image_, "/m/", "/m/", kId, end + 4096).error(), CatchUpError::Lost);
}

TEST_F(Catchup, MalformedRecordIsUnavailableAndReturnsNothing) {
  write_session();
  std::vector<std::uint8_t> bad(64, 0);
  testing::put32(bad, 0, 66);  // not a multiple of 8
  testing::put16(bad, 4, 2);
  // The bad record follows the whole valid session, so the error below also shows that changes
  // already parsed are withheld and not returned as a partial list.
  ASSERT_TRUE(img_->append_journal_bytes(bad));
  ASSERT_TRUE(close());
  EXPECT_EQ(usn_catch_up_device(image_, "/m/", "/m/", kId, kFirst).error(), CatchUpError::Unavailable);
}

TEST(CatchupWithoutJournal, VolumeWithoutJournalHasNoPositionAndIsLost) {
  sorvik::testing::TempDir dir;
  const auto image = (dir.path() / "plain.img").string();
  std::string error;
  ASSERT_TRUE(fixtures::make_ntfs_image(image, {}, error)) << error;
  EXPECT_FALSE(journal_position_device(image));
  // Lost means the volume could be read but can't continue from the given position; the missing
  // image below can't be read at all and gives Unavailable.
  EXPECT_EQ(usn_catch_up_device(image, "/m/", "/m/", 1, 0).error(), CatchUpError::Lost);
  EXPECT_EQ(usn_catch_up_device((dir.path() / "missing.img").string(), "/m/", "/m/", 1, 0).error(),
            CatchUpError::Unavailable);
}

}  // namespace
}  // namespace sorvik::volumes
