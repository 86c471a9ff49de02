// Indexing one file or folder on demand: a watched change, a file back from the trash or renamed.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// Writes the row of one path of a registered folder from what the disk shows now (links
// followed): name, times, size, folder flag and, for a file whose text can be extracted, its
// text, into the folder's name store when it has one, else into documents and doc_fts.
// Success, with nothing written, for a path inside a registered folder nested in this one (that
// folder indexes it), a path that cannot be read, and one that is not to be indexed (a name
// beginning with "." and the like); an error only when the write fails.
Status index_one_path(db::Db& db, std::int64_t folder_id, const std::string& path);

}  // namespace sorvik::indexer
