// Files that go from a folder while its indexing job runs. The job writes its rows from what
// its walk saw, while the folder's watcher removes rows as files go: a file deleted after the
// walk reached it and before its batch was written would get its row after the watcher had
// removed it, and be found after the job (for a folder inside a drive, once the drive's store,
// which follows the deletion at once, stops answering for it). So the watcher notes every path it
// removes while its folder's job runs, and the job, once its rows are written, takes the rows of
// those that are still gone out again.
#pragma once

#include <cstdint>
#include <string>

namespace sorvik::db {
class Db;
}

namespace sorvik::indexer {

// A job of the folder begins: from now on the folder's removals are noted (none yet).
void begin_noting_gone(std::int64_t folder_id);
// The watcher of the folder removed the path because it is gone from the disk; noted while a
// job of that folder runs, ignored otherwise.
void note_gone(std::int64_t folder_id, const std::string& path);
// The job's rows are written: the noting ends, and every noted path that is still gone loses
// its rows (and its entry in a name store that holds it). The number of rows taken out.
std::uint64_t remove_rows_gone_during_job(db::Db& db, std::int64_t folder_id);

}  // namespace sorvik::indexer
