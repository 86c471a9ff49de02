// NTFS image building on mkntfs and libntfs-3g.
#include "ntfs_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/volume.h>
}

// Turns paths and journal records into libntfs-3g operations on one mounted image. make_ntfs_image
// formats the file, NtfsImage::open mounts it, and close unmounts it. Between calls the tree
// methods keep MFT record numbers in refs_ rather than open inodes, and reopen inodes by number
// when needed. The journal methods share journal_record_ and journal_end_, which create_journal or
// open_journal must set before anything is appended. Methods that return false build their message
// from errno through fail.
extern char** environ;

namespace sorvik::fixtures {
namespace {

// The time from 1601 to 1970 in units of 100 ns: NTFS counts from the first, Unix from the second.
constexpr std::int64_t kFiletimeEpoch = 116444736000000000LL;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kRoot = FILE_root;

// Expects valid UTF-8; a sequence cut off at the end of the string keeps the bits read so far.
// Code points above 0xFFFF become a surrogate pair: F0 9F 98 80 decodes to 0x1F600, less 0x10000
// is 0xF600, giving D83D DE00.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0) cp = b & 0x07, len = 4;
    else if (b >= 0xE0) cp = b & 0x0F, len = 3;
    else if (b >= 0xC0) cp = b & 0x1F, len = 2;
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Reinterprets without swapping bytes, so it relies on a little-endian host. The pointer goes into
// `s`, which must outlive the library call.
ntfschar* units(std::u16string& s) { return reinterpret_cast<ntfschar*>(s.data()); }

// For example, 1700000000 becomes 17000000000000000 + 116444736000000000 = 133444736000000000.
sle64 filetime(std::int64_t unix_seconds) { return cpu_to_sle64(unix_seconds * 10000000LL + kFiletimeEpoch); }

// "a/b/c.txt" gives {"a/b", "c.txt"}. A name without a slash gets an empty parent, which the
// callers treat as the volume root.
std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The put functions store little-endian whatever the host's order, each wider one as two halves,
// low half first. The caller must have sized the buffer, as nothing here grows it.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

// Any previous content is dropped by O_TRUNC, then the file is extended to its full length,
// because mkntfs takes the volume size from it.
bool make_ntfs_image(const std::string& path, const ImageOptions& options, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(options.size_bytes)) != 0) {
    // Read errno before close, which may overwrite it.
    error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  const std::string cluster = std::to_string(options.cluster_size);
  const std::string sector = std::to_string(options.sector_size);
  // -F is needed because the target is a regular file and not a block device; -Q skips zeroing the
  // volume, which the freshly extended file does not need.
  std::vector<std::string> args = {"mkntfs", "-F", "-q", "-Q", "-c", cluster, "-s", sector, "-L", "fixture", path};
  // These pointers go into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The spawn functions return the error number instead of setting errno, so the message below is
  // made from rc.
  int rc = posix_spawnp(&pid, "mkntfs", &actions, nullptr, argv.data(), environ);
  if (rc != 0) {
    // Debian keeps mkntfs in /usr/sbin, which a user's PATH may lack.
    rc = posix_spawn(&pid, "/usr/sbin/mkntfs", &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("mkntfs: ") + std::strerror(rc);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child's exit status would be missed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "mkntfs failed";
    return false;
  }
  return true;
}

// A null result means the mount failed; there is no object to ask, so the reason goes to the
// caller's string.
std::unique_ptr<NtfsImage> NtfsImage::open(const std::string& path, std::string& error) {
  ntfs_volume* vol = ntfs_mount(path.c_str(), NTFS_MNT_NONE);
  if (vol == nullptr) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<NtfsImage>(new NtfsImage(vol));
}

// The result is dropped here, so a caller who must know that the flush succeeded calls close
// first.
NtfsImage::~NtfsImage() { close(); }

// May be called twice: the second call finds no volume and returns true.
bool NtfsImage::close() {
  if (vol_ == nullptr) return true;
  const int rc = ntfs_umount(vol_, FALSE);
  // Cleared even when the unmount failed, so the destructor does not unmount the same volume
  // again.
  vol_ = nullptr;
  return rc == 0 || fail("umount");
}

// Returns false so that callers can write `ok || fail(...)`. It reads errno, so callers that
// detect an error themselves set errno first.
bool NtfsImage::fail(std::string what) {
  error_ = what + ": " + std::strerror(errno);
  return false;
}

// Looks in refs_ first and on the volume second. The number carries no sequence bits; reference
// adds those.
std::optional<std::uint64_t> NtfsImage::record_of(const std::string& path) {
  if (path.empty()) return kRoot;
  if (auto it = refs_.find(path); it != refs_.end()) return it->second;
  // Written by an earlier session of the image: found by its path, then remembered.
  ntfs_inode* ni = ntfs_pathname_to_inode(vol_, nullptr, path.c_str());
  if (ni == nullptr) return std::nullopt;
  // Copied out before the close, which frees the inode.
  const std::uint64_t number = ni->mft_no;
  ntfs_inode_close(ni);
  refs_[path] = number;
  return number;
}

// Reads the sequence number from the record on each call, since it is not kept in refs_. Record 64
// with sequence 1 gives 0x0001000000000040.
std::optional<std::uint64_t> NtfsImage::reference(const std::string& path) {
  const auto record = record_of(path);
  if (!record) return std::nullopt;
  const std::uint64_t number = *record;
  ntfs_inode* ni = ntfs_inode_open(vol_, number);
  if (ni == nullptr) return std::nullopt;
  const std::uint64_t seq = le16_to_cpu(ni->mrec->sequence_number);
  ntfs_inode_close(ni);
  return number | (seq << 48);
}

// Shared by mkdir and add_file. The parent folder must already exist, either made in this session
// or found on the volume; missing levels are not created.
bool NtfsImage::create(const std::string& path, bool dir, std::uint64_t size, Times times, std::uint32_t attributes) {
  const auto [parent, name] = split(path);
  const auto parent_record = record_of(parent);
  if (!parent_record) {
    errno = ENOENT;
    return fail("no folder " + parent);
  }
  const std::uint64_t parent_no = *parent_record;
  ntfs_inode* dir_ni = ntfs_inode_open(vol_, parent_no);
  if (dir_ni == nullptr) return fail("open " + parent);
  std::u16string uname = utf16(name);
  // The length is counted in UTF-16 units and passed as one byte, which matches the NTFS limit of
  // 255 units for a name.
  ntfs_inode* ni = ntfs_create(dir_ni, const_cpu_to_le32(0), units(uname), static_cast<u8>(uname.size()),
                               dir ? S_IFDIR : S_IFREG);
  if (ni == nullptr) {
    ntfs_inode_close(dir_ni);
    return fail("create " + path);
  }
  // Remembered as soon as the entry exists, so a later failure in this method still leaves the
  // path known.
  refs_[path] = ni->mft_no;
  bool ok = true;
  // Sets the length of the unnamed data stream without writing any content. Folders and empty
  // files need no such step.
  if (!dir && size > 0) {
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    ok = na != nullptr && ntfs_attr_truncate(na, static_cast<s64>(size)) == 0;
    if (na != nullptr) ntfs_attr_close(na);
  }
  ni->creation_time = filetime(times.ctime);
  // The modification time also serves as the record-change and access time; ctime is used for
  // creation alone.
  ni->last_data_change_time = filetime(times.mtime);
  ni->last_mft_change_time = filetime(times.mtime);
  ni->last_access_time = filetime(times.mtime);
  ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | cpu_to_le32(attributes));
  // The first mark makes the close write the inode. The second also refreshes the copy of times,
  // sizes and flags kept in the parent folder's index, which a directory listing reads.
  NInoSetDirty(ni);
  NInoFileNameSetDirty(ni);
  // The child closes first, while its parent is open, because this close updates the parent's
  // index through dir_ni. Both closes run even after an error, so that neither inode leaks.
  if (ntfs_inode_close_in_dir(ni, dir_ni) != 0) ok = false;
  if (ntfs_inode_close(dir_ni) != 0) ok = false;
  return ok || fail("write " + path);
}

bool NtfsImage::mkdir(const std::string& path, Times times, std::uint32_t attributes) {
  return create(path, true, 0, times, attributes);
}

bool NtfsImage::add_file(const std::string& path, std::uint64_t size, Times times, std::uint32_t attributes) {
  return create(path, false, size, times, attributes);
}

// Both the existing path and the new parent must be in refs_ already; unlike create, this does not
// search the volume. Zero can mark an unknown parent because record 0 is the MFT itself, never a
// folder.
bool NtfsImage::link(const std::string& existing, const std::string& new_path) {
  auto it = refs_.find(existing);
  const auto [parent, name] = split(new_path);
  const std::uint64_t parent_no = parent.empty() ? kRoot : refs_.count(parent) ? refs_[parent] : 0;
  if (it == refs_.end() || parent_no == 0) {
    errno = ENOENT;
    return fail("link " + new_path);
  }
  ntfs_inode* ni = ntfs_inode_open(vol_, it->second);
  ntfs_inode* dir_ni = ntfs_inode_open(vol_, parent_no);
  std::u16string uname = utf16(name);
  const bool ok = ni != nullptr && dir_ni != nullptr &&
                  ntfs_link(ni, dir_ni, units(uname), static_cast<u8>(uname.size())) == 0;
  // ntfs_link leaves both inodes open, unlike the rename and delete calls below, so they are
  // closed here.
  if (ni != nullptr) ntfs_inode_close(ni);
  if (dir_ni != nullptr) ntfs_inode_close(dir_ni);
  // Both names map to one record number, as hard links share a single file record.
  if (ok) refs_[new_path] = it->second;
  return ok || fail("link " + new_path);
}

// The file must be in refs_. Its long name, and so its key in refs_, stays the same.
bool NtfsImage::set_dos_name(const std::string& path, const std::string& dos_name) {
  auto it = refs_.find(path);
  const auto [parent, name] = split(path);
  const std::uint64_t parent_no = parent.empty() ? kRoot : refs_[parent];
  if (it == refs_.end()) {
    errno = ENOENT;
    return fail("dos name " + path);
  }
  ntfs_inode* ni = ntfs_inode_open(vol_, it->second);
  ntfs_inode* dir_ni = ntfs_inode_open(vol_, parent_no);
  if (ni == nullptr || dir_ni == nullptr) return fail("dos name " + path);
  // Closes both inodes.
  return ntfs_set_ntfs_dos_name(ni, dir_ni, dos_name.data(), dos_name.size(), 0) == 0 || fail("dos name " + path);
}

// Removes one name. When the file has another hard link, its record and that link's entry in refs_
// remain usable.
bool NtfsImage::remove(const std::string& path) {
  auto it = refs_.find(path);
  const auto [parent, name] = split(path);
  const std::uint64_t parent_no = parent.empty() ? kRoot : refs_[parent];
  if (it == refs_.end()) {
    errno = ENOENT;
    return fail("remove " + path);
  }
  ntfs_inode* ni = ntfs_inode_open(vol_, it->second);
  ntfs_inode* dir_ni = ntfs_inode_open(vol_, parent_no);
  if (ni == nullptr || dir_ni == nullptr) return fail("remove " + path);
  std::u16string uname = utf16(name);
  // Closes both inodes.
  if (ntfs_delete(vol_, nullptr, ni, dir_ni, units(uname), static_cast<u8>(uname.size())) != 0) {
    return fail("remove " + path);
  }
  // Forgotten because NTFS may give the freed record number to another file.
  refs_.erase(it);
  return true;
}

// Counts entries up to the terminator, whose length is zero. Returns 0 when the run list cannot be
// mapped.
std::uint64_t NtfsImage::mft_run_count() {
  ntfs_attr* na = vol_->mft_na;
  if (ntfs_attr_map_whole_runlist(na) != 0) return 0;
  std::uint64_t n = 0;
  for (runlist_element* rl = na->rl; rl->length != 0; ++rl) ++n;
  return n;
}

// Splits the first run in three by copying a middle piece elsewhere. With a run of 64 clusters at
// S and 8 to move, the result is 32 clusters at S, 8 at the new place, and 24 at S + 40. The order
// matters: copy the data, switch the run list, then free the old clusters.
bool NtfsImage::fragment_mft(std::uint64_t clusters) {
  ntfs_attr* na = vol_->mft_na;
  if (ntfs_attr_map_whole_runlist(na) != 0) return fail("map MFT runs");
  runlist_element* old = na->rl;
  // A negative cluster number means a hole or an unmapped range, which has no data to move.
  if (old[0].lcn < 0 || old[0].length < static_cast<s64>(clusters) + 2) {
    errno = ENOSPC;
    return fail("MFT too small to fragment");
  }
  const s64 cs = vol_->cluster_size;
  const s64 start = old[0].lcn;
  const s64 length = old[0].length;
  const s64 cut = length / 2;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(clusters * cs));
  // Reads the device directly, so the MFT records are copied byte for byte with their update
  // sequence fixups in place.
  if (ntfs_pread(vol_->dev, (start + cut) * cs, static_cast<s64>(data.size()), data.data()) != static_cast<s64>(data.size())) {
    return fail("read MFT");
  }
  // -1 lets the allocator choose the position, and DATA_ZONE asks for space outside the zone
  // reserved for MFT growth. The check requires one contiguous run, since a single entry describes
  // the moved piece.
  runlist* fresh = ntfs_cluster_alloc(vol_, cut, static_cast<s64>(clusters), -1, DATA_ZONE);
  if (fresh == nullptr || fresh[0].length != static_cast<s64>(clusters)) return fail("allocate clusters");
  const s64 target = fresh[0].lcn;
  // Frees the list in memory; the clusters themselves stay allocated.
  free(fresh);
  if (ntfs_pwrite(vol_->dev, target * cs, static_cast<s64>(data.size()), data.data()) != static_cast<s64>(data.size())) {
    return fail("write MFT");
  }
  std::size_t old_count = 0;
  while (old[old_count].length != 0) ++old_count;
  // Three entries replace the first run, then come old_count - 1 later runs and the terminator:
  // old_count + 3 in total. It comes from calloc because the library releases run lists with free.
  auto* rl = static_cast<runlist_element*>(calloc(old_count + 3, sizeof(runlist_element)));
  const s64 tail = cut + static_cast<s64>(clusters);
  rl[0] = {0, start, cut};
  rl[1] = {cut, target, static_cast<s64>(clusters)};
  rl[2] = {tail, start + tail, length - tail};
  std::size_t k = 3;
  for (std::size_t i = 1; i <= old_count; ++i) rl[k++] = old[i];  // later runs and the terminator
  free(old);
  na->rl = rl;
  NAttrSetRunlistDirty(na);
  // Encodes the new list into the MFT's own record; before this the change exists in memory only.
  if (ntfs_attr_update_mapping_pairs(na, 0) != 0) return fail("write MFT runs");
  // Done last, so these clusters cannot be handed out while the run list on disk still points to
  // them.
  if (ntfs_cluster_free_basic(vol_, start + cut, static_cast<s64>(clusters)) != 0) return fail("free clusters");
  return true;
}

// A negative lowest_valid_usn means the same value as first_usn. With first_usn 4096, $J starts
// out 4096 bytes long and the first record gets USN 4096.
bool NtfsImage::create_journal(std::uint64_t journal_id, std::int64_t first_usn, std::int64_t lowest_valid_usn) {
  ntfs_inode* ext = ntfs_inode_open(vol_, FILE_Extend);
  if (ext == nullptr) return fail("open $Extend");
  std::u16string uname = u"$UsnJrnl";
  ntfs_inode* ni = ntfs_create(ext, const_cpu_to_le32(0), units(uname), static_cast<u8>(uname.size()), S_IFREG);
  if (ni == nullptr) {
    ntfs_inode_close(ext);
    return fail("create $UsnJrnl");
  }
  journal_record_ = ni->mft_no;
  std::vector<std::uint8_t> limits(32, 0);
  put64(limits, 0, 32u << 20);  // MaximumSize
  put64(limits, 8, 4u << 20);   // AllocationDelta
  put64(limits, 16, journal_id);
  put64(limits, 24, static_cast<std::uint64_t>(lowest_valid_usn < 0 ? first_usn : lowest_valid_usn));
  std::u16string max_name = u"$Max";
  std::u16string j_name = u"$J";
  // The 4 and 2 are the lengths of the stream names in UTF-16 units.
  bool ok = ntfs_attr_add(ni, AT_DATA, units(max_name), 4, limits.data(), static_cast<s64>(limits.size())) == 0 &&
            ntfs_attr_add(ni, AT_DATA, units(j_name), 2, nullptr, 0) == 0;
  // Extends $J without writing data, so that stream offsets and USNs agree from the first record
  // on.
  if (ok && first_usn > 0) {
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, units(j_name), 2);
    ok = na != nullptr && ntfs_attr_truncate(na, first_usn) == 0;
    if (na != nullptr) ntfs_attr_close(na);
  }
  journal_end_ = first_usn;
  // These library constants are already little-endian, so they need no conversion, unlike the
  // caller's attributes in create.
  ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM);
  NInoSetDirty(ni);
  if (ntfs_inode_close_in_dir(ni, ext) != 0) ok = false;
  if (ntfs_inode_close(ext) != 0) ok = false;
  return ok || fail("write $UsnJrnl");
}

// Takes the current length of $J as the append position. If $J cannot be opened, the journal
// fields keep their former values.
bool NtfsImage::open_journal() {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol_, nullptr, "$Extend/$UsnJrnl");
  if (ni == nullptr) return fail("open $UsnJrnl");
  std::u16string j_name = u"$J";
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, units(j_name), 2);
  if (na != nullptr) {
    journal_record_ = ni->mft_no;
    journal_end_ = na->data_size;
    ntfs_attr_close(na);
  }
  ntfs_inode_close(ni);
  return na != nullptr || fail("open $J");
}

// Needs journal_record_ to be set. It does not move journal_end_; callers do that after success,
// so a failed write leaves the append position alone. A short write counts as failure.
bool NtfsImage::write_journal(std::int64_t at, const std::vector<std::uint8_t>& bytes) {
  ntfs_inode* ni = ntfs_inode_open(vol_, journal_record_);
  if (ni == nullptr) return fail("open $UsnJrnl");
  std::u16string j_name = u"$J";
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, units(j_name), 2);
  const bool ok = na != nullptr && ntfs_attr_pwrite(na, at, static_cast<s64>(bytes.size()), bytes.data()) ==
                                       static_cast<s64>(bytes.size());
  if (na != nullptr) ntfs_attr_close(na);
  ntfs_inode_close(ni);
  return ok || fail("write $J");
}

// Uses the version 3 layout for major 3 and the version 2 layout otherwise. The returned USN is
// the record's own byte offset in $J, which lies past the former end when padding was added.
std::optional<std::int64_t> NtfsImage::append_usn_record(const UsnRecordSpec& r) {
  std::u16string name = utf16(r.name);
  const bool v3 = r.major == 3;
  const std::size_t header = v3 ? 76 : 60;
  // Rounds up to a multiple of 8. "a.txt" in version 2 takes 60 + 10 = 70 bytes, stored as 72; in
  // version 3, 86 become 88.
  const std::size_t length = (header + 2 * name.size() + 7) / 8 * 8;
  std::int64_t at = journal_end_;
  const std::uint64_t in_page = static_cast<std::uint64_t>(at) % kPage;
  // A record must not cross a page boundary. At offset 4056 a 72-byte record would end at 4128, so
  // 40 zero bytes are written and it starts at 4096.
  if (in_page + length > kPage) {
    const std::vector<std::uint8_t> pad(kPage - in_page, 0);
    if (!write_journal(at, pad)) return std::nullopt;
    at += static_cast<std::int64_t>(pad.size());
  }
  std::vector<std::uint8_t> b(length, 0);
  put32(b, 0, static_cast<std::uint32_t>(length));
  put16(b, 4, static_cast<std::uint16_t>(r.major));
  put64(b, 8, r.file_ref);
  // Version 3 has 16-byte file references, which moves the later fields. The 64-bit reference
  // fills the low half and the high half stays zero, as do fields not set here, such as the
  // timestamp.
  put64(b, v3 ? 24 : 16, r.parent_ref);
  put64(b, v3 ? 40 : 24, static_cast<std::uint64_t>(at));
  put32(b, v3 ? 56 : 40, r.reason);
  put32(b, v3 ? 68 : 52, r.attributes);
  // The name length is in bytes, not in UTF-16 units.
  put16(b, v3 ? 72 : 56, static_cast<std::uint16_t>(2 * name.size()));
  put16(b, v3 ? 74 : 58, static_cast<std::uint16_t>(header));
  for (std::size_t k = 0; k < name.size(); ++k) put16(b, header + 2 * k, static_cast<std::uint16_t>(name[k]));
  if (!write_journal(at, b)) return std::nullopt;
  // Moved once, after both writes. If the record fails after its padding, the next attempt starts
  // from the old end and writes the padding again.
  journal_end_ = at + static_cast<std::int64_t>(length);
  return at;
}

// Adds no padding or rounding, so the length given decides where the next record starts: 10 bytes
// at 4096 put it at 4106.
bool NtfsImage::append_journal_bytes(const std::vector<std::uint8_t>& bytes) {
  if (!write_journal(journal_end_, bytes)) return false;
  journal_end_ += static_cast<std::int64_t>(bytes.size());
  return true;
}

}  // namespace sorvik::fixtures
