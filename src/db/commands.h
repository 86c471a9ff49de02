// The page's commands that act on the database as a whole: "reset_index",
// "reset_run_counts" and "checkpoint_db". Each replies null on success.
#pragma once

#include <optional>
#include <string>

#include "core/errors.h"

namespace sorvik {
struct AppState;
}

namespace sorvik::db {

// Stops the watchers, drops every name index, cancels a running indexing job and empties
// folders, documents, doc_fts and run_history in one transaction.
Status reset_index(AppState& state);
// Clears one path's open count (byte-exact), or every count when path is none.
Status reset_run_counts(AppState& state, const std::optional<std::string>& path);
// Folds the write-ahead log into the database file.
Status checkpoint_db(AppState& state);

}  // namespace sorvik::db
