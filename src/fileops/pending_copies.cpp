// The pending-copy records and the start-up clean-up of what a killed copy left.
#include "fileops/pending_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "files/file_io.h"
#include "files/place_file.h"
#include "paths/paths.h"

namespace sorvik::fileops {

namespace fs = std::filesystem;

PendingCopyRecord::PendingCopyRecord(const std::optional<fs::path>& data_dir, std::string_view label) {
  if (!data_dir) return;
  const fs::path folder = *data_dir / kPendingCopiesFolder;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  file_ = folder / fmt::format("{}-{}.list", ::getpid(), label);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

PendingCopyRecord::~PendingCopyRecord() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(file_.c_str());
}

void PendingCopyRecord::note(const std::string& temp_path) {
  if (fd_ < 0) return;
  const std::string line = temp_path + "\n";
  // One append per name; a short write only costs the clean-up of that name.
  [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

namespace {

bool remove_leftover(const std::string& path) {
  if (!files::is_part_name(paths::file_name_of(path))) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::size_t remove_copy_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(data_dir / kPendingCopiesFolder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".list") continue;
    if (auto text = files::read_whole_file(it->path())) {
      std::size_t start = 0;
      while (start < text->size()) {
        auto nl = text->find('\n', start);
        if (nl == std::string::npos) nl = text->size();
        if (remove_leftover(text->substr(start, nl - start))) ++removed;
        start = nl + 1;
      }
    }
    ::unlink(it->path().c_str());
  }
  return removed;
}

}  // namespace sorvik::fileops
