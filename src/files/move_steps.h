// The steps of a move where the file system refuses RENAME_NOREPLACE (files/move_file.h says
// what they are and why they cost no file), shared by the mover and the settling of cut moves.
// Inside the files module only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "files/move_file.h"
#include "files/move_record.h"

namespace sorvik::files::steps {

// An item as the file system numbers it.
struct Item {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  bool operator==(const Item&) const = default;
};
Item item_of(const struct stat& st);
bool names_item(const std::string& path, const Item& item);

std::string folder_of(const std::string& path);

// Whose the source name is: the caller's (another program may act on it), or a hidden name of
// ours that nobody else knows (it may simply be removed).
enum class Source { Shared, Ours };

// The hidden names of one run of steps: those of a plan from `first` up to (not including)
// `end`, then fresh unrecorded ones (the steps never need that many).
class HiddenNames {
 public:
  HiddenNames(const MovePlan* plan, int first, int end) : plan_(plan), next_(first), end_(end) {}
  std::string in(const std::string& dir);

 private:
  const MovePlan* plan_;
  int next_;
  int end_;
};

class Mover {
 public:
  Mover(HiddenNames& names, MoveStepHook between) : names_(names), between_(std::move(between)) {}

  // `from` to `to` without replacing: the flag where the file system has it, else the steps.
  int move(const std::string& from, const std::string& to, Source source);
  // The steps alone.
  int steps(const std::string& from, const std::string& to, Source source, bool may_put_back);
  // Takes the name `path` away from `item` and touches nothing else (0 once `path` no longer
  // names it): moved to a hidden name and removed there only when it holds the item.
  int take_name_away(const std::string& path, const Item& item, bool may_put_back);
  // Tells the hook and the process's observer that a step point is reached.
  void tell(std::string_view step) const;
  // Something stays under a hidden name of these steps (a line on standard error says which).
  void left_hidden() { left_hidden_ = true; }
  bool has_left_hidden() const { return left_hidden_; }

 private:
  int put_back(const std::string& stash, const std::string& path);
  int folder_steps(const std::string& from, const std::string& to);
  int claim_steps(const std::string& from, const std::string& to, bool may_put_back);
  int link_steps(const std::string& from, const std::string& to, const Item& item, Source source, bool may_put_back);

  HiddenNames& names_;
  MoveStepHook between_;
  bool left_hidden_ = false;
};

}  // namespace sorvik::files::steps
