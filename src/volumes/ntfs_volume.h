// An NTFS volume opened from its raw device: the geometry, where the master file table lies,
// file records by number, the attributes of a file across its extension records, the data of
// a stream through its run list, and names looked up in a folder's index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "volumes/ntfs_format.h"
#include "volumes/raw_volume.h"

namespace sorvik::volumes::ntfs {

// One run of the MFT's data on disk, in run-list order.
struct MftExtent {
  std::int64_t start = 0;  // absolute cluster
  std::uint64_t count = 0;
};

// The extents of the MFT from record 0's unnamed non-resident $DATA, with its data size; none
// when the record has no such attribute before its end or holds a malformed attribute.
struct MftLayout {
  std::vector<MftExtent> extents;
  std::uint64_t data_size = 0;
};
std::optional<MftLayout> read_mft_layout(std::span<const std::uint8_t> record0);

// A file's attributes gathered from its base record and, through $ATTRIBUTE_LIST, its
// extension records. The attribute views point into `records`.
struct FileAttributes {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<Attribute> attributes;
  bool is_dir = false;
};

// A non-resident stream mapped onto the volume.
struct Stream {
  std::vector<Run> runs;  // sorted by vcn, without gaps or overlaps
  std::uint64_t data_size = 0;
};

class NtfsVolume {
 public:
  // Opens the device and reads its boot sector and MFT record 0; the error's text says which
  // check failed ("not an NTFS volume", ...).
  // A failure to open the device leaves its errno in `error_number` (0 for a check that failed).
  static Result<NtfsVolume> open(const std::string& device, int* error_number = nullptr);

  const MftGeometry& geometry() const { return geometry_; }
  const std::vector<MftExtent>& extents() const { return extents_; }
  const RawVolume& raw() const { return raw_; }
  RawVolume take_raw() { return std::move(raw_); }

  // Record `number`, checked and fixed; an error when it cannot be read or fails the checks.
  Result<std::vector<std::uint8_t>> read_record(std::uint64_t number) const;
  // The attributes of the base record `number` in use whose sequence number is `sequence`
  // (0: any); an error for a record not in use, an extension record or another sequence.
  Result<FileAttributes> file_attributes(std::uint64_t number, std::uint16_t sequence) const;
  // The named or unnamed stream of type `type` among a file's attributes, its pieces joined.
  Result<Stream> stream(const FileAttributes& file, std::uint32_t type, std::u16string_view name) const;
  // Reads bytes [offset, offset + out.size()) of a stream; sparse clusters read as zeros.
  Status read_stream(const Stream& stream, std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The file reference of `name` in the folder, compared without ASCII case; none when absent.
  Result<std::optional<std::uint64_t>> find_in_folder(const FileAttributes& folder, std::u16string_view name) const;

 private:
  NtfsVolume(RawVolume raw, MftGeometry g, std::vector<MftExtent> e)
      : raw_(std::move(raw)), geometry_(g), extents_(std::move(e)) {}
  RawVolume raw_;
  MftGeometry geometry_;
  std::vector<MftExtent> extents_;
};

// A u64 file reference's parts.
inline std::uint64_t ref_record(std::uint64_t ref) { return ref & 0xFFFFFFFFFFFFull; }
inline std::uint16_t ref_sequence(std::uint64_t ref) { return static_cast<std::uint16_t>(ref >> 48); }

}  // namespace sorvik::volumes::ntfs
