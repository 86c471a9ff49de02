// Builds NTFS images for tests and benchmarks: mkntfs makes the volume, libntfs-3g writes the
// tree into it without mounting (folders, files with sizes and times, hidden files, hard links,
// DOS short names), relocates a piece of the master file table to fragment it, and writes a
// change journal ($Extend/$UsnJrnl with $Max and a sparse $J) in the published record layout.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _ntfs_volume;

namespace sorvik::fixtures {

struct ImageOptions {
  std::uint64_t size_bytes = 64ull << 20;
  unsigned cluster_size = 4096;
  unsigned sector_size = 512;
};

// Creates (or replaces) an image file of the given size and formats it with mkntfs, run with an
// argument vector. False with the reason in `error`.
bool make_ntfs_image(const std::string& path, const ImageOptions& options, std::string& error);

// Unix seconds for the two times a file record carries.
struct Times {
  std::int64_t mtime = 1700000000;
  std::int64_t ctime = 1600000000;
};

inline constexpr std::uint32_t ATTR_HIDDEN = 0x2;
inline constexpr std::uint32_t ATTR_SYSTEM = 0x4;

// One change-journal record to write.
struct UsnRecordSpec {
  unsigned major = 2;  // 2 or 3
  std::uint64_t file_ref = 0;
  std::uint64_t parent_ref = 0;
  std::uint32_t reason = 0;
  std::uint32_t attributes = 0;
  std::string name;  // UTF-8
};

// An NTFS image opened for writing through libntfs-3g. Paths are relative to the volume root,
// "/" between names, UTF-8. Every call returns false on failure with the reason in error().
class NtfsImage {
 public:
  static std::unique_ptr<NtfsImage> open(const std::string& path, std::string& error);
  ~NtfsImage();
  NtfsImage(const NtfsImage&) = delete;
  NtfsImage& operator=(const NtfsImage&) = delete;

  bool mkdir(const std::string& path, Times times = {}, std::uint32_t attributes = 0);
  bool add_file(const std::string& path, std::uint64_t size = 0, Times times = {}, std::uint32_t attributes = 0);
  // A second name for an existing file.
  bool link(const std::string& existing, const std::string& new_path);
  // Gives an existing file a DOS short name beside its long name (ASCII, 8.3).
  bool set_dos_name(const std::string& path, const std::string& dos_name);
  bool remove(const std::string& path);
  // The file reference (sequence number in the top 16 bits) of an existing path.
  std::optional<std::uint64_t> reference(const std::string& path);

  // Moves `clusters` clusters of the MFT's data from the middle of its run to free space below
  // the MFT, so its run list has three runs, one of them at a lower cluster.
  bool fragment_mft(std::uint64_t clusters = 2);
  std::uint64_t mft_run_count();

  // Creates $Extend/$UsnJrnl with the journal id and an empty $J whose first `first_usn` bytes
  // are a sparse range; later records are appended after it.
  bool create_journal(std::uint64_t journal_id, std::int64_t first_usn, std::int64_t lowest_valid_usn = -1);
  // Opens the journal an earlier session created, so that records are appended after its end.
  bool open_journal();
  // Appends one record (starting a new 4 KiB page when it would not fit); its USN, or none.
  std::optional<std::int64_t> append_usn_record(const UsnRecordSpec& record);
  // Appends raw bytes to $J (damaged records).
  bool append_journal_bytes(const std::vector<std::uint8_t>& bytes);
  std::int64_t journal_end() const { return journal_end_; }

  // Flushes everything and releases the volume (also done by the destructor).
  bool close();
  const std::string& error() const { return error_; }

 private:
  explicit NtfsImage(_ntfs_volume* vol) : vol_(vol) {}
  // The MFT record number of a path (the root for ""), none when it does not exist.
  std::optional<std::uint64_t> record_of(const std::string& path);
  bool create(const std::string& path, bool dir, std::uint64_t size, Times times, std::uint32_t attributes);
  bool write_journal(std::int64_t at, const std::vector<std::uint8_t>& bytes);
  bool fail(std::string what);

  _ntfs_volume* vol_;
  std::map<std::string, std::uint64_t> refs_;  // path -> MFT record number, as made or found
  std::uint64_t journal_record_ = 0;
  std::int64_t journal_end_ = 0;
  std::string error_;
};

}  // namespace sorvik::fixtures
