// Collecting entries from the parallel walker.
#include "indexer/walk_source.h"

#include "indexer/job_slot.h"
#include "names/registry.h"
#include "walk/filter.h"
#include "walk/walker.h"

namespace sorvik::indexer {

Collected collect_walk(const std::string& root, const CollectOptions& options) {
  Collected out;
  bool saw_root = false;
  auto walker = walk::walk_folder(root, names::include_all_applies(root));
  std::vector<walk::DirEntry> items;
  for (;;) {
    items.clear();
    if (walker->next_batch(items, 256) == 0) break;
    for (auto& item : items) {
      if (options.cancellable && cancel_requested()) {
        out.complete = false;
        out.cancelled = true;
        walker->cancel();
        return out;
      }
      // An error item: the folder (or the root) could not be read.
      if (item.error) {
        out.complete = false;
        if (out.unreadable++ == 0) out.first_unreadable = *item.error;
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
  // A walk that never showed its root saw nothing it could prune by.
  if (!saw_root) out.complete = false;
  return out;
}

}  // namespace sorvik::indexer
