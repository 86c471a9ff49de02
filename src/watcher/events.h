// The two events of watched folders: "watcher-change" (what one batch, or one poll of a
// network folder, added to and removed from the index) and "watcher-flood" (a folder changed
// too much to follow). A failed emit is ignored.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace sorvik::watcher {

// {"folder_id", "added", "removed"}, in this order.
void emit_watcher_change(ShellServices* shell, std::int64_t folder_id, std::uint64_t added, std::uint64_t removed);
// "watcher-change" for a watched folder that is gone from its place (deleted or renamed):
// {folder_id, added 0, removed 0, missing true}; the page reloads its folder list.
void emit_folder_missing(ShellServices* shell, std::int64_t folder_id);

// {"events_count", "folder_id", "hint"} with the hint in the UI language.
void emit_watcher_flood(ShellServices* shell, std::int64_t folder_id, std::uint64_t events_count);

}  // namespace sorvik::watcher
