// Settling the records of cut moves where their paths lie.
#include "fileops/cut_moves.h"

#include <stdio.h>

#include <fmt/format.h>

#include "files/move_record.h"
#include "files/settle_move.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::fileops {

namespace {

// NoAnswer is kept apart from Kept so that callers can report a silent share; in both cases
// left.settled() is not called.
enum class Outcome { Settled, Kept, NoAnswer };

// One record, settled where its paths lie (a share through the bounded calls); the record goes
// once nothing of the move is left.
Outcome settle(files::LeftMove& left, files::Settled& settled) {
  const int err = bounded_io::settle_move(left.plan(), settled);
  if (err == bounded_io::NO_ANSWER) return Outcome::NoAnswer;
  if (err != 0) {
    fmt::print(stderr, "[move] the cut move of {} to {} stays for later: {}\n", left.plan().from, left.plan().to,
               bounded_io::failure_text(err, left.plan().from));
    return Outcome::Kept;
  }
  // The call itself can succeed and still leave the move unsettled, so this is checked before the
  // record is let go.
  if (settled == files::Settled::Kept) return Outcome::Kept;
  left.settled();
  return Outcome::Settled;
}

}  // namespace

std::size_t settle_cut_moves() {
  std::size_t count = 0;
  std::size_t waiting = 0;
  for (auto& left : files::take_left_moves([](const files::MovePlan&) { return true; })) {
    files::Settled settled{};
    const Outcome outcome = settle(left, settled);
    if (outcome == Outcome::Settled) ++count;
    if (outcome == Outcome::NoAnswer) ++waiting;
  }
  if (count > 0) fmt::print(stderr, "[move] {} moves cut short earlier settled\n", count);
  if (waiting > 0)
    fmt::print(stderr, "[move] {} moves cut short earlier wait for a share that does not answer\n", waiting);
  return count;
}

CutMovesAt settle_cut_moves_at(std::string_view from, std::string_view to) {
  CutMovesAt out;
  const auto names = [&](const files::MovePlan& p) {
    // One shared path is enough. Before a move of a to b, a left record of b to c counts as well,
    // because it may still have something lying at b.
    return p.from == from || p.to == from || p.from == to || p.to == to;
  };
  for (auto& left : files::take_left_moves(names)) {
    files::Settled settled{};
    const Outcome outcome = settle(left, settled);
    if (outcome == Outcome::NoAnswer) out.no_answer = true;
    // Both paths must match in this direction. A finished move of a to c also names a, but says
    // nothing about whether a has reached b.
    if (outcome == Outcome::Settled && settled == files::Settled::Finished && left.plan().from == from &&
        left.plan().to == to) {
      out.finished = true;
    }
  }
  return out;
}

}  // namespace sorvik::fileops
