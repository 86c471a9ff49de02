// Moving an item to a new name without ever replacing what is at that name: the one mover
// behind rename, the trash, restore and the placing of finished copies.
//
// Where the file system has it, renameat2 with RENAME_NOREPLACE does this in one step. FUSE file
// systems such as ntfs-3g and sshfs refuse the flag (EINVAL), and there the move is made of
// steps, each of which either takes a free name exclusively or touches only a name this code
// made itself:
//
//  - A file (anything but a folder) where the file system allows links: link(2) to the new name,
//    which fails with EEXIST when the name is taken, just like the flag. The old name is then
//    taken away without a check-then-act gap: it is renamed to a fresh hidden name of ours
//    (files::part_path_in), and that name is removed only when it holds the item, compared with
//    a descriptor held on the item from the start (FUSE file systems without inode numbers of
//    their own number items in memory, and a held descriptor keeps that number with the item).
//    Anything else found there was put at the old name by another program meanwhile, and it is
//    put back. When the old name cannot be taken away (no right to remove it), the new name is
//    taken away again the same way and the error returned: the item keeps one name, or, should
//    that undo fail too, both names and a line on standard error that says so.
//  - A folder: the new name is claimed with mkdir(2), which fails when it is taken, and the
//    folder is renamed over that empty claim; after a failure the claim goes with rmdir(2).
//  - A file where links are refused: the new name is claimed with an empty file made with
//    O_CREAT|O_EXCL, checked to be still that empty file, and the file is renamed over it; after
//    a failure the claim is taken away as the old name is above.
//
// What is left, and why it costs no file:
//  - Folders: nothing. Whatever another program does to the claim meanwhile, a rename of a
//    folder can only replace an empty folder (a claim that was filled gives ENOTEMPTY, one
//    replaced by a file ENOTDIR), and rmdir removes only an empty folder.
//  - Files where links work: nothing. The new name is taken atomically, and the only names ever
//    removed are the hidden ones of ours, after the check.
//  - Files where links are refused: one call, between the last check of the claim and the rename.
//    A program that in that instant replaces or overwrites the claim (a name that is taken, so a
//    program that overwrites whatever is at that name) has what it wrote replaced by the moved
//    file. Nothing that was at the name before the move can be lost (the exclusive claim proves
//    it was free), programs that create names without replacing are refused by the claim, and
//    the moved file itself is never lost. No rename can do better on such a file system: only
//    a copy into the claim could, and a copy of a large file cannot be bounded on a share.
//  - A process ended between two steps (so is the file-call helper of a share that stopped
//    answering, at its bound) leaves every item under a name: the moved item under its old or
//    new name or both (perhaps also a hidden name of ours), at worst an empty claim at the new
//    name, and only where another program acted in that same instant, its item under a hidden
//    name of ours beside the old one. Every hidden name such a move can leave is planned and
//    recorded before its first step (files/move_record.h), and the record is settled later
//    (files/settle_move.h): at the next start, or before the same paths are moved again.
//  - A share changed on its server behind the mount's back is invisible to this machine; the
//    steps see what the mount shows.
// Names are compared exactly: names that differ only in letter case are two names. Where the
// file system ignores case, a change of case alone goes through a hidden name (change_name_case).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "files/move_record.h"

namespace sorvik::files {

// Moves `from` (a file, a folder or a link, never followed) to `to` only when nothing is at
// `to`. Returns 0, or the errno: EEXIST when `to` is taken. Where the steps are needed, the move
// is recorded while they run (when this process records moves), with `companion`.
int move_without_replacing(const std::string& from, const std::string& to, const Companion& companion = {});

// Gives `from` the name `to`, which differs from it in letter case only and names the same item
// on a file system that ignores case (where a plain rename between them does nothing at all):
// the item moves to a hidden name, then to `to`, each move without replacing; recorded like
// any move in steps. Returns 0, or the errno (EEXIST when another item took `to` meanwhile; the
// item is then back under `from`).
int change_name_case(const std::string& from, const std::string& to);

// The move a plan describes, by that plan's hidden names: the side of the file-call helper,
// whose caller planned and recorded it. `left_hidden`: something stays under a hidden name of
// the plan (another program acted between the steps, or a name could not be removed), so the
// record is kept for settling.
struct PlannedMove {
  int err = 0;
  bool left_hidden = false;
};
PlannedMove move_as_planned(const MovePlan& plan);

// Told the name of each point between steps: "linked" (the new name links the item, the old one
// still names it), "claimed" (the new name holds the empty claim), "stashed" (a name was just
// moved to a hidden name of ours, to be removed there) and "hidden" (a change of case has the
// item under its hidden name alone).
using MoveStepHook = std::function<void(std::string_view step)>;

// The stepwise form above, as move_without_replacing uses it where the flag is refused. Tests
// call it on any file system and act as another program at the points `between` is told.
int move_in_steps(const std::string& from, const std::string& to, const MoveStepHook& between = {});

// Tests: told at the step points of every move this process makes (a test ends the process
// there to leave what a cut move leaves). Empty: nobody is told.
void observe_move_steps(MoveStepHook observer);

}  // namespace sorvik::files
