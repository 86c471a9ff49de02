// Boot sectors, file records, run lists and the store assembly on byte fixtures: what the
// scan takes from each structure and what it skips, without any image.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "names/store.h"
#include "record_builder.h"
#include "volumes/mft_records.h"
#include "volumes/ntfs_format.h"
#include "volumes/ntfs_volume.h"

namespace sorvik::volumes {
namespace {

using testing::boot_sector;
using testing::RecordBuilder;

TEST(BootSector, GeometryRules) {
  struct Case {
    std::uint16_t bps;
    std::uint8_t spc;
    std::int8_t code;
    std::uint64_t record_size;  // 0: refused
  };
  const Case cases[] = {
      {512, 8, -10, 1024},   // 0xF6: 2^10 bytes
      {512, 8, 0, 0},        // 2^0 = 1 byte: below 1024
      {512, 8, -128, 0},     // 2^128 is out of range: 0 bytes
      {512, 1, 2, 0},        // two 512-byte clusters: larger than a cluster
      {4096, 1, 1, 4096},    // one 4096-byte cluster
      {256, 8, -10, 0},      // sectors below 512 bytes
      {512, 0, -10, 0},      // no sectors per cluster
  };
  for (const Case& c : cases) {
    const auto g = ntfs::parse_boot_sector(boot_sector(c.bps, c.spc, c.code));
    if (c.record_size == 0) {
      EXPECT_FALSE(g) << c.bps << " " << int(c.spc) << " " << int(c.code);
    } else {
      ASSERT_TRUE(g) << int(c.code);
      EXPECT_EQ(g->record_size, c.record_size);
      EXPECT_EQ(g->mft_start, 4 * g->cluster_size);
    }
  }
  auto wrong = boot_sector(512, 8, -10);
  wrong[3] = 'X';
  EXPECT_FALSE(ntfs::parse_boot_sector(wrong));
  auto overflow = boot_sector(512, 8, -10, ~std::uint64_t{0});
  EXPECT_FALSE(ntfs::parse_boot_sector(overflow));
}

std::vector<std::uint8_t> runs_attr_bytes(const std::vector<std::uint8_t>& runs) {
  return RecordBuilder().nonresident_data(0, 1 << 20, runs).build();
}

TEST(RunList, DecodesOffsetsSparseRunsAndStopsAtBadHeaders) {
  // 0x21: 1 count byte, 2 offset bytes. Second run goes back by 0x10 clusters; then a sparse run;
  // then a header with a 9-byte count field ends the list, the runs before it stand.
  const std::vector<std::uint8_t> runs = {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x01, 0x05, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  const auto rec = runs_attr_bytes(runs);
  std::vector<std::uint8_t> fixed = rec;
  ASSERT_TRUE(ntfs::fix_file_record(fixed));
  std::optional<ntfs::Attribute> data;
  ntfs::walk_attributes(fixed, [&](const ntfs::Attribute& a) {
    if (a.type == 0x80) data = a;
    return true;
  });
  ASSERT_TRUE(data);
  const auto list = ntfs::decode_run_list(*data);
  EXPECT_FALSE(list.complete);
  ASSERT_EQ(list.runs.size(), 3u);
  EXPECT_EQ(list.runs[0].lcn, 0x100);
  EXPECT_EQ(list.runs[0].length, 0x10u);
  EXPECT_EQ(list.runs[1].lcn, 0x100 - 0x10);
  EXPECT_EQ(list.runs[1].vcn, 0x10u);
  EXPECT_TRUE(list.runs[2].sparse);
  EXPECT_EQ(list.runs[2].vcn, 0x18u);

  // The MFT layout keeps only stored runs as extents.
  const auto layout = ntfs::read_mft_layout(fixed);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->extents.size(), 2u);
  EXPECT_EQ(layout->data_size, 1u << 20);
}

TEST(MftLayout, RecordWithoutDataOrWithMalformedAttributeFails) {
  auto no_data = RecordBuilder().in_use().standard_info(0, 0, 0).build();
  ASSERT_TRUE(ntfs::fix_file_record(no_data));
  EXPECT_FALSE(ntfs::read_mft_layout(no_data));

  auto bad = RecordBuilder().in_use().raw_attribute({0x10, 0, 0, 0, 8, 0, 0, 0}).build();  // length 8
  ASSERT_TRUE(ntfs::fix_file_record(bad));
  EXPECT_FALSE(ntfs::read_mft_layout(bad));

  // A $DATA header shorter than 0x38 bytes gives data size 0: no records to read.
  std::vector<std::uint8_t> short_attr(0x30, 0);
  testing::put32(short_attr, 0, 0x80);
  testing::put32(short_attr, 4, 0x30);
  short_attr[8] = 1;
  auto short_rec = RecordBuilder().in_use().raw_attribute(short_attr).build();
  ASSERT_TRUE(ntfs::fix_file_record(short_rec));
  const auto layout = ntfs::read_mft_layout(short_rec);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->data_size, 0u);
}

// One chunk made of the given records, numbered from `first`.
mft::ParsedBatch parse(const std::vector<std::vector<std::uint8_t>>& records, std::uint64_t first = 30) {
  std::vector<std::uint8_t> chunk;
  for (const auto& r : records) chunk.insert(chunk.end(), r.begin(), r.end());
  return mft::parse_chunk(chunk, first, 1024);
}

std::string name_of(const mft::ParsedBatch& b, const mft::NameInfo& n) { return b.name_text.substr(n.offset, n.length); }

TEST(RecordParsing, SkipsBadRecordsAndKeepsWhatEachAttributeGives) {
  auto torn = RecordBuilder().in_use().file_name(5, u"torn").build();
  torn[0x1FE] ^= 0xFF;  // the first block's tail no longer holds the sequence number
  const auto one_block = RecordBuilder().in_use().usa_count(1).file_name(5, u"single").build();
  const auto unused = RecordBuilder().in_use(false).file_name(5, u"unused").standard_info(1, 2, 0).build();
  const auto bare = RecordBuilder().in_use().file_name(5, u"bare").build();
  const auto b = parse({torn, one_block, unused, bare});

  EXPECT_EQ(b.examined, 4u);
  ASSERT_EQ(b.records.size(), 2u);  // the torn and the unused record give nothing at all
  EXPECT_EQ(b.records[0].record, 31u);
  EXPECT_EQ(b.records[1].record, 33u);
  EXPECT_EQ(b.records[1].mtime, 0);  // no $STANDARD_INFORMATION
  EXPECT_EQ(b.records[1].attributes, 0u);
  ASSERT_EQ(b.names.size(), 2u);
  EXPECT_EQ(name_of(b, b.names[0]), "single");
  EXPECT_EQ(name_of(b, b.names[1]), "bare");
}

TEST(RecordParsing, NamesTimesAndSizes) {
  const auto r = RecordBuilder()
                     .in_use()
                     .standard_info_raw(0, testing::filetime(1700000000))
                     .file_name(5, u"LongName.txt", 1)
                     .file_name(5, u"LONGNA~1.TXT", 2)  // DOS twin of the long name: dropped
                     .file_name(7, u"OTHER~1.TXT", 2)   // DOS name of another parent: kept
                     .file_name(5, u"", 1)              // 0 units: a name of 0 bytes
                     .file_name(5, u"x", 1, 65)         // value of 65 bytes: no name
                     .file_name(5, std::u16string(1, char16_t(0xD800)), 1)
                     .resident_data(17)
                     .resident_data(99, u"ads")  // a named stream never gives the size
                     .build();
  const auto b = parse({r});
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].ctime, -11644473600);
  EXPECT_EQ(b.records[0].mtime, 1700000000);
  EXPECT_TRUE(b.records[0].has_size);
  EXPECT_EQ(b.records[0].size, 17u);
  std::vector<std::string> got;
  for (const auto& n : b.names) got.push_back(name_of(b, n));
  EXPECT_EQ(got, (std::vector<std::string>{"LongName.txt", "OTHER~1.TXT", "", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(b.names[1].is_dos);
}

TEST(RecordParsing, NonResidentDataAndExtensionRecords) {
  const auto later_piece = RecordBuilder().in_use().nonresident_data(8, 5000).build();
  const auto first_piece = RecordBuilder().in_use().nonresident_data(0, 123456).build();
  const auto ext = RecordBuilder().in_use().base(40).file_name(5, u"in-extension").build();
  const auto b = parse({later_piece, first_piece, ext});
  ASSERT_EQ(b.records.size(), 3u);
  EXPECT_FALSE(b.records[0].has_size);
  EXPECT_EQ(b.records[1].size, 123456u);
  EXPECT_EQ(b.records[2].base, 40u);
  EXPECT_EQ(b.records[2].record, 32u);
  ASSERT_EQ(b.names.size(), 1u);
  EXPECT_EQ(b.names[0].record_index, 2u);
}

// ---- Assembly ----

struct Tree {
  std::vector<std::vector<std::uint8_t>> records;  // record k has number first + k
  std::uint64_t first = 24;
  void add(std::vector<std::uint8_t> r) { records.push_back(std::move(r)); }
};

// The store's entries as "path|size|mtime|ctime|dir|listed", for a chunk starting at record 0.
std::multiset<std::string> assemble(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& records,
                                    bool skip_hidden = false, bool include_all = false) {
  std::uint32_t count = 0;
  for (const auto& [n, r] : records) count = std::max(count, n + 1);
  std::vector<std::uint8_t> chunk(count * 1024, 0);
  for (const auto& [n, r] : records) std::copy(r.begin(), r.end(), chunk.begin() + n * 1024);
  mft::MergeState merge(count);
  // Two batches, so names from different chunks meet in the merge.
  const std::uint32_t half = count / 2;
  merge.merge(mft::parse_chunk(std::span(chunk).first(half * 1024), 0, 1024));
  merge.merge(mft::parse_chunk(std::span(chunk).subspan(half * 1024), half, 1024));
  const auto store = merge.assemble("/v/", skip_hidden, include_all);
  std::multiset<std::string> out;
  for (std::uint32_t i = 0; i < store.count(); ++i) {
    out.insert(names::full_path(store, i) + "|" + std::to_string(store.size[i]) + "|" + std::to_string(store.mtime[i]) +
               "|" + std::to_string(store.ctime[i]) + "|" + (store.is_dir(i) ? "d" : "f") + "|" +
               ((store.flags[i] & names::ENTRY_LISTED) ? "L" : "-"));
  }
  return out;
}

RecordBuilder file(std::uint64_t parent, const std::u16string& name) {
  return std::move(RecordBuilder().in_use().standard_info(100, 200, 0).file_name(parent, name));
}
RecordBuilder folder(std::uint64_t parent, const std::u16string& name, std::uint32_t attributes = 0) {
  return std::move(RecordBuilder().in_use().dir().standard_info(100, 200, attributes).file_name(parent, name));
}

TEST(Assembly, HardLinksExtensionsAndDuplicateNames) {
  const auto s = assemble({
      {5, folder(5, u".").build()},  // the root folder's own record gives no entry
      {11, folder(5, u"$Extend").build()},
      {12, file(11, u"$Quota").build()},  // below a file-system record: left out with it
      {30, folder(5, u"a").build()},
      {31, folder(5, u"b").build()},
      // Hard links in two folders: two entries with one size and time.
      {32, file(30, u"linked.txt").file_name(31, u"linked.txt").resident_data(7).build()},
      // Long name in an extension record, DOS name in the base record, same folder: one entry.
      {33, RecordBuilder().in_use().standard_info(100, 300, 0).file_name(30, u"LONGNA~1.TXT", 2).build()},
      {34, RecordBuilder().in_use().base(33).file_name(30, u"long name.txt", 1).build()},
      // The same (parent, text) in a base and an extension record: one entry.
      {35, file(31, u"twice").build()},
      {36, RecordBuilder().in_use().base(35).file_name(31, u"twice").build()},
      // Orphans: a parent that is a file, one not in use, one beyond the record count.
      {37, file(32, u"under-a-file").build()},
      {38, file(39, u"under-unused").build()},
      {39, RecordBuilder().in_use(false).dir().file_name(5, u"gone").build()},
      {40, file(5000, u"beyond").build()},
      // A pre-1970 creation time takes the modification time.
      {41, RecordBuilder().in_use().standard_info(-5, 400, 0).file_name(5, u"old").build()},
  });
  const std::multiset<std::string> want = {
      "/v/a|0|200|100|d|L",
      "/v/b|0|200|100|d|L",
      "/v/a/linked.txt|7|200|100|f|L",
      "/v/b/linked.txt|7|200|100|f|L",
      "/v/a/long name.txt|0|300|100|f|L",
      "/v/b/twice|0|200|100|f|L",
      "/v/old|0|400|400|f|L",
  };
  EXPECT_EQ(s, want);
}

TEST(Assembly, SkipListDotNamesAndHiddenRecords) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records = {
      {30, folder(5, u"node_modules").build()},
      {31, file(30, u"inside.js").build()},
      {32, folder(5, u"Node_Modules").build()},
      {33, file(5, u".git").build()},  // the list names folders only
      {34, folder(5, u".config").build()},
      {35, file(34, u"settings").build()},
      {36, folder(5, u"secret", 0x2).build()},
      {37, file(36, u"inside").build()},
  };
  EXPECT_EQ(assemble(records), (std::multiset<std::string>{
                                   "/v/Node_Modules|0|200|100|d|L",
                                   "/v/.git|0|200|100|f|-",
                                   "/v/.config|0|200|100|d|-",
                                   "/v/.config/settings|0|200|100|f|L",
                                   "/v/secret|0|200|100|d|L",
                                   "/v/secret/inside|0|200|100|f|L",
                               }));
  EXPECT_EQ(assemble(records, false, true), (std::multiset<std::string>{
                                                "/v/node_modules|0|200|100|d|L",
                                                "/v/node_modules/inside.js|0|200|100|f|L",
                                                "/v/Node_Modules|0|200|100|d|L",
                                                "/v/.git|0|200|100|f|L",
                                                "/v/.config|0|200|100|d|L",
                                                "/v/.config/settings|0|200|100|f|L",
                                                "/v/secret|0|200|100|d|L",
                                                "/v/secret/inside|0|200|100|f|L",
                                            }));
  // Hidden records and dot names go with their subtrees, even with include_all.
  EXPECT_EQ(assemble(records, true, true), (std::multiset<std::string>{
                                               "/v/node_modules|0|200|100|d|L",
                                               "/v/node_modules/inside.js|0|200|100|f|L",
                                               "/v/Node_Modules|0|200|100|d|L",
                                           }));
}

TEST(Assembly, ParentLoopsAreLeftOut) {
  // Two folders that are each other's parent never reach the root.
  const auto s = assemble({
      {30, folder(31, u"x").build()},
      {31, folder(30, u"y").build()},
      {32, file(30, u"f").build()},
      {33, file(5, u"kept").build()},
  });
  EXPECT_EQ(s, (std::multiset<std::string>{"/v/kept|0|200|100|f|L"}));
}

}  // namespace
}  // namespace sorvik::volumes
