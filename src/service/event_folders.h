// Which file events of a volume a user of the service is shown, judged on the folders
// themselves. Each event names the folder its entry is in by the kernel's handle, taken when the
// event was read (fs_watch::Event::folder_handle): the service (root) opens that handle, and the
// folders above it through "..", up to the system's root. A user sees the event when the user
// may list (read and search) every one of those folders from the volume's root down, and pass
// through (search) every folder above the volume's root. Path names decide nothing: a folder
// swapped under the same name, or moved elsewhere, is judged as the folder it is. A folder that
// is gone, or whose ancestry does not pass through the volume's root, shows nothing; so does an
// event without a handle.
//
// Opening (as root) and judging (with the user's rights) are apart, because the user's checks
// run on a thread that carries the user's credentials and cannot open handles. Folders are
// opened once per set of events, however many events they hold.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvik::service {

// The user's rights on an opened folder (list: read and search; pass: search).
struct FolderRights {
  std::function<bool(int folder_fd)> may_list;
  std::function<bool(int folder_fd)> may_pass;
};

class EventFolders {
 public:
  // Opens the volume's root (a mount point) and the folders above it.
  explicit EventFolders(const std::string& root);
  ~EventFolders();
  EventFolders(const EventFolders&) = delete;
  EventFolders& operator=(const EventFolders&) = delete;

  // Opens the folder a handle names and those above it (as root); a handle seen before is
  // opened once.
  void open(std::string_view handle);

  // Whether the user whose rights are given may see an event in the folder of `handle` (opened
  // before). Answers are kept per folder.
  bool visible(std::string_view handle, const FolderRights& rights);

  // Folders held open (for tests of the cost).
  std::size_t open_folders() const { return folders_.size(); }

 private:
  struct Folder {
    int fd = -1;
    int parent = -1;           // index in folders_; -1 when there is none or it could not be opened
    bool top = false;          // the system's root (its ".." is itself)
    bool volume_root = false;  // the volume's root
    bool above_root = false;   // a folder above the volume's root
    std::optional<bool> shown;  // the verdict, once judged
  };
  // The folder of an opened descriptor (taken over) and those above it, each once; its index,
  // or -1.
  int adopt(int fd);
  bool judge(int index, const FolderRights& rights, int depth);

  std::vector<Folder> folders_;
  std::map<std::pair<dev_t, ino_t>, int> by_identity_;
  std::map<std::string, int, std::less<>> by_handle_;  // -1: not opened
  int root_ = -1;
  int mount_fd_ = -1;
};

}  // namespace sorvik::service
