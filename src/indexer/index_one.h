// Indexing one file or folder on demand, when it comes back from the trash or gets a new name.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// Writes the path's row (name, times, size, folder flag and, for a file whose text can be
// extracted, its text) into the folder's name store when it has one, else into documents and
// doc_fts. Nothing happens when the path lies in a registered folder nested inside this one
// (that folder indexes it) or when its metadata cannot be read.
Status index_one_path(db::Db& db, std::int64_t folder_id, const std::string& path);

}  // namespace sorvik::indexer
