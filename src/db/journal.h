// Saved change-journal positions of drive-root folders: kept by the folder's loaded name
// index when there is one, else in the folder_usn table.
#pragma once

#include "core/scan_types.h"

#include <cstdint>
#include <optional>

#include "core/errors.h"

namespace sorvik::db {

class Db;
class Connection;

// A position in a volume's change journal.
// The one definition lives with the scan values.
using JournalPosition = volumes::JournalPosition;

// The folder's saved position from whichever home holds it; none on any error.
std::optional<JournalPosition> saved_journal_position(Db& db, std::int64_t folder_id);

// Replaces the saved position with `next` only when it still equals `expected` (both none
// counts as equal). Failures are dropped; the caller sees them at its next read.
void update_saved_journal_position(Db& db, std::int64_t folder_id,
                                   const std::optional<JournalPosition>& expected,
                                   const std::optional<JournalPosition>& next);

// Writes (or, for none, deletes) the folder_usn row on an already locked writer.
Status save_folder_usn(Connection& writer, std::int64_t folder_id,
                       const std::optional<JournalPosition>& position);

}  // namespace sorvik::db
