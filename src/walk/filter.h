// Walk filters: what a folder walk leaves out (built-in skip names, registered folders nested
// in a network folder, excluded folders and name patterns, hidden entries), the two walks
// that use it, and the single-path tests for changes that arrive one path at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "excludes/excludes.h"
#include "walk/walker.h"

namespace sorvik::walk {

// The filter state of one walk, fixed when the walk is set up.
struct WalkFilter {
  std::string root;                                     // the walk's root as handed to the walker
  std::shared_ptr<const excludes::ExcludeRules> rules;  // the rules current at set-up
  bool skip_list_waived = false;                        // keep folders with built-in skip names
  bool check_hidden_system = false;                     // drop hidden entries (names beginning with ".")
  std::vector<std::string> nested;                      // registered folders strictly inside root
};

// Removes, in place and keeping the order of the rest, the children not to be walked:
// error entries stay; directories (not links) that are built-in skip folders unless waived, or
// inside a nested folder; anything is_excluded by the rules; hidden entries when asked.
void walk_filter(const WalkFilter& filter, std::vector<DirEntry>& children);

// A hidden name: one that begins with "." (files/hidden.h; a content walk reads no attributes).
bool is_hidden_name(std::string_view name);

// The absolute path lies in a built-in skip folder below root (excludes/skip_dirs.h), or, with
// check_last, is one.
bool under_skip_dir(std::string_view root, std::string_view path, bool check_last);

// The filter of the content walk of a folder (indexing job, subtree reconciliation);
// skip_list_waived keeps folders with built-in skip names (the include-all setting inside a
// name-index folder, which the caller decides).
WalkFilter content_walk_filter(std::string root, bool skip_list_waived);

// The content walk of a folder: the walker's pool of 8 background threads "qx-walk-{i}"
// with content_walk_filter. The root entry comes first and is never filtered. `cancelled`, when
// given, stops the walk (WalkSettings::cancelled).
std::unique_ptr<Walk> walk_folder(std::string path, bool skip_list_waived, std::function<bool()> cancelled = {});

// True when a walk of `filter.root` with this filter reaches `path`, a folder below the root:
// no folder on the way there, `path` itself included, is one the filter leaves out. Read from the
// text alone (nothing is asked of the disk).
bool walk_reaches(const WalkFilter& filter, std::string_view path);

// The part of a content walk below `start`, a folder that the walk of `filter.root` reaches:
// filtered as that walk filters it, so it meets the entries the whole walk meets there.
std::unique_ptr<Walk> walk_folder_part(WalkFilter filter, std::string start, std::function<bool()> cancelled = {});

// The walk of a network folder by the poller: no skip names, no hidden test, the registered
// folders nested in it left out.
std::unique_ptr<Walk> walk_network_folder(std::string path, std::vector<std::string> nested,
                                          std::function<bool()> cancelled = {});

}  // namespace sorvik::walk
