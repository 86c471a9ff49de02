// Collecting entries from the parallel walker.
#include "indexer/walk_source.h"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "indexer/job_slot.h"
#include "names/registry.h"
#include "walk/filter.h"
#include "walk/walker.h"

namespace sorvik::indexer {

namespace {

// The folders given up for their share, on standard error (the first one's reason and how
// many); the job's outcome counts them with the others that could not be read.
void note_not_answering(const std::string& root, const Collected& c) {
  if (c.not_answering == 0) return;
  std::fputs(fmt::format("[index] walk of {}: gave up on {} folder(s) whose share did not answer (first: {}); "
                         "their rows are kept\n",
                         root, c.not_answering, c.first_not_answering)
                 .c_str(),
             stderr);
}

Collected cancelled_walk(const std::string& root, Collected out) {
  note_not_answering(root, out);
  out.complete = false;
  out.cancelled = true;
  return out;
}

}  // namespace

Collected collect_walk(const std::string& root, const CollectOptions& options) {
  Collected out;
  bool saw_root = false;
  std::function<bool()> cancelled;
  if (options.cancellable) cancelled = [] { return cancel_requested(); };
  auto walker = walk::walk_folder(root, names::include_all_applies(root), cancelled);
  std::vector<walk::DirEntry> items;
  for (;;) {
    items.clear();
    if (walker->next_batch(items, 256) == 0) break;
    for (auto& item : items) {
      if (options.cancellable && cancel_requested()) {
        walker->cancel();
        return cancelled_walk(root, std::move(out));
      }
      // An error item: the folder (or the root) could not be read.
      if (item.error) {
        out.complete = false;
        if (out.unreadable++ == 0) out.first_unreadable = *item.error;
        if (item.no_answer && out.not_answering++ == 0) out.first_not_answering = *item.error;
        continue;
      }
      if (item.is_symlink) {
        ++out.links;
        continue;
      }
      if (item.depth == 0) saw_root = true;
      if (item.is_dir) {
        if (options.progress) {
          options.progress->folders.fetch_add(1);
          options.progress->set_current(item.path);
        }
        if (item.depth == 0 || !options.add_dirs) continue;
      }
      if (!item.meta) {
        out.complete = false;
        continue;
      }
      if (!item.is_dir && options.progress) options.progress->set_current(item.path);
      out.entries.push_back(filetime_to_unix(item.path, *item.meta));
      if (!item.is_dir && options.progress) options.progress->entries.store(out.entries.size());
    }
  }
  // The walk stopped for the cancel while the consumer waited (on a share, say).
  if (walker->was_cancelled()) return cancelled_walk(root, std::move(out));
  note_not_answering(root, out);
  // A walk that never showed its root saw nothing it could prune by.
  if (!saw_root) out.complete = false;
  return out;
}

}  // namespace sorvik::indexer
