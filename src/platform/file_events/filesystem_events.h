// File-system-wide change events of a drive root: one fanotify mark on the whole file system
// (FAN_MARK_FILESYSTEM) with directory-entry events and names, instead of one inotify watch per
// folder. Each event's folder handle is opened against the root and turned into its path, and
// the event keeps that handle (fs_watch::Event::folder_handle) as the folder's identity; events
// of folders outside the root's own mount (another bind mount of the same file system, or a
// folder hidden under another mount) are dropped. The events come in the shape and with
// the debouncing of the inotify tree watcher, a full kernel queue as a lost-events error. Needs
// CAP_SYS_ADMIN (marking a file system) and CAP_DAC_READ_SEARCH (opening handles): without
// them `watch` fails and the caller uses the inotify watcher.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/errors.h"
#include "platform/fs_watch/tree_watcher.h"

namespace sorvik::file_events {

class FilesystemEvents : public fs_watch::EventSource {
 public:
  // Marks the file system of `root` (a mount point, with or without its trailing "/") and
  // starts the thread. The error is the system's text ("fanotify: Operation not permitted"
  // without the right).
  static Result<std::unique_ptr<FilesystemEvents>> watch(const std::string& root, fs_watch::TreeWatcher::Sink sink,
                                                         const fs_watch::Settings& settings = {});

  // Stops the thread (what is pending is dropped) and closes the group; the sink goes with it.
  ~FilesystemEvents() override;
  FilesystemEvents(const FilesystemEvents&) = delete;
  FilesystemEvents& operator=(const FilesystemEvents&) = delete;

  const char* kind() const override { return "fanotify"; }
  std::size_t watched_count() const override { return 0; }

 private:
  struct Impl;
  explicit FilesystemEvents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik::file_events
