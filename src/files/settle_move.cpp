// Settling a cut move: the hidden names of its plan first, then its two names, then where the
// item is and its companion file.
#include "files/settle_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cause_text.h"
#include "files/move_steps.h"

namespace sorvik::files {

namespace {

using Progress = std::function<void()>;
using steps::folder_of;
using steps::HiddenNames;
using steps::item_of;
using steps::Mover;
using steps::Source;

constexpr std::size_t kCompareChunk = 256 * 1024;
constexpr int kEntriesPerSign = 4096;

struct Found {
  bool ok = false;
  int err = 0;
  struct stat st {};
};

Found look(const std::string& path) {
  Found f;
  f.ok = ::lstat(path.c_str(), &f.st) == 0;
  if (!f.ok) f.err = errno;
  return f;
}

bool absent(const Found& f) { return !f.ok && (f.err == ENOENT || f.err == ENOTDIR); }

void tell(const Progress& progress) {
  if (progress) progress();
}

bool same_time(const struct stat& st, const ItemMark& mark) {
  return st.st_mtim.tv_sec == mark.mtime_sec && st.st_mtim.tv_nsec == mark.mtime_nsec;
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The exact name is among its folder's entries. A file system that ignores case finds a name in
// any case, but lists one spelling only. False when the folder cannot be listed.
bool listed(const std::string& path, const Progress& progress) {
  DIR* d = ::opendir(folder_of(path).c_str());
  if (d == nullptr) return false;
  const std::string name = name_of(path);
  bool found = false;
  int seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
    if (++seen % kEntriesPerSign == 0) tell(progress);
  }
  ::closedir(d);
  return found;
}

// Two regular files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b, const Progress& progress) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::string ba(kCompareChunk, '\0');
  std::string bb(kCompareChunk, '\0');
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    std::size_t got = 0;
    while (na > 0 && got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb, bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) break;
      got += static_cast<std::size_t>(nb);
    }
    if (na < 0 || got != static_cast<std::size_t>(std::max<ssize_t>(na, 0))) {
      same = false;
      break;
    }
    if (na == 0) {
      // Both at their end together.
      char extra = 0;
      same = ::read(fb, &extra, 1) == 0;
      break;
    }
    same = std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
    tell(progress);
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

std::string link_text(const std::string& path) {
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// `from` and `to` are one entry found under two spellings (a file system that ignores case): one
// inode, and not two links of it that the folder lists side by side.
bool one_entry(const std::string& from, const struct stat& f, const std::string& to, const struct stat& t,
               const Progress& progress) {
  if (f.st_dev != t.st_dev || f.st_ino != t.st_ino) return false;
  if (f.st_nlink < 2) return true;
  if (folder_of(from) != folder_of(to) || !ascii_iequal(name_of(from), name_of(to))) return false;
  return !(listed(from, progress) && listed(to, progress));
}

// Removing either name loses nothing: both are names of one file, or two files alike to the byte
// (a file system without inode numbers of its own gives two links of a file two numbers).
bool duplicates(const std::string& a, const struct stat& sa, const std::string& b, const struct stat& sb,
                const Progress& progress) {
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISLNK(sa.st_mode)) return link_text(a) == link_text(b);
  if (!S_ISREG(sa.st_mode) || sa.st_size != sb.st_size) return false;
  if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec) return false;
  // One inode: two links (the caller has told one entry under two spellings apart).
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return sa.st_nlink >= 2;
  return same_bytes(a, b, progress);
}

// An empty claim of the move at `to`, with the item still at `from` as the plan knew it: nothing
// in it, and not the item itself moved there (an empty folder keeps its time when it moves).
bool claim_at_to(const MovePlan& plan, const std::string& to, const struct stat& f, const struct stat& t) {
  if (!plan.item.matches(f)) return false;
  if (S_ISDIR(t.st_mode)) {
    if (!S_ISDIR(plan.item.type) || (same_time(t, plan.item) && !same_time(f, plan.item))) return false;
    DIR* d = ::opendir(to.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    return empty;
  }
  return S_ISREG(t.st_mode) && t.st_size == 0 && !S_ISDIR(plan.item.type);
}

class Settler {
 public:
  Settler(const MovePlan& plan, const Progress& progress)
      : plan_(plan), progress_(progress), names_(&plan, kStepNames, kHiddenNames), mover_(names_, {}) {}

  Settled run() {
    std::vector<std::string> dirs = {folder_of(plan_.from)};
    if (folder_of(plan_.to) != dirs.front()) dirs.push_back(folder_of(plan_.to));
    for (const auto& dir : dirs) {
      for (int n = 0; n < kHiddenNames; ++n) {
        const std::string hidden = hidden_name(plan_, dir, n);
        const Found h = look(hidden);
        tell(progress_);  // each call on a share is a sign that it answers
        if (h.ok) settle_hidden(hidden, h.st);
      }
    }
    settle_names();
    const Settled where = placement();
    settle_companion();
    return kept_ || mover_.has_left_hidden() ? Settled::Kept : where;
  }

 private:
  void keep(std::string_view what) {
    fmt::print(stderr, "[move] {}\n", what);
    kept_ = true;
  }

  // A hidden name of the move: it goes when another name holds the same, or holds an empty claim
  // taken away while the item stayed at its old name; else it is the only name of something.
  void settle_hidden(const std::string& hidden, const struct stat& h) {
    if (S_ISDIR(h.st_mode) && (::rmdir(hidden.c_str()) == 0 || errno == ENOENT)) return;
    const Found f = look(plan_.from);
    const Found t = look(plan_.to);
    const bool copy = (f.ok && duplicates(hidden, h, plan_.from, f.st, progress_)) ||
                      (t.ok && duplicates(hidden, h, plan_.to, t.st, progress_));
    const bool claim = S_ISREG(h.st_mode) && h.st_size == 0 && !S_ISDIR(plan_.item.type) && f.ok &&
                       (f.st.st_mode & S_IFMT) == plan_.item.type && (plan_.item.size > 0 || plan_.item.matches(f.st));
    if (copy || claim) {
      if (::unlink(hidden.c_str()) != 0 && errno != ENOENT)
        keep(fmt::format("{} stays: {}", hidden, cause_text(errno)));
      return;
    }
    if (absent(f) && mover_.move(hidden, plan_.from, Source::Ours) == 0) return;
    if (absent(look(plan_.to)) && mover_.move(hidden, plan_.to, Source::Ours) == 0) return;
    keep(fmt::format("{} stays under its hidden name {}: both names are taken", plan_.from, hidden));
  }

  // Both names standing after a cut: the new one goes where it holds the move's empty claim or
  // is a second name of the item itself.
  void settle_names() {
    const Found f = look(plan_.from);
    const Found t = look(plan_.to);
    if (!f.ok || !t.ok) return;
    // One entry found under two spellings: nothing of the move stands at either.
    if (one_entry(plan_.from, f.st, plan_.to, t.st, progress_)) return;
    if (claim_at_to(plan_, plan_.to, f.st, t.st)) {
      if (S_ISDIR(t.st.st_mode)) {
        // Removes an empty folder only: one filled meanwhile is no claim any more.
        if (::rmdir(plan_.to.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
          keep(fmt::format("the claim {} stays: {}", plan_.to, cause_text(errno)));
        }
        return;
      }
      take_away(t.st);
      return;
    }
    if (plan_.item.matches(f.st) && duplicates(plan_.from, f.st, plan_.to, t.st, progress_)) take_away(t.st);
  }

  // The new name taken away from the entry found there, by the steps' own check.
  void take_away(const struct stat& found) {
    if (const int err = mover_.take_name_away(plan_.to, item_of(found), true); err != 0) {
      keep(fmt::format("{} stays: {}", plan_.to, cause_text(err)));
    }
  }

  Settled placement() {
    const Found f = look(plan_.from);
    const Found t = look(plan_.to);
    const bool at_from = f.ok && plan_.item.matches(f.st);
    const bool at_to = t.ok && plan_.item.matches(t.st);
    if (at_from && at_to) {
      // Two entries alike that settle_names left: the new name holds an item of its own.
      if (!one_entry(plan_.from, f.st, plan_.to, t.st, progress_)) return Settled::Undone;
      // One entry under two spellings (a change of case): where the listing has it.
      return listed(plan_.to, progress_) ? Settled::Finished : Settled::Undone;
    }
    if (at_from) return Settled::Undone;
    if (at_to) return Settled::Finished;
    return Settled::Changed;
  }

  // A companion belongs with the item at one of its places: with nothing there, it goes. The
  // only companion there is, a trash's info file, is taken only where it is that place's own
  // ("<trash>/info/NAME.trashinfo" for "<trash>/files/NAME").
  void settle_companion() {
    const std::string& path = plan_.companion.path;
    const std::string& place = plan_.companion.with_to ? plan_.to : plan_.from;
    if (path.empty() || name_of(folder_of(place)) != "files") return;
    if (path != folder_of(folder_of(place)) + "/info/" + name_of(place) + ".trashinfo") return;
    if (!absent(look(place))) return;
    const Found c = look(path);
    if (c.ok && S_ISREG(c.st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      keep(fmt::format("{} stays: {}", path, cause_text(errno)));
    }
  }

  const MovePlan& plan_;
  const Progress& progress_;
  HiddenNames names_;
  Mover mover_;
  bool kept_ = false;
};

}  // namespace

Settled settle_move(const MovePlan& plan, const std::function<void()>& progress) {
  return Settler(plan, progress).run();
}

}  // namespace sorvik::files
