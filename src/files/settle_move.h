// Settling a move that was cut between its steps (files/move_file.h), from its record: what the
// plan says is compared with what is found, and the move is undone or finished by the same
// no-replace steps. Only what is provably the move's own is ever removed:
//  - a hidden name of the plan, once another name holds the same file (the same inode with more
//    than one link, or a file alike to the byte) or it holds an empty claim while the item is
//    still under its old name; else it is given a name again, the old one if free, else the new;
//  - the new name, where it holds an empty claim (a file without a byte or a folder without an
//    entry) while the item is still under its old name as the plan knew it (the same size and
//    time), or a second name of the item itself; it is taken away by the steps' own check, so an
//    item put there meanwhile stays;
//  - nothing where the two names are one entry (a file system that ignores case lists only one
//    of them), and nothing of another item.
// So a move cut after its new name was taken is undone (the item keeps its old name, as the
// failed command said), and one cut after its old name was given up is finished.
#pragma once

#include <cstdint>
#include <functional>

#include "files/move_record.h"

namespace sorvik::files {

enum class Settled : std::uint8_t {
  Undone,    // the item is under its old name alone
  Finished,  // the item is under its new name alone
  Changed,   // neither name holds the item as the plan knew it (changed or removed since)
  Kept,      // something of the move stays (a line on standard error says what); try again later
};

// Settles the cut move of `plan`. `progress` is told while a long comparison or listing moves.
Settled settle_move(const MovePlan& plan, const std::function<void()>& progress = {});

}  // namespace sorvik::files
