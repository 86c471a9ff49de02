// Reading a local volume for the name index: the complete listing of a drive root (from the
// master file table of an NTFS volume, or one parallel walk of any other local file system),
// and the change journal of NTFS volumes (its position and the catch-up since a saved one).
//
// A drive root is the folder a local volume is mounted on, written with its trailing "/"
// ("/" itself, "/mnt/data/"). Every function here blocks, keeps no state between calls and may
// run on any thread; none throws. Reading an NTFS volume opens its raw device (root rights, or
// read access to an image file); walking another file system needs only read access to it.
// The scan listing text is in volumes/scan_listing.h, the drive lists in volumes/drives.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scan_types.h"
#include "names/store.h"

namespace sorvik::volumes {

// ---- Which volume a root lies on ----

enum class VolumeKind : std::uint8_t {
  Ntfs,  // read from the raw volume: the master file table and the change journal
  Tree,  // any other local file system: one parallel walk, no journal
};

struct VolumeSource {
  std::string mount_point;  // the volume's root folder, with its trailing "/"
  std::string device;       // the mount's source (block device or image file)
  std::string fs_type;      // as the mount table names it
  VolumeKind kind = VolumeKind::Tree;
};

// The local volume mounted exactly at `root` (trailing "/" optional); none for a folder below
// a mount point, a network or pseudo file system, or an unknown path.
std::optional<VolumeSource> volume_source(const std::string& root);

// A local drive root whose entries scan_entries can list (the disk-index road's condition).
bool is_scannable_volume(const std::string& root);

// True when listing the root needs rights this process lacks: an NTFS volume whose device it
// cannot open for reading. A walked volume never needs them.
bool scan_needs_elevation(const std::string& root);

// ---- Full scans ----

// Reports (done, total) on the calling thread, at most every 200 ms: MFT records read and the
// record count, or entries found and 0 (a walk does not know its total ahead).
using ScanProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The finished name store of an NTFS drive root, read from its master file table (tree links
// built, the user's exclusions applied). `skip_hidden` leaves out entries marked hidden or
// system and names beginning with "." with everything below them; `include_all` keeps the
// built-in skipped folders and lists dot names. None on any failure (no message).
std::optional<names::NameStore> scan_mft(const std::string& root, bool skip_hidden, bool include_all,
                                         const ScanProgress& progress = {});

// The same contract for any other local file system: one parallel walk of the volume of
// `root`, never entering another mount and never following a link.
std::optional<names::NameStore> scan_tree(const std::string& root, bool skip_hidden, bool include_all,
                                          const ScanProgress& progress = {});

// scan_mft on an NTFS drive root, scan_tree on any other local drive root.
std::optional<names::NameStore> scan_volume(const std::string& root, bool skip_hidden, bool include_all,
                                            const ScanProgress& progress = {});

// The entries of scan_volume's store in store order: every entry that is not removed and is
// listed or has a name beginning with "." (the exclusion rules' cleared entries are absent).
std::optional<std::vector<ScanEntry>> scan_entries(const std::string& root, bool skip_hidden, bool include_all);

// ---- The change journal (NTFS) ----

// Where the volume's change journal ends now; none when the root is not an NTFS drive root,
// its device cannot be read, or the volume has no journal.
std::optional<JournalPosition> journal_position(const std::string& root);

enum class UsnChangeKind : std::uint8_t { Upsert, Remove };

// One changed path: the path exists and its entry must be added or refreshed (Upsert), or the
// path no longer holds that entry (Remove). The path is the mount point followed by the names
// from the volume root joined with "/", valid UTF-8.
struct UsnChange {
  UsnChangeKind kind = UsnChangeKind::Upsert;
  std::string path;
  bool operator==(const UsnChange&) const = default;
};

// Why a catch-up gave nothing: the journal no longer covers the position (re-index the
// folder), or anything else (try again later).
enum class CatchUpError : std::uint8_t { Lost, Unavailable };

struct CatchUp {
  std::vector<UsnChange> changes;  // at most one per path, oldest first
  JournalPosition position;        // where the next catch-up starts
};

// The changes since (journal_id, next_usn) under `root` (a drive root or a folder below one;
// only changes under it are kept). On failure nothing is returned partially and one line
// "[usn] ..." goes to standard error.
std::expected<CatchUp, CatchUpError> usn_catch_up(const std::string& root, std::uint64_t journal_id,
                                                  std::int64_t next_usn);

// Keeps the newest change of each path, in journal order.
std::vector<UsnChange> dedupe_usn_changes(std::vector<UsnChange> changes);

// ---- The same on a device or image file given directly (tests, benchmarks, tools) ----

struct ScanOptions {
  bool skip_hidden = false;
  bool include_all = false;
  unsigned threads = 0;  // parser or walker threads; 0: chosen by the scan
  ScanProgress progress;
};

// scan_mft of the NTFS volume in `device`, its entries placed under `root`.
std::optional<names::NameStore> scan_mft_device(const std::string& device, const std::string& root,
                                                const ScanOptions& options);
// scan_tree of the file system holding `folder` from that folder down, its entries placed under
// `root` (the folder's own text, or another one).
std::optional<names::NameStore> scan_tree_folder(const std::string& folder, const std::string& root,
                                                 const ScanOptions& options);
std::optional<JournalPosition> journal_position_device(const std::string& device);
// usn_catch_up of the volume in `device` mounted at `mount_point`, keeping changes under `root`.
std::expected<CatchUp, CatchUpError> usn_catch_up_device(const std::string& device, const std::string& mount_point,
                                                         const std::string& root, std::uint64_t journal_id,
                                                         std::int64_t next_usn);

}  // namespace sorvik::volumes
