// The name-store file "{folder_id}.names": the magic "SVKNAME4", then the entries in groups of
// 131,072, each column of a group (and each group of first-child links) its own zstd frame
// (level 3, content checksum), then a footer frame holding the root, the journal position, the
// entry count and the compressed and plain size of every frame, and last the footer's size as
// 8 bytes. Independent frames let a load decompress every column of every group at once on the
// pool, straight into the columns. Files of the previous layout ("SVKNAME3", one frame) still
// load. Written through a temporary file and a rename; read back with every size, bound and
// link checked, so a damaged file is refused whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "names/registry.h"
#include "names/store.h"

namespace sorvik::names {

inline constexpr std::string_view kNamesMagic = "SVKNAME4";
inline constexpr std::string_view kNamesMagicV3 = "SVKNAME3";
// Entries per group of frames.
inline constexpr std::uint32_t kGroupEntries = 131072;

// The 16 journal bytes of a position (journal id, next sequence number, little-endian).
std::string journal_bytes(const std::optional<JournalPosition>& position);
// A position from journal bytes; none unless exactly 16 bytes.
std::optional<JournalPosition> journal_from_bytes(std::string_view bytes);

// Writes the store (read-locked by the caller) to target through a temporary file beside it.
// On failure the target is unchanged and the temporary file is gone.
Status write_name_store(const NameStore& store, const std::filesystem::path& target, std::string_view journal);

struct LoadedStore {
  NameStore store;  // folded names built
  std::string journal;
  bool previous_layout = false;  // read from an "SVKNAME3" file: worth saving again in the new one
};

// Writes the previous layout ("SVKNAME3"), as earlier versions did; kept so that the loading
// of their files stays tested.
Status write_name_store_v3(const NameStore& store, const std::filesystem::path& target, std::string_view journal);

// Reads an open store file of the given size, of either layout.
Result<LoadedStore> read_name_store(std::FILE* file, std::uint64_t size);
// Opens and reads a store file.
Result<LoadedStore> read_name_store_file(const std::filesystem::path& path);

// Deletes the temporary files a save left in the folder when it was killed mid-write (names of
// the form "{folder_id}.{pid}.{n}.tmp"), except those of this process; returns how many went.
std::size_t remove_stale_store_temporaries(const std::filesystem::path& names_dir);

// Writes every registered index whose dirty flag it clears; a failed write sets it again.
void save_dirty_name_indexes();

}  // namespace sorvik::names
