// The master-file-table scan on real NTFS images written by the fixture maker: the listing
// equals the tree that was written, with the rules for hidden, dot and skipped names; damaged
// images give nothing; a mounted image is found and scanned through its mount point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "image_fixture.h"
#include "volumes/ntfs_volume.h"
#include "volumes/scan_listing.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

using testing::Rows;

constexpr const char* kRoot = "/mnt/image/";

class MftScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sorvik::testing::TempDir();
    std::string error;
    auto t = testing::make_tree_image(dir_->path(), kRoot, error);
    ASSERT_TRUE(t) << error;
    tree_ = new testing::TreeImage(std::move(*t));
  }
  static void TearDownTestSuite() {
    delete tree_;
    delete dir_;
  }
  static Rows scan(const ScanOptions& options, const std::string& image = tree_->path) {
    auto store = scan_mft_device(image, kRoot, options);
    EXPECT_TRUE(store);
    return store ? testing::rows_of(testing::entries_of(*store)) : Rows{};
  }
  static Rows without(Rows rows, const Rows& gone) {
    for (const auto& r : gone) rows.erase(r);
    return rows;
  }
  // A copy of the image with `bytes` written at `offset`.
  static std::string damaged(const std::string& name, std::uint64_t offset, const std::string& bytes) {
    const auto path = dir_->path() / name;
    std::filesystem::copy_file(tree_->path, path, std::filesystem::copy_options::overwrite_existing);
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path.string();
  }

  static sorvik::testing::TempDir* dir_;
  static testing::TreeImage* tree_;
};
sorvik::testing::TempDir* MftScan::dir_ = nullptr;
testing::TreeImage* MftScan::tree_ = nullptr;

TEST_F(MftScan, ListingEqualsTheWrittenTree) {
  // Korean and 255-unit names, a 40-level path, hard links as two entries, a DOS short name
  // not listed twice, a fragmented MFT: every entry as written, nothing else.
  EXPECT_EQ(scan({}), tree_->expected);
  ScanOptions one;
  one.threads = 1;
  EXPECT_EQ(scan(one), tree_->expected);
}

TEST_F(MftScan, HiddenDotAndSkippedNamesFollowTheSwitches) {
  ScanOptions skip;
  skip.skip_hidden = true;
  EXPECT_EQ(scan(skip), without(tree_->expected, tree_->hidden));

  ScanOptions all;
  all.include_all = true;
  Rows with_skipped = tree_->expected;
  with_skipped.insert(tree_->skipped.begin(), tree_->skipped.end());
  EXPECT_EQ(scan(all), with_skipped);

  // Dot names are stored but not listed unless include_all.
  auto store = scan_mft_device(tree_->path, kRoot, {});
  ASSERT_TRUE(store);
  for (std::uint32_t i = 0; i < store->count(); ++i) {
    const auto name = names::entry_name(*store, i);
    EXPECT_EQ((store->flags[i] & names::ENTRY_LISTED) != 0, name.front() != '.') << name;
  }
}

TEST_F(MftScan, ProgressStartsWithZeroAndNeverPassesTheTotal) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ScanOptions o;
  o.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
  ASSERT_TRUE(scan_mft_device(tree_->path, kRoot, o));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().first, 0u);
  EXPECT_GT(reports.front().second, 400u);
  for (const auto& [done, total] : reports) EXPECT_LE(done, total);
}

TEST_F(MftScan, DamagedVolumesGiveNothingOrLoseOnlyTheDamagedRecord) {
  auto v = ntfs::NtfsVolume::open(tree_->path);
  ASSERT_TRUE(v) << v.error().text();
  const auto g = v->geometry();

  // Record 0 without its signature, and a boot sector without "NTFS".
  EXPECT_FALSE(scan_mft_device(damaged("sig.img", g.mft_start, "XXXX"), kRoot, {}));
  EXPECT_FALSE(scan_mft_device(damaged("boot.img", 3, "XXXX"), kRoot, {}));

  // A torn user record is skipped alone: find the record of "docs/a.txt" and tear it.
  std::uint64_t torn_at = 0;
  for (std::uint64_t n = 24; n < g.record_count && torn_at == 0; ++n) {
    auto file = v->file_attributes(n, 0);
    if (!file) continue;
    for (const auto& a : file->attributes) {
      const auto f = ntfs::read_file_name(a);
      std::string name;
      if (f) ntfs::append_utf16le(name, f->name, f->units);
      if (name == "a.txt") torn_at = n;
    }
  }
  ASSERT_NE(torn_at, 0u);
  // Where record `torn_at` lies: read it through the extents by asking for its bytes' place.
  std::uint64_t offset = 0;
  std::uint64_t want = torn_at * g.record_size;
  for (const auto& e : v->extents()) {
    const std::uint64_t bytes = e.count * g.cluster_size;
    if (want < bytes) {
      offset = static_cast<std::uint64_t>(e.start) * g.cluster_size + want;
      break;
    }
    want -= bytes;
  }
  const auto rows = scan({}, damaged("torn.img", offset + 0x1FE, "\x01\x02"));
  Rows expect = tree_->expected;
  expect.erase({std::string(kRoot) + "docs/a.txt", false, 17, 1700000000});
  expect.erase({std::string(kRoot) + "b.txt", false, 17, 1700000000});
  EXPECT_EQ(rows, expect);

  // An image cut short: the reader cannot deliver every record.
  const auto cut = dir_->path() / "cut.img";
  std::filesystem::copy_file(tree_->path, cut, std::filesystem::copy_options::overwrite_existing);
  const auto last = v->extents().back();
  std::filesystem::resize_file(cut, static_cast<std::uint64_t>(last.start) * g.cluster_size + g.cluster_size);
  EXPECT_FALSE(scan_mft_device(cut.string(), kRoot, {}));
}

TEST_F(MftScan, RandomDamageInTheMftNeverCrashes) {
  // Bytes of records overwritten at random, round after round: every scan ends, with a store or
  // without one (the sanitizer build checks that no read leaves its buffer).
  auto v = ntfs::NtfsVolume::open(tree_->path);
  ASSERT_TRUE(v);
  const auto g = v->geometry();
  const auto path = damaged("random.img", 0, std::string(1, '\xEB'));
  const int fd = ::open(path.c_str(), O_WRONLY);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  const auto first = v->extents().front();
  const std::uint64_t span = first.count * g.cluster_size;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 16; ++k) {
      const std::uint64_t at = static_cast<std::uint64_t>(first.start) * g.cluster_size + 24 * g.record_size +
                               next() % (span - 24 * g.record_size);
      const char byte = static_cast<char>(next() >> 56);
      ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    }
    // A name takes at least 90 bytes of its record, whatever the damage made of the rest.
    if (auto store = scan_mft_device(path, kRoot, {})) {
      EXPECT_LE(store->count(), g.record_count * (g.record_size / 90));
    }
  }
  ::close(fd);
}

TEST_F(MftScan, MountedImageIsScannedThroughItsMountPoint) {
  testing::FuseMount mount(tree_->path, dir_->path() / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "FUSE mount not available here: " << mount.reason();
  const std::string root = mount.root();

  const auto source = volume_source(root);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind, VolumeKind::Ntfs);
  EXPECT_TRUE(is_scannable_volume(root));
  EXPECT_FALSE(volume_source(root + "docs/"));  // a folder below the root is no drive root
  EXPECT_FALSE(scan_mft(root + "docs/", false, false));

  const auto entries = scan_entries(root, false, false);
  ASSERT_TRUE(entries);
  Rows expected;
  for (const auto& [p, d, s, m] : tree_->expected) expected.emplace(root + p.substr(std::strlen(kRoot)), d, s, m);
  EXPECT_EQ(testing::rows_of(*entries), expected);

  // The walk through the FUSE mount reads the same tree by another road, hidden and system
  // attributes included.
  ScanOptions o;
  auto walked = scan_tree_folder(root, root, o);
  ASSERT_TRUE(walked);
  EXPECT_EQ(testing::rows_of(testing::entries_of(*walked)), expected);
  o.skip_hidden = true;
  walked = scan_tree_folder(root, root, o);
  ASSERT_TRUE(walked);
  Rows visible = expected;
  for (const auto& [p, d, s, m] : tree_->hidden) visible.erase({root + p.substr(std::strlen(kRoot)), d, s, m});
  EXPECT_EQ(testing::rows_of(testing::entries_of(*walked)), visible);

  // The one-shot scan mode writes the same listing.
  const auto file = dir_->path() / "sorvik-mft-4711.tsv";
  sorvik::testing::write_file(file, "");
  const auto r = sorvik::testing::run_process(sorvik::testing::sorvik_binary(), {"--mft-scan", root, file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto listing = parse_scan_listing(sorvik::testing::read_file(file));
  ASSERT_TRUE(listing);
  EXPECT_EQ(testing::rows_of(listing->entries), expected);
}

}  // namespace
}  // namespace sorvik::volumes
