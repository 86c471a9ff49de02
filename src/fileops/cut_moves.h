// Moves cut between their steps (files/move_record.h) found and settled (files/settle_move.h):
// every record an earlier run left, once at start and off its road, and the records that name a
// path before that path is moved again, so that a retry never meets what the cut move left (an
// empty claim of ours is never taken for the user's file). A record on a share that does not
// answer stays, and waits for a later start or retry.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvik::fileops {

// Settles every record of a cut move that no move of this process holds. Returns how many went.
std::size_t settle_cut_moves();

struct CutMovesAt {
  bool no_answer = false;  // a record there lies on a share that does not answer: it stays
  bool finished = false;   // a record of this very move was settled with the item at `to` alone
};

// Before `from` is moved to `to`: settles the records of cut moves that name either path (as
// their old or new name). Paths are the file system's bytes.
CutMovesAt settle_cut_moves_at(std::string_view from, std::string_view to);

}  // namespace sorvik::fileops
