// Statements on outside_deaths: per document, how many extraction workers in a row were ended
// from outside (a kill by the user, the kernel's out-of-memory killer) while they had it, and
// the file's size and modification time when they were. The indexer reads them to stop sending
// such a document to a worker until the file changes (indexer/outside_deaths.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/errors.h"

namespace sorvik::db {

class Db;

struct OutsideDeaths {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t deaths = 0;
};
// By document path (its database form).
using OutsideDeathsByPath = std::unordered_map<std::string, OutsideDeaths>;

// The records of one folder's documents.
Result<OutsideDeathsByPath> folder_outside_deaths(Db& db, std::int64_t folder_id);
// Writes (or replaces) the record of one document of the folder.
Status save_outside_deaths(Db& db, std::int64_t folder_id, std::string_view path, const OutsideDeaths& record);
// Removes the record of one document, if any.
Status forget_outside_deaths(Db& db, std::string_view path);

}  // namespace sorvik::db
