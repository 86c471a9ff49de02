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
// opened once per set of events, however many events they hold, and a set holds at most the
// descriptors it was given: a folder that does not fit waits for the next set. A folder that
// cannot be judged at all (the system gave no descriptor for a reason other than the folder
// being gone, or its folders alone need more than a set may hold) is told apart from one that
// is hidden, so that its events are reported as lost, never dropped in silence.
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
  // What became of a handle given to open.
  enum class Opened {
    Ready,     // opened (or seen before, or gone: hidden); visible() answers for it
    NoRoom,    // the set holds too many descriptors to add its folders: none was kept
    Unjudged,  // it cannot be judged
  };

  // Opens the volume's root (a mount point) and the folders above it; the set holds at most
  // `max_open` descriptors, these included.
  EventFolders(const std::string& root, std::size_t max_open);
  ~EventFolders();
  EventFolders(const EventFolders&) = delete;
  EventFolders& operator=(const EventFolders&) = delete;

  // The root and the folders above it were opened (else no handle can be judged).
  bool ready() const { return root_ >= 0; }

  // Opens the folder a handle names and those above it (as root); a handle seen before is
  // opened once.
  Opened open(std::string_view handle);

  // Whether the user whose rights are given may see an event in the folder of `handle` (opened
  // before). Answers are kept per folder.
  bool visible(std::string_view handle, const FolderRights& rights);

  // Descriptors held open (for tests of the cost).
  std::size_t open_descriptors() const { return folders_.size() + (mount_fd_ >= 0 ? 1 : 0); }

 private:
  struct Folder {
    int fd = -1;
    int parent = -1;           // index in folders_; -1 when there is none or it could not be opened
    bool top = false;          // the system's root (its ".." is itself)
    bool volume_root = false;  // the volume's root
    bool above_root = false;   // a folder above the volume's root
    std::pair<dev_t, ino_t> identity{};
    std::optional<bool> shown;  // the verdict, once judged
  };
  // The folder of an opened descriptor (taken over) and those above it, each once, within the
  // set's room. Its index (-1 when the way up ended early: hidden), or what kept it out, with
  // nothing of it kept.
  struct Adopted {
    Opened opened = Opened::Ready;
    int index = -1;
  };
  Adopted adopt(int fd);
  // Closes the folders from `first` on (those of an adoption that did not fit).
  void forget_from(std::size_t first);
  // NoRoom while the set holds folders of other handles, else Unjudged (it will never fit).
  Opened out_of_room() const;
  bool judge(int index, const FolderRights& rights, int depth);

  std::vector<Folder> folders_;
  std::map<std::pair<dev_t, ino_t>, int> by_identity_;
  std::map<std::string, int, std::less<>> by_handle_;  // -1: not opened
  std::size_t max_open_;
  std::size_t root_folders_ = 0;  // the root and the folders above it
  int root_ = -1;
  int mount_fd_ = -1;
};

}  // namespace sorvik::service
