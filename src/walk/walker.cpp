// The walker's pool: a LIFO of folders to read, workers that list, filter and stat children
// (through the bounded listing where the mount may stall), and a bounded queue of entries for
// the consumer.
#include "walk/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "walk/background.h"

namespace sorvik::walk {

namespace {

std::string errno_text(const std::string& path, int err) {
  return fmt::format("{}: {}", path, std::generic_category().message(err));
}

DirEntry error_entry(const std::string& path, std::size_t depth, std::string message, bool no_answer = false) {
  DirEntry e;
  e.path = path;
  e.name = paths::file_name_of(paths::trim_trailing_separators(path));
  e.depth = depth;
  e.is_dir = true;
  e.error = std::move(message);
  e.no_answer = no_answer;
  return e;
}

// The root's metadata, links followed: it is the folder the caller asked for. On a mount that
// may stall, through a bounded call.
Result<files::FileMeta> root_meta(const std::string& root, bool bounded) {
  if (!bounded) return files::file_meta_at(AT_FDCWD, root.c_str(), true, root);
  const bounded_io::Reply r = bounded_io::stat_path(root);
  if (r.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(root));
  if (r.err != 0) return fail(AppError::io(errno_text(root, r.err)));
  return files::meta_of_stat(r.st);
}

}  // namespace

Walk::Walk(WalkSettings settings) : settings_(std::move(settings)) {
  start_root();
  if (finished_) return;
  for (std::size_t i = 0; i < settings_.threads; ++i) {
    try {
      threads_.emplace_back([this, i] { worker(i); });
    } catch (const std::system_error&) {
      break;  // the threads that did start do the work
    }
  }
  if (threads_.empty()) {
    std::lock_guard lock(out_mu_);
    out_.push_back(error_entry(settings_.root, 0, "cannot start the walker's threads"));
    finished_ = true;
  }
}

Walk::~Walk() {
  cancel();
  for (auto& t : threads_) t.join();
}

void Walk::start_root() {
  const std::string& root = settings_.root;
  // A root that is not one absolute path (a NUL byte would make every file call see the text
  // before it, so that every "subfolder" reopened the root) is an error entry, never walked.
  if (!paths::checked_absolute(root)) {
    out_.push_back(error_entry(root, 0, "not an absolute path without NUL bytes"));
    finished_ = true;
    return;
  }
  stallable_ = bounded_io::StallableMounts::for_walk(root);
  auto meta = root_meta(root, stallable_.holds(root));
  if (!meta) {
    out_.push_back(error_entry(root, 0, meta.error().detail(), bounded_io::is_no_answer(meta.error())));
    finished_ = true;
    return;
  }
  DirEntry e;
  e.path = root;
  e.name = paths::file_name_of(paths::trim_trailing_separators(root));
  e.is_dir = meta->is_dir;
  e.meta = *meta;
  out_.push_back(std::move(e));
  if (!meta->is_dir) {
    finished_ = true;
    return;
  }
  tasks_.push_back({root, 0});
  active_ = 1;
}

void Walk::cancel() {
  {
    std::lock_guard lock(tasks_mu_);
    stop_ = true;
  }
  tasks_cv_.notify_all();
  {
    std::lock_guard lock(out_mu_);
    out_.clear();
  }
  out_cv_.notify_all();
  out_room_cv_.notify_all();
}

void Walk::worker(std::size_t index) {
  if (settings_.background) {
    enter_background_mode();
    set_thread_name(settings_.thread_prefix + std::to_string(index));
  }
  // Started on the first folder that needs it; a listing gives up when the walk stops.
  bounded_io::Lister lister([this] { return stopped() || cancel_asked(); });
  for (;;) {
    Task task;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [&] { return stop_ || !tasks_.empty() || active_ == 0; });
      if (stop_ || tasks_.empty()) return;
      task = std::move(tasks_.back());
      tasks_.pop_back();
    }
    read_folder(task, lister);
    finish_task();
  }
}

void Walk::finish_task() {
  bool done = false;
  {
    std::lock_guard lock(tasks_mu_);
    done = --active_ == 0;
  }
  if (!done) return;
  tasks_cv_.notify_all();
  {
    std::lock_guard lock(out_mu_);
    finished_ = true;
  }
  out_cv_.notify_all();
}

bool Walk::list_through_helper(const Task& task, bounded_io::Lister& lister, std::vector<DirEntry>& children,
                               std::optional<DirEntry>& self, std::optional<std::string>& read_error, bool& no_answer) {
  bounded_io::Listing listing = lister.list(task.path, /*follow=*/task.depth == 0);
  if (listing.err == bounded_io::STOPPED) {
    cancel();
    return false;
  }
  for (auto& e : listing.entries) {
    DirEntry c;
    c.path = paths::join(task.path, e.name);
    c.name = std::move(e.name);
    c.depth = task.depth + 1;
    if (e.err == 0) {
      c.meta = files::meta_of_statx(e.stx);
      c.is_dir = c.meta->is_dir;
      c.is_symlink = c.meta->is_symlink;
    } else {
      c.meta = fail(AppError::io(errno_text(c.path, e.err)));
    }
    children.push_back(std::move(c));
  }
  no_answer = listing.err == bounded_io::NO_ANSWER;
  if (no_answer) {
    read_error = bounded_io::no_answer_error(task.path).text();
  } else if (listing.err != 0) {
    read_error = errno_text(task.path, listing.err);
  }
  if (task.with_entry) {
    self.emplace();
    self->path = task.path;
    self->name = paths::file_name_of(task.path);
    self->depth = task.depth;
    self->is_dir = true;
    if (listing.self) {
      self->meta = files::meta_of_statx(*listing.self);
    } else {
      self->meta = fail(AppError::io(read_error.value_or(task.path)));
    }
  }
  return true;
}

void Walk::read_folder(const Task& task, bounded_io::Lister& lister) {
  if (stallable_.holds(task.path)) {
    std::vector<DirEntry> children;
    std::optional<DirEntry> self;  // it passed the filter in its parent's listing
    std::optional<std::string> read_error;
    bool no_answer = false;
    if (!list_through_helper(task, lister, children, self, read_error, no_answer)) return;
    if (settings_.filter) settings_.filter(children);
    if (!queue_subfolders(task, children)) return;
    if (self) children.insert(children.begin(), std::move(*self));
    if (read_error) children.push_back(error_entry(task.path, task.depth, *read_error, no_answer));
    push_output(children);
    return;
  }
  // Below the root a folder is opened without following a link put in its place meanwhile.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (task.depth > 0 ? O_NOFOLLOW : 0);
  const int fd = ::openat(AT_FDCWD, task.path.c_str(), flags);
  if (fd < 0) {
    std::vector<DirEntry> err{error_entry(task.path, task.depth, errno_text(task.path, errno))};
    push_output(err);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    std::vector<DirEntry> err{error_entry(task.path, task.depth, errno_text(task.path, e))};
    push_output(err);
    return;
  }
  std::vector<DirEntry> children;
  std::optional<std::string> read_error;
  // A child that is the mount point of a share is a folder; only a bounded call asks it more.
  const auto is_share_mount = [&](const std::string& path) { return !stallable_.none() && stallable_.holds(path); };
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) read_error = errno_text(task.path, errno);
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    DirEntry c;
    c.name = de->d_name;
    c.path = paths::join(task.path, c.name);
    c.depth = task.depth + 1;
    if (is_share_mount(c.path)) {
      c.is_dir = true;  // a mount point is a folder; only its listing asks the share more
    } else if (de->d_type == DT_UNKNOWN) {
      auto m = files::file_meta_at(::dirfd(dir), de->d_name, false, c.path);
      c.is_symlink = m && m->is_symlink;
      c.is_dir = m && m->is_dir;
    } else {
      c.is_symlink = de->d_type == DT_LNK;
      c.is_dir = de->d_type == DT_DIR;
    }
    children.push_back(std::move(c));
  }
  if (settings_.filter) settings_.filter(children);
  // The shares mounted here are read as folders of their own, their entries with them.
  std::vector<Task> shares;
  std::erase_if(children, [&](const DirEntry& c) {
    if (!is_share_mount(c.path)) return false;
    shares.push_back({c.path, c.depth, /*with_entry=*/true});
    return true;
  });
  for (auto& c : children) {
    c.meta = files::file_meta_at(::dirfd(dir), c.name.c_str(), false, c.path);
    if (c.meta) {
      c.is_dir = c.meta->is_dir;
      c.is_symlink = c.meta->is_symlink;
    }
  }
  ::closedir(dir);

  if (!queue_subfolders(task, children, std::move(shares))) return;
  if (read_error) children.push_back(error_entry(task.path, task.depth, *read_error));
  push_output(children);
}

bool Walk::queue_subfolders(const Task& task, const std::vector<DirEntry>& children, std::vector<Task> extra) {
  std::vector<Task> subdirs = std::move(extra);
  for (const auto& c : children) {
    if (c.is_dir && !c.is_symlink) subdirs.push_back({c.path, task.depth + 1});
  }
  if (subdirs.empty()) return true;
  {
    std::lock_guard lock(tasks_mu_);
    if (stop_) return false;
    active_ += subdirs.size();
    for (auto& t : subdirs) tasks_.push_back(std::move(t));
  }
  tasks_cv_.notify_all();
  return true;
}

bool Walk::push_output(std::vector<DirEntry>& entries) {
  std::unique_lock lock(out_mu_);
  for (auto& e : entries) {
    out_room_cv_.wait(lock, [&] { return out_.size() < settings_.queue_capacity || stopped(); });
    if (stopped()) return false;
    out_.push_back(std::move(e));
    if (out_.size() == 1) out_cv_.notify_one();
  }
  out_cv_.notify_one();
  return true;
}

template <class Ready>
void Walk::wait_for_output(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (!settings_.cancelled) {
    out_cv_.wait(lock, ready);
    return;
  }
  while (!out_cv_.wait_for(lock, std::chrono::milliseconds(100), ready)) {
    if (!cancel_asked()) continue;
    lock.unlock();
    cancel();
    lock.lock();
  }
}

bool Walk::next(DirEntry& out) {
  std::unique_lock lock(out_mu_);
  wait_for_output(lock, [&] { return !out_.empty() || finished_ || stopped(); });
  if (out_.empty() || stopped()) return false;
  out = std::move(out_.front());
  out_.pop_front();
  out_room_cv_.notify_one();
  return true;
}

std::size_t Walk::next_batch(std::vector<DirEntry>& out, std::size_t max) {
  std::size_t n = 0;
  std::unique_lock lock(out_mu_);
  while (n < max) {
    wait_for_output(lock, [&] { return !out_.empty() || finished_ || stopped(); });
    if (out_.empty() || stopped()) break;
    while (n < max && !out_.empty()) {
      out.push_back(std::move(out_.front()));
      out_.pop_front();
      ++n;
    }
    out_room_cv_.notify_all();
  }
  return n;
}

}  // namespace sorvik::walk
