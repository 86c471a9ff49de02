// File-record parsing of a chunk, the merge of parsed batches and the assembly of the store.
#include "volumes/mft_records.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "excludes/excludes.h"
#include "excludes/skip_dirs.h"
#include "files/hidden.h"
#include "names/finish.h"
#include "paths/paths.h"
#include "text/utf8.h"
#include "volumes/ntfs_format.h"

namespace sorvik::volumes::mft {
namespace {

using namespace ntfs;

// Stands for a missing index in the tables built by assemble; every lookup that may meet it is
// tested first.
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
// Bounds both walks up the parent chain, so parent references that form a loop still end.
constexpr std::size_t kMaxChain = names::kMaxDepth;

// One record of a chunk: header checks, fixup, attribute walk, DOS-name filter.
void parse_record(std::span<std::uint8_t> r, std::uint32_t number, ParsedBatch& batch) {
  // The fixup changes the caller's bytes in place. A record that fails it, or is not in use, adds
  // nothing to the batch.
  if (!fix_file_record(r) || !record_in_use(r)) return;
  RecordInfo info;
  info.record = number;
  // An NTFS file reference holds a sequence number in its top 16 bits, which the mask drops. An
  // extension record names its base record here; zero means the record is its own base.
  const auto base = static_cast<std::uint32_t>(record_base_ref(r) & 0xFFFFFFFFu);
  info.base = base != 0 ? base : number;
  info.is_dir = record_is_dir(r);
  const std::size_t first_name = batch.names.size();
  // The position info will take at the push_back below; the names refer to it before it is there,
  // so each parsed record must be pushed exactly once.
  const auto record_index = static_cast<std::uint32_t>(batch.records.size());

  walk_attributes(r, [&](const Attribute& a) {
    switch (a.type) {
      case ATTR_STANDARD_INFORMATION: {
        const auto v = a.resident_value();
        // The last field read is four bytes at 0x20, so 36 bytes are needed. The break leaves the
        // switch, and the walk goes on to the next attribute.
        if (!v || v->size() < 36) break;
        info.ctime = filetime_to_unix(le64(v->data()));
        info.mtime = filetime_to_unix(le64(v->data() + 0x08));
        info.attributes = le32(v->data() + 0x20);
        break;
      }
      case ATTR_FILE_NAME: {
        const auto f = read_file_name(a);
        if (!f) break;
        // Offset and length are measured in the converted text, not in UTF-16 units, so the size
        // is taken before and after the append.
        const std::size_t at = batch.name_text.size();
        append_utf16le(batch.name_text, f->name, f->units);
        NameInfo n;
        n.record_index = record_index;
        n.parent = static_cast<std::uint32_t>(f->parent_ref & 0xFFFFFFFFu);
        n.offset = static_cast<std::uint32_t>(at);
        n.length = static_cast<std::uint16_t>(batch.name_text.size() - at);
        n.is_dos = f->name_space == NAMESPACE_DOS;
        batch.names.push_back(n);
        break;
      }
      case ATTR_DATA: {
        // A named data stream does not count towards the file's size.
        if (a.name_length != 0) break;
        if (!a.non_resident) {
          info.has_size = true;
          info.size = a.length() >= 20 ? le32(a.bytes.data() + 0x10) : 0;
        } else if (a.length() < 24) {
          info.has_size = true;
          info.size = 0;
        } else if (a.lowest_vcn() == 0) {
          // A long run list can be split over several records; the piece that starts at cluster 0
          // carries the size. Later pieces leave has_size false, so merge does not overwrite the
          // size with theirs.
          info.has_size = true;
          info.size = a.data_size();
        }
        break;
      }
      default:
        break;
    }
    return true;
  });

  // A DOS name beside a long name with the same parent in this record is dropped here.
  const auto begin = batch.names.begin() + static_cast<std::ptrdiff_t>(first_name);
  // With "Program Files" and the DOS name "PROGRA~1" under one parent, the second goes. A DOS name
  // without such a twin stays, still marked, because its long name may be in another record of the
  // same file.
  if (std::any_of(begin, batch.names.end(), [](const NameInfo& n) { return n.is_dos; })) {
    std::vector<NameInfo> mine(begin, batch.names.end());
    const auto has_long_twin = [&](const NameInfo& dos) {
      return std::any_of(mine.begin(), mine.end(), [&](const NameInfo& n) { return !n.is_dos && n.parent == dos.parent; });
    };
    batch.names.erase(begin, batch.names.end());
    for (const NameInfo& n : mine) {
      if (!n.is_dos || !has_long_twin(n)) batch.names.push_back(n);
    }
  }
  batch.records.push_back(info);
}

bool is_dot_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

}  // namespace

// A partial record at the end is ignored: 2500 bytes with 1024-byte records examine two. The
// buffer is modified by the fixups.
ParsedBatch parse_chunk(std::span<std::uint8_t> bytes, std::uint64_t first_record, std::uint64_t record_size) {
  ParsedBatch batch;
  if (record_size == 0) return batch;
  batch.examined = bytes.size() / record_size;
  batch.records.reserve(batch.examined);
  batch.names.reserve(batch.examined);
  batch.name_text.reserve(batch.examined * 24);
  for (std::uint64_t i = 0; i < batch.examined; ++i) {
    auto r = bytes.subspan(i * record_size, record_size);
    parse_record(r, static_cast<std::uint32_t>(first_record + i), batch);
  }
  return batch;
}

// The per-record arrays are indexed by record number; a record that no batch reports keeps zeros,
// which read as a visible file of size 0.
MergeState::MergeState(std::uint64_t record_count)
    : count_(record_count),
      is_dir_(record_count, 0),
      hidden_(record_count, 0),
      mtime_(record_count, 0),
      ctime_(record_count, 0),
      size_(record_count, 0) {
  names_.reserve(record_count + record_count / 4);
  text_.reserve(std::min<std::uint64_t>(record_count * 48, std::uint64_t{1} << 32));
}

// Flags and times come from the base record itself, while the size may come from an extension
// record, so these arrays do not depend on which of the two arrives first. Names keep their
// arrival order, which later decides the primary name and the entry numbers.
void MergeState::merge(ParsedBatch batch) {
  for (const RecordInfo& r : batch.records) {
    if (r.base >= count_) continue;
    if (r.base == r.record) {
      is_dir_[r.base] = r.is_dir ? 1 : 0;
      hidden_[r.base] = files::hidden_or_system(r.attributes) ? 1 : 0;
      mtime_[r.base] = names::clamp_time(r.mtime);
      ctime_[r.base] = names::clamp_time(r.ctime);
    }
    if (r.has_size) size_[r.base] = r.size;
  }
  for (const NameInfo& n : batch.names) {
    const RecordInfo& r = batch.records[n.record_index];
    if (r.base >= count_) continue;
    // Offsets are 32-bit: a name text past 4 GiB cannot be held (no real volume gets near).
    if (text_.size() + n.length > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto index = static_cast<std::uint32_t>(names_.size());
    // Names that may have a twin in another record; if there are none, duplicates() has nothing to
    // compare.
    if (n.is_dos || r.base != r.record) second_look_.push_back(index);
    names_.push_back({r.base, n.parent, static_cast<std::uint32_t>(text_.size()), n.length, n.is_dos});
    text_.append(batch.name_text, n.offset, n.length);
  }
}

// Repeated names among the names of records that have a DOS name or an extension record: a DOS
// name with a long name of the same parent elsewhere, and a (parent, text) pair seen before.
std::vector<bool> MergeState::duplicates() const {
  std::vector<bool> dup(names_.size(), false);
  if (second_look_.empty()) return dup;
  std::unordered_set<std::uint32_t> bases;
  for (const std::uint32_t i : second_look_) bases.insert(names_[i].base);
  // The names of those records grouped by base record, in merged order inside each group.
  std::vector<std::uint32_t> group;
  // All names of such a record are gathered, since the twin of a marked name may itself be
  // unmarked.
  for (std::uint32_t i = 0; i < names_.size(); ++i) {
    if (bases.contains(names_[i].base)) group.push_back(i);
  }
  // Stability matters: of two equal names the one merged first survives.
  std::stable_sort(group.begin(), group.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return names_[a].base < names_[b].base; });
  const auto text_of = [this](const MergedName& m) {
    const std::string_view t(text_.data() + m.offset, m.length);
    return text::is_valid_utf8(t) ? t : std::string_view();
  };
  for (std::size_t g = 0; g < group.size();) {
    std::size_t end = g;
    while (end < group.size() && names_[group[end]].base == names_[group[g]].base) ++end;
    // Collected before any name is judged, so a DOS name is caught even when its long name was
    // merged after it.
    std::unordered_set<std::uint32_t> long_parents;
    for (std::size_t k = g; k < end; ++k) {
      if (!names_[group[k]].is_dos) long_parents.insert(names_[group[k]].parent);
    }
    std::unordered_set<std::string> seen;
    for (std::size_t k = g; k < end; ++k) {
      const MergedName& m = names_[group[k]];
      // The parent takes a fixed four bytes at the front, so a parent and a text cannot run
      // together into another pair's key.
      std::string key(reinterpret_cast<const char*>(&m.parent), sizeof m.parent);
      key += text_of(m);
      const bool repeated = !seen.insert(std::move(key)).second;
      if (repeated || (m.is_dos && long_parents.contains(m.parent))) dup[group[k]] = true;
    }
    g = end;
  }
  return dup;
}

// Works in passes that build on each other: duplicates, primary folder names, a decision for each
// name, entry numbers, then the store with its excludes and links.
names::NameStore MergeState::assemble(const std::string& root, bool skip_hidden, bool include_all) const {
  const auto rules = excludes::current_excludes();
  const std::vector<bool> dup = duplicates();
  const auto n = static_cast<std::uint32_t>(names_.size());
  const auto text_of = [this](std::uint32_t i) { return std::string_view(text_.data() + names_[i].offset, names_[i].length); };

  // The primary name of each folder: its first name that is not a duplicate.
  std::vector<std::uint32_t> primary(count_, NONE);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t b = names_[i].base;
    // Files never get a primary name, so a name whose parent is not a folder finds NONE and is
    // left out.
    if (!dup[i] && is_dir_[b] && primary[b] == NONE) primary[b] = i;
  }

  // The path of the folder record `folder`: the root and its primary names down to it. Asked only
  // where the skip rule needs a parent's place.
  const auto folder_path = [&](std::uint32_t folder) {
    // Gathered from the folder upwards, then joined in reverse from the root down.
    std::vector<std::string_view> up;
    while (folder != ROOT_RECORD && folder < count_ && primary[folder] != NONE && up.size() < kMaxChain) {
      up.push_back(text_of(primary[folder]));
      folder = names_[primary[folder]].parent;
    }
    std::string out = root;
    for (auto it = up.rbegin(); it != up.rend(); ++it) out = paths::join(out, *it);
    return out;
  };

  // Each name is decided once; a walk up the parent chain hands its decision to every name
  // it passed.
  enum : std::uint8_t { Undecided, Take, Leave };
  // For a/b/c.txt the walk from c.txt settles b and a as well; a later a/b/d.txt stops at b and
  // takes over its decision.
  std::vector<std::uint8_t> decision(n, Undecided);
  std::vector<std::uint32_t> path;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (decision[s] != Undecided) continue;
    path.clear();
    std::uint32_t c = s;
    std::uint8_t d = Undecided;
    for (;;) {
      if (decision[c] != Undecided) {
        d = decision[c];
        break;
      }
      const bool too_deep = path.size() >= kMaxChain;
      // Pushed before the tests, so the name that ends the walk gets the decision too. All the
      // others on the path lie below it, so leaving a folder leaves what is under it.
      path.push_back(c);
      const MergedName& m = names_[c];
      const bool dir = is_dir_[m.base] != 0;
      if (dup[c] || m.base < FIRST_USER_RECORD || too_deep) {
        d = Leave;
      } else if (!include_all && dir &&
                 excludes::is_skip_folder_lazy(text_of(c), [&] { return folder_path(m.parent); })) {
        d = Leave;
      } else if (skip_hidden && (hidden_[m.base] || files::is_hidden_name(text_of(c)))) {
        // Tested before the root check below, so names directly under the root are subject to the
        // skip and hidden rules as well.
        d = Leave;
      } else if (m.parent == ROOT_RECORD) {
        d = Take;
      } else if (m.parent >= count_ || primary[m.parent] == NONE) {
        d = Leave;
      }
      if (d != Undecided) break;
      c = primary[m.parent];
    }
    for (const std::uint32_t p : path) decision[p] = d;
  }

  // Entry numbers of the taken names, in merged order.
  std::vector<std::uint32_t> entry(n, NONE);
  // Numbered before anything is appended, because a child may be merged ahead of its parent and
  // must already know the parent's number. The loop that fills the store visits the same names in
  // the same order, so the numbers match the append order.
  std::uint32_t entries = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (decision[i] == Take) entry[i] = entries++;
  }

  names::NameStore store(root, entries);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (decision[i] != Take) continue;
    const MergedName& m = names_[i];
    const bool dir = is_dir_[m.base] != 0;
    const std::string_view name = text_of(i);
    names::NewNameEntry e;
    e.name = name;
    // A taken name has the root as parent or a parent whose primary name was taken too, so neither
    // lookup meets NONE.
    e.parent = m.parent == ROOT_RECORD ? names::NO_ENTRY : entry[primary[m.parent]];
    e.is_dir = dir;
    // Dot names are stored but marked as not listed, unless everything is to be included.
    e.listed = include_all || !is_dot_name(name);
    // Capped before the cast, so a huge unsigned size cannot turn negative.
    e.size = dir ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(size_[m.base], INT64_MAX));
    e.mtime = mtime_[m.base];
    e.ctime = ctime_[m.base];
    names::append_entry(store, e);
  }

  // Runs after the last append: a full path needs the parents, and those may come later than their
  // children.
  if (!rules->folders.empty() || !rules->patterns.empty()) {
    names::apply_excludes(store, [&](std::string_view full) { return excludes::is_excluded(*rules, root, full); });
  }
  names::build_tree_links(store);
  return store;
}

}  // namespace sorvik::volumes::mft
