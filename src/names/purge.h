// Background deletion of the documents rows that a folder's name store supersedes.
#pragma once

#include <cstdint>
#include <memory>

namespace sorvik::db {
class Db;
}

namespace sorvik::names {

// Starts the purge thread when the folder has documents rows; returns at once. The thread
// deletes them through its own connection in transactions of at most 5000 rows while the
// folder keeps its name index and its registered path. A busy database (the maintenance
// pass's vacuum) is waited for; a purge that cannot finish says why in the application log,
// and the next start, which calls this again, takes up the rows left.
void purge_old_rows(const std::shared_ptr<db::Db>& db, std::int64_t folder_id);

}  // namespace sorvik::names
