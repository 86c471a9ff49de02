// The walker's pool: a LIFO of folders to read, workers that list, filter and stat children,
// and a bounded queue of entries for the consumer.
#include "walk/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.h"
#include "walk/background.h"

namespace sorvik::walk {

namespace {

std::string errno_text(const std::string& path, int err) {
  return fmt::format("{}: {}", path, std::generic_category().message(err));
}

DirEntry error_entry(const std::string& path, std::size_t depth, std::string message) {
  DirEntry e;
  e.path = path;
  e.name = paths::file_name_of(paths::trim_trailing_separators(path));
  e.depth = depth;
  e.is_dir = true;
  e.error = std::move(message);
  return e;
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
  // The root itself is followed if it is a link: it is the folder the caller asked for.
  auto meta = files::file_meta_at(AT_FDCWD, root.c_str(), true, root);
  if (!meta) {
    out_.push_back(error_entry(root, 0, meta.error().detail()));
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
  for (;;) {
    Task task;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [&] { return stop_ || !tasks_.empty() || active_ == 0; });
      if (stop_ || tasks_.empty()) return;
      task = std::move(tasks_.back());
      tasks_.pop_back();
    }
    read_folder(task);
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

void Walk::read_folder(const Task& task) {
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
    if (de->d_type == DT_UNKNOWN) {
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
  for (auto& c : children) {
    c.meta = files::file_meta_at(::dirfd(dir), c.name.c_str(), false, c.path);
    if (c.meta) {
      c.is_dir = c.meta->is_dir;
      c.is_symlink = c.meta->is_symlink;
    }
  }
  ::closedir(dir);

  std::vector<Task> subdirs;
  for (const auto& c : children) {
    if (c.is_dir && !c.is_symlink) subdirs.push_back({c.path, c.depth});
  }
  if (!subdirs.empty()) {
    {
      std::lock_guard lock(tasks_mu_);
      if (stop_) return;
      active_ += subdirs.size();
      for (auto& t : subdirs) tasks_.push_back(std::move(t));
    }
    tasks_cv_.notify_all();
  }
  if (read_error) children.push_back(error_entry(task.path, task.depth, *read_error));
  push_output(children);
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

bool Walk::next(DirEntry& out) {
  std::unique_lock lock(out_mu_);
  out_cv_.wait(lock, [&] { return !out_.empty() || finished_ || stopped(); });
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
    out_cv_.wait(lock, [&] { return !out_.empty() || finished_ || stopped(); });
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
