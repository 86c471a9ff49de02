// The record of a move made in steps, so that one cut between its steps (the process killed, or
// the file-call helper of a share ended at its bound) is found later and settled.
//
// A move is planned before its first step: its two paths, a stem from which every hidden name it
// may use is made (so the record can name them before they exist), and the marks of the item it
// moves. The plan is written into a file of its own in the data folder's "pending-moves" folder
// before the first step and removed after the last; a process that does not get that far leaves
// it, and files/settle_move.h reads what the plan says against what is found. The file-call
// helper never writes records: its caller does, and keeps the record when the helper does not
// answer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::files {

inline constexpr std::string_view kPendingMovesFolder = "pending-moves";

// What an item was when its move began: enough to tell it from another item later put at one
// of its names (a file system without inode numbers of its own renumbers items).
struct ItemMark {
  mode_t type = 0;  // the S_IFMT bits
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  static ItemMark of(const struct stat& st);
  // The same kind of entry with the same size and time (a folder: the same kind alone).
  bool matches(const struct stat& st) const;
  bool operator==(const ItemMark&) const = default;
};

// A file that belongs with the item at one of its two places: a trash's info file
// ("<trash>/info/NAME.trashinfo") belongs with the item in the trash ("<trash>/files/NAME").
// When a cut move is settled with nothing at that place, it goes.
struct Companion {
  std::string path;
  bool with_to = true;  // it belongs with the item at `to` (else at `from`)
  bool operator==(const Companion&) const = default;
};

struct MovePlan {
  enum class Kind : std::uint8_t {
    Move,        // `from` to `to`, never over anything at `to`
    CaseChange,  // `to` differs from `from` in letter case only, on a file system that ignores it:
                 // through a hidden name in two moves
  };
  Kind kind = Kind::Move;
  std::string from;
  std::string to;
  std::string stem;  // the first letters and digits of every hidden name of this move
  ItemMark item;
  Companion companion;
  bool operator==(const MovePlan&) const = default;
};

// Hidden names of a plan, by number: the steps use 0 to kStepNames - 1 (0 is the middle name of
// a case change), the settling of a cut move the rest. Each lies in the folder it is used in.
inline constexpr int kStepNames = 8;
inline constexpr int kHiddenNames = 16;
std::string hidden_name(const MovePlan& plan, const std::string& dir, int number);

// A plan with a fresh stem. `item` is what lstat says of `from`.
MovePlan plan_move(std::string from, std::string to, const struct stat& item,
                   MovePlan::Kind kind = MovePlan::Kind::Move, Companion companion = {});

// The plan as the record holds it (and the file-call helper receives it); none for text that is
// not a whole plan (a record cut while it was written: no step had begun).
std::string encode_plan(const MovePlan& plan);
std::optional<MovePlan> decode_plan(std::string_view text);

// Where this process records its moves: set by the start once the data folder is held, by tests
// for their own. None (the default, and always in the file-call helper): no records.
void record_moves_in(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> move_records_folder();

// The record of one move for as long as it runs: written when made (when a folder is set and it
// can be written), removed when destroyed unless kept.
class RecordedMove {
 public:
  explicit RecordedMove(const MovePlan& plan);
  ~RecordedMove();
  RecordedMove(const RecordedMove&) = delete;
  RecordedMove& operator=(const RecordedMove&) = delete;

  // The move was cut (its helper did not answer): the record stays to be settled later.
  void keep();

 private:
  std::string name_;  // empty: nothing written
  bool keep_ = false;
};

// A record that a cut move left, held for settling: no other thread of this process moves by it
// or settles it meanwhile. Destroyed without settled(), it stays for a later try.
class LeftMove {
 public:
  LeftMove(std::string name, MovePlan plan);
  ~LeftMove();
  LeftMove(LeftMove&& other) noexcept;
  LeftMove& operator=(LeftMove&&) = delete;
  LeftMove(const LeftMove&) = delete;
  LeftMove& operator=(const LeftMove&) = delete;

  const MovePlan& plan() const { return plan_; }
  // Settled: the record goes.
  void settled();

 private:
  std::string name_;  // empty once given up or moved from
  MovePlan plan_;
};

// The records of cut moves (not of moves this process is making) that `which` picks, held. A
// record that holds no whole plan is removed on the way: its move never began.
std::vector<LeftMove> take_left_moves(const std::function<bool(const MovePlan&)>& which);

}  // namespace sorvik::files
