// The pending-copy records and the clean-up, at a later start, of what a cut-off copy left.
#include "fileops/pending_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/private_files.h"
#include "files/file_io.h"
#include "files/place_file.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::fileops {

namespace fs = std::filesystem;

namespace {

// A record never replaces one an earlier process left under the same name (its number reused).
constexpr int kNameTries = 16;

// The prefix of this process's records ("{pid}-").
std::string own_prefix() { return fmt::format("{}-", ::getpid()); }

// The answer of a call that may come out otherwise later: its share did not answer, or no helper
// could be started.
bool try_later(int err) { return err == bounded_io::NO_ANSWER || err == EAGAIN; }

enum class Leftover { Removed, Gone, Later };

// One recorded name: deleted when it is still a regular file of our temporary form.
Leftover remove_leftover(const std::string& path) {
  if (!paths::is_absolute(path) || !files::is_part_name(paths::file_name_of(path))) return Leftover::Gone;
  const bounded_io::Reply meta = bounded_io::lstat_path(path);
  if (try_later(meta.err)) return Leftover::Later;
  if (meta.err != 0 || !S_ISREG(meta.st.st_mode)) return Leftover::Gone;
  const int err = bounded_io::unlink_path(path);
  if (try_later(err)) return Leftover::Later;
  return err == 0 ? Leftover::Removed : Leftover::Gone;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Works through one record: removed when nothing it names is left, else rewritten with the
// names to try again.
std::size_t finish_record(const fs::path& record) {
  const auto text = files::read_whole_file(record);  // fs-gate: own a pending-copy record in the data folder
  if (!text) {
    ::unlink(record.c_str());  // fs-gate: own a pending-copy record in the data folder
    return 0;
  }
  std::size_t removed = 0;
  std::string later;
  for (const auto& path : lines_of(*text)) {
    switch (remove_leftover(path)) {
      case Leftover::Removed: ++removed; break;
      case Leftover::Gone: break;
      case Leftover::Later: later += path + "\n"; break;
    }
  }
  if (later.empty()) {
    ::unlink(record.c_str());  // fs-gate: own a pending-copy record in the data folder
  } else if (later != *text) {
    (void)private_files::write_private_file(record, later);
  }
  return removed;
}

}  // namespace

PendingCopyRecord::PendingCopyRecord(const std::optional<fs::path>& data_dir, std::string_view label) {
  if (!data_dir) return;
  const fs::path folder = *data_dir / kPendingCopiesFolder;
  // fs-gate: own the pending-copy records' folder
  if (::mkdir(folder.c_str(), private_files::kFolderMode) != 0 && errno != EEXIST) return;
  for (int n = 0; n < kNameTries && fd_ < 0; ++n) {
    file_ = folder / (n == 0 ? fmt::format("{}{}.list", own_prefix(), label)
                             : fmt::format("{}{}.{}.list", own_prefix(), label, n));
    fd_ = private_files::open_private(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC);
    if (fd_ < 0 && fd_ != -EEXIST) break;
  }
  if (fd_ < 0) fd_ = -1;
}

PendingCopyRecord::~PendingCopyRecord() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (!keep_) ::unlink(file_.c_str());  // fs-gate: own a pending-copy record in the data folder
}

void PendingCopyRecord::note(const std::string& temp_path) {
  if (fd_ < 0) return;
  const std::string line = temp_path + "\n";
  // One append per name; a short write only costs the clean-up of that name.
  [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

void PendingCopyRecord::discard(const std::string& temp_path) {
  const int err = bounded_io::unlink_path(temp_path);
  if (err != 0 && err != ENOENT) keep_ = true;
}

std::size_t remove_copy_leftovers(const fs::path& data_dir) {
  std::vector<fs::path> records;
  {
    std::error_code ec;
    fs::directory_iterator it(data_dir / kPendingCopiesFolder, ec);  // fs-gate: own the pending-copy records' folder
    if (ec) return 0;
    const std::string own = own_prefix();
    for (; it != fs::directory_iterator(); it.increment(ec)) {  // fs-gate: own the pending-copy records' folder
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (it->path().extension() == ".list" && !name.starts_with(own)) records.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  for (const auto& record : records) removed += finish_record(record);
  return removed;
}

}  // namespace sorvik::fileops
