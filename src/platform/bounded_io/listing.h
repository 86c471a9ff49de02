// Listing a folder where its mount may stall, for background work (the folder walks of indexing
// jobs, of reconciliations and of the network-folder poller).
//
// The readdir and the statx of every entry run in the file-call helper (bounded_io.h says why a
// process), which streams the entries back in chunks as it reads them. The caller gives up only
// when no chunk came for LIST_BOUND: a large, slow but healthy share lists as long as it takes,
// while a share that stopped answering is given up after the bound, its mount is then held as not
// answering (as for every bounded call), and the helper is left behind to end when it can. A
// stop test (a job's cancel) is looked at every few tenths of a second while waiting, so a walk
// waiting on a share can be cancelled at once.
//
// StallableMounts says which paths of one walk are asked this way: those that lie in a mount
// whose calls go through the helper (the one rule, goes_through_helper, asked of the mount), the
// mount points included (a local folder that holds one asks its child's metadata by a bounded
// call). Every other folder is listed in the walker's own threads, at no cost.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/file_calls.h"
#include "platform/spawn/spawn.h"

namespace sorvik::bounded_io {

// The longest wait for the next chunk of a listing.
inline constexpr std::chrono::milliseconds LIST_BOUND{10000};

// The errno of a listing given up because the caller's stop test said so.
inline constexpr int STOPPED = ECANCELED;

// Request::target of Op::ListFolder when a link at the folder's own path is followed (a walk's
// root); any other target refuses it.
inline constexpr std::string_view FOLLOW_LINK = "follow";

// Request::number of Op::ListFolder for a listing of names alone: no entry's metadata is asked
// (each one may cost the file system a trip to its server).
inline constexpr std::int64_t NAMES_ONLY = 1;

// One entry of a folder: its name and its own metadata (statx, links not followed, the birth
// time where the file system keeps one).
struct ListedEntry {
  std::string name;
  int err = 0;  // statx's errno; 0 when stx holds the metadata; ENODATA when it was not asked
  struct statx stx {};
};

struct Listing {
  // 0; the errno of opening or reading the folder; NO_ANSWER; STOPPED; EAGAIN when no helper
  // could be started. The entries read before a failure are kept.
  int err = 0;
  std::vector<ListedEntry> entries;  // in the order the folder gave them, without "." and ".."
  // The folder's own metadata, read from the folder once opened (the root of a mounted share
  // is asked nothing more this way); none when it could not be opened.
  std::optional<struct statx> self;
};

// One caller's run of listings (a walker thread's): it keeps its helper from one folder to the
// next, so a walk of many folders starts few processes. Not for use by two threads at once.
class Lister {
 public:
  using StopTest = std::function<bool()>;
  explicit Lister(StopTest stop = {}, std::chrono::milliseconds bound = LIST_BOUND);
  ~Lister();
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The entries of `folder`; with `follow`, a link at `folder` itself is followed; with
  // `names_only`, without their metadata.
  Listing list(const std::string& folder, bool follow, bool names_only = false);

 private:
  bool stopped() const { return stop_ && stop_(); }
  void drop_helper(const std::string& folder, bool stalled);

  StopTest stop_;
  std::chrono::milliseconds bound_;
  std::optional<spawn::Helper> helper_;
};

// Whether `path` is a folder now (links followed), by a bounded call where its mount may stall:
// 0, NO_ANSWER, ENOTDIR for anything that is not a folder, or stat's errno.
int folder_status(std::string_view path);

// Whether the file system of `folder` answers now: a name never asked before (so that no cache
// can answer for the server) is looked up in it by a bounded call. False only when it did not
// answer (NO_ANSWER, then held as not answering).
bool answers_now(std::string_view folder);

// The helper's side of Op::ListFolder: lists the folder into `out` as chunk frames and one end
// frame. False when writing to `out` failed.
bool serve_listing(int out, const Request& request);

// The folders of one walk that are listed through the helper, from the mount table as it is when
// the walk starts.
class StallableMounts {
 public:
  StallableMounts() = default;
  // For a walk from `root`, spelled as the walk spells it (a link at the root is resolved to find
  // the mounts below it).
  static StallableMounts for_walk(const std::string& root);
  // Every path of the walk is on such a mount (tests, and a root that is on one).
  static StallableMounts everything();

  // `path` lies in such a mount (a mount point included).
  bool holds(std::string_view path) const;
  bool none() const { return !all_ && points_.empty(); }
  // The mount points below the walk's root (none when every path is on such a mount).
  const std::vector<std::string>& points() const { return points_; }

 private:
  bool all_ = false;
  std::vector<std::string> points_;  // mount points, spelled below the walk's root
};

}  // namespace sorvik::bounded_io
