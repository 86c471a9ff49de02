// Registered folders that come and go: the one rule of when a registered local folder is away
// from its place (deleted or renamed away; a drive whose volume is not mounted), what happens
// then (nothing of it is offered by a search, and it is waited for) and when it is back (offered
// again, and taken up by the start-up road: a drive's store loaded or scanned, published and
// followed, a folder watched and caught up, as at start). Network folders keep the poller's
// rules: a share that does not answer is never taken for away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "indexer/runner.h"
#include "indexer/startup_job.h"

namespace sorvik::indexer {

// Registered as a drive: written in the drive form ("/", "/mnt/data/"; a share address never),
// whether its volume is mounted now or not. Every other folder is registered without the "/".
bool registered_as_drive(const std::string& path);

// Away now: a drive whose volume is not mounted at its mount point (the empty folder left there
// is not the drive), any other local folder whose path is no folder. Never a network folder.
// `tests` say what is a network folder and a drive root (tests substitute their own).
bool folder_is_away(const std::string& path, const FolderTests& tests = system_folder_tests());

// The folder was found away: its entries are no longer offered, and it is waited for (its
// watcher dropped, unless it is a drive whose watcher follows its volume through the mount).
// Waiting ends with its return, when it is no longer registered under this path, or when the
// program closes. Without a runtime nothing is waited for.
void note_folder_away(const JobEnv& env, std::int64_t folder_id, const std::string& path);

// The drive's volume was mounted again under its running watcher: its entries are offered
// again and the page is told ("index-ready" with the folder id).
void note_folder_back(ShellServices* shell, std::int64_t folder_id);

// What a folder's watcher reports of the folder itself, applied as above.
using PresenceListener = std::function<void(std::int64_t folder_id, const std::string& path, bool present)>;
PresenceListener presence_listener(const JobEnv& env);

}  // namespace sorvik::indexer
