// The change journal read straight from the raw volume: its position, the records since a
// saved position, their paths resolved through the master file table, and the catch-up.
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "volumes/ntfs_volume.h"
#include "volumes/usn_records.h"
#include "volumes/volume_lookup.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

using namespace ntfs;
using usn::UsnRecord;

constexpr std::size_t kMaxDepth = 4096;

// A failure of the catch-up: its outcome and the text of its diagnostic line.
struct Failure {
  CatchUpError kind;
  std::string text;
};

Failure unavailable(std::string text) { return {CatchUpError::Unavailable, std::move(text)}; }
Failure lost(std::string text) { return {CatchUpError::Lost, std::move(text)}; }

// The journal of an opened volume: identity, valid range and the $J stream.
struct Journal {
  usn::JournalMax max;
  FileAttributes file;
  std::optional<Stream> stream;         // non-resident $J
  std::vector<std::uint8_t> resident;   // or its bytes when resident
  std::uint64_t size = 0;

  std::int64_t next_usn() const { return static_cast<std::int64_t>(size); }
};

// The journal of the volume; none when it has none; an error when it cannot be read.
std::expected<std::optional<Journal>, std::string> open_journal(const NtfsVolume& v) {
  auto extend = v.file_attributes(EXTEND_RECORD, 0);
  if (!extend) return std::optional<Journal>();  // no $Extend: no journal
  auto ref = v.find_in_folder(*extend, u"$UsnJrnl");
  if (!ref) return std::unexpected(ref.error().detail());
  if (!*ref) return std::optional<Journal>();
  Journal j;
  auto file = v.file_attributes(ref_record(**ref), ref_sequence(**ref));
  if (!file) return std::unexpected(file.error().detail());
  j.file = std::move(*file);
  std::optional<usn::JournalMax> max;
  for (const Attribute& a : j.file.attributes) {
    if (a.type != ATTR_DATA || a.name() != u"$Max") continue;
    if (const auto value = a.resident_value()) max = usn::parse_journal_max(*value);
  }
  if (!max) return std::unexpected(std::string("the journal's $Max stream is missing or malformed"));
  j.max = *max;
  for (const Attribute& a : j.file.attributes) {
    if (a.type != ATTR_DATA || a.name() != u"$J" || a.non_resident) continue;
    if (const auto value = a.resident_value()) j.resident.assign(value->begin(), value->end());
    j.size = j.resident.size();
    return std::optional<Journal>(std::move(j));
  }
  auto s = v.stream(j.file, ATTR_DATA, u"$J");
  if (!s) return std::unexpected(s.error().detail());
  j.size = s->data_size;
  j.stream = std::move(*s);
  return std::optional<Journal>(std::move(j));
}

// Bytes [at, at + out.size()) of $J.
Status read_journal(const NtfsVolume& v, const Journal& j, std::uint64_t at, std::span<std::uint8_t> out) {
  if (j.stream) return v.read_stream(*j.stream, at, out);
  std::copy_n(j.resident.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
  return {};
}

// The first byte after `at` that is not in a sparse run (at itself when it is stored).
std::uint64_t skip_sparse(const Journal& j, std::uint64_t at, std::uint64_t cluster) {
  if (!j.stream) return at;
  for (const Run& r : j.stream->runs) {
    const std::uint64_t begin = r.vcn * cluster;
    const std::uint64_t end = (r.vcn + r.length) * cluster;
    if (at >= begin && at < end) return r.sparse ? end : at;
  }
  return at;
}

// File references turned into paths relative to the volume root, through the MFT.
class PathResolver {
 public:
  explicit PathResolver(const NtfsVolume& v) : v_(v) {}

  // The path of the file with this reference from the volume root ("" for the root itself);
  // none when it cannot be opened (not in use, reused, damaged) or its path is not valid text.
  std::optional<std::string> path_of(std::uint64_t ref) {
    std::vector<std::pair<std::uint64_t, std::string>> chain;  // (reference, name), leaf first
    std::unordered_set<std::uint64_t> seen;
    std::optional<std::string> base;
    for (std::uint64_t r = ref;;) {
      if (ref_record(r) == ROOT_RECORD) {
        base = std::string();
        break;
      }
      if (auto hit = cache_.find(r); hit != cache_.end()) {
        base = hit->second;
        break;
      }
      if (chain.size() >= kMaxDepth || !seen.insert(ref_record(r)).second) break;  // a loop or absurd depth
      auto name = own_name(r);
      if (!name) break;
      chain.emplace_back(r, std::move(name->first));
      r = name->second;
    }
    if (!base) return std::nullopt;
    std::string path = std::move(*base);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path = path.empty() ? it->second : path + "/" + it->second;
      if (it + 1 != chain.rend()) cache_.emplace(it->first, path);  // folders only
    }
    return path;
  }

 private:
  // The file's name (a long name before a DOS one) and its parent's reference.
  std::optional<std::pair<std::string, std::uint64_t>> own_name(std::uint64_t ref) {
    auto file = v_.file_attributes(ref_record(ref), ref_sequence(ref));
    if (!file) return std::nullopt;
    std::optional<FileName> best;
    for (const Attribute& a : file->attributes) {
      const auto f = read_file_name(a);
      if (!f) continue;
      if (!best || (best->name_space == NAMESPACE_DOS && f->name_space != NAMESPACE_DOS)) best = f;
    }
    if (!best) return std::nullopt;
    std::string name;
    bool unpaired = false;
    append_utf16le(name, best->name, best->units, &unpaired);
    if (unpaired || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    return std::make_pair(std::move(name), best->parent_ref);
  }

  const NtfsVolume& v_;
  std::unordered_map<std::uint64_t, std::string> cache_;  // folder reference -> its path
};

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Joins the mount point ("/mnt/x/") and a path below the volume root.
std::string volume_path(const std::string& mount_point, const std::string& rel) {
  std::string out = trim_slashes(mount_point);
  out += '/';
  out += rel;
  return out;
}

std::expected<CatchUp, Failure> catch_up(const std::string& device, const std::string& mount_point,
                                         const std::string& root, std::uint64_t journal_id, std::int64_t next_usn) {
  int open_errno = 0;
  auto v = NtfsVolume::open(device, &open_errno);
  if (!v) {
    if (open_errno == EACCES || open_errno == EPERM) return std::unexpected(unavailable("access denied"));
    return std::unexpected(unavailable("io error: " + v.error().detail()));
  }
  auto journal = open_journal(*v);
  if (!journal) return std::unexpected(unavailable("io error: " + journal.error()));
  if (!*journal) return std::unexpected(lost("USN journal is not active on this volume"));
  const Journal& j = **journal;
  if (j.max.journal_id != journal_id) {
    return std::unexpected(lost("saved journal position's journal id does not match the volume's current journal"));
  }
  if (next_usn < j.max.lowest_valid_usn || next_usn < 0) {
    return std::unexpected(lost("the requested USN journal entry has been deleted"));
  }
  if (static_cast<std::uint64_t>(next_usn) > j.size) {
    return std::unexpected(lost("the saved journal position lies past the journal's end"));
  }

  // Changes under the root only, its components compared byte for byte (names are exact here).
  const std::string prefix = trim_slashes(root) + "/";
  PathResolver resolver(*v);
  std::vector<UsnChange> changes;
  std::vector<std::uint8_t> page(usn::kPage);
  std::uint64_t pos = static_cast<std::uint64_t>(next_usn);
  while (pos < j.size) {
    const std::uint64_t stored = skip_sparse(j, pos, v->geometry().cluster_size);
    if (stored != pos) {
      pos = std::min(stored, j.size);
      continue;
    }
    const std::uint64_t page_end = std::min((pos / usn::kPage + 1) * usn::kPage, j.size);
    const auto bytes = std::span<std::uint8_t>(page).first(page_end - pos);
    auto st = read_journal(*v, j, pos, bytes);
    if (!st) return std::unexpected(unavailable("io error: " + st.error().detail()));
    auto parsed = usn::parse_usn_records(bytes);
    if (parsed.error) return std::unexpected(unavailable("invalid USN journal record: " + *parsed.error));
    pos = parsed.hit_zero ? page_end : pos + parsed.consumed;
    for (const UsnRecord& r : parsed.records) {
      const auto kind = usn::classify_usn_record(r.reason, r.attributes);
      if (!kind || !r.name_valid) continue;
      std::optional<std::string> path;
      if (r.parent_ref_high == 0) {
        if (auto parent = resolver.path_of(r.parent_ref)) {
          path = volume_path(mount_point, parent->empty() ? r.name : *parent + "/" + r.name);
        }
      }
      if (!path && r.file_ref_high == 0) {
        if (auto own = resolver.path_of(r.file_ref)) path = volume_path(mount_point, *own);
      }
      if (!path) continue;
      if (!trim_slashes(*path).starts_with(prefix)) continue;
      changes.push_back({*kind, std::move(*path)});
    }
  }
  CatchUp out;
  out.changes = dedupe_usn_changes(std::move(changes));
  out.position = {j.max.journal_id, std::max<std::int64_t>(next_usn, j.next_usn())};
  return out;
}

}  // namespace

std::vector<UsnChange> dedupe_usn_changes(std::vector<UsnChange> changes) {
  std::unordered_set<std::string> seen;
  std::vector<UsnChange> kept;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (seen.insert(it->path).second) kept.push_back(std::move(*it));
  }
  return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

std::optional<JournalPosition> journal_position_device(const std::string& device) {
  try {
    auto v = NtfsVolume::open(device);
    if (!v) return std::nullopt;
    auto journal = open_journal(*v);
    if (!journal || !*journal) return std::nullopt;
    return JournalPosition{(*journal)->max.journal_id, (*journal)->next_usn()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<JournalPosition> journal_position(const std::string& root) {
  const auto source = volume_source(root);
  if (!source || source->kind != VolumeKind::Ntfs) return std::nullopt;
  return journal_position_device(source->device);
}

std::expected<CatchUp, CatchUpError> usn_catch_up_device(const std::string& device, const std::string& mount_point,
                                                         const std::string& root, std::uint64_t journal_id,
                                                         std::int64_t next_usn) {
  std::expected<CatchUp, Failure> r = std::unexpected(unavailable("io error: out of memory"));
  try {
    r = catch_up(device, mount_point, root, journal_id, next_usn);
  } catch (const std::exception& e) {
    r = std::unexpected(unavailable(std::string("io error: ") + e.what()));
  } catch (...) {
    r = std::unexpected(unavailable("io error: unknown failure"));
  }
  if (r) return std::move(*r);
  const bool is_lost = r.error().kind == CatchUpError::Lost;
  std::fputs(fmt::format("[usn] {} 따라잡기 실패 (재색인 필요={}): {}\n", device, is_lost, r.error().text).c_str(), stderr);
  return std::unexpected(r.error().kind);
}

std::expected<CatchUp, CatchUpError> usn_catch_up(const std::string& root, std::uint64_t journal_id,
                                                  std::int64_t next_usn) {
  const auto source = volume_holding(root);
  if (!source) return std::unexpected(CatchUpError::Unavailable);
  if (source->kind != VolumeKind::Ntfs) {
    std::fputs(fmt::format("[usn] {} 따라잡기 실패 (재색인 필요=false): not an NTFS volume\n", source->device).c_str(),
               stderr);
    return std::unexpected(CatchUpError::Unavailable);
  }
  return usn_catch_up_device(source->device, source->mount_point, root, journal_id, next_usn);
}

}  // namespace sorvik::volumes
