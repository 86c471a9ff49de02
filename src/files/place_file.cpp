// Hidden temporary files under names of our own.
#include "files/place_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/cause_text.h"

namespace sorvik::files {

namespace {

// Makes hidden names from random characters between a fixed prefix and suffix, recognises such
// names again, and creates new files under them. create_temp_beside draws a fresh name for each
// attempt and relies on the exclusive open to detect one already taken.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kRandomChars = 16;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string random_part_token(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it has got.
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // The cast keeps bytes above 127 from becoming negative indexes; byte 37 gives 37 % 36 = 1, the
  // letter b.
  for (char b : bytes) out.push_back(kAlphabet[static_cast<unsigned char>(b) % kAlphabet.size()]);
  return out;
}

std::string part_path_with(const std::string& dir, std::string_view token) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path.append(kPartPrefix).append(token).append(kPartSuffix);
}

std::string part_path_in(const std::string& dir) { return part_path_with(dir, random_part_token(kRandomChars)); }

Result<TempFile> create_temp_beside(const std::string& dir, mode_t mode, const NameHook& before_create) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = part_path_in(dir);
    if (before_create) before_create(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    // Only a taken name is worth another try. On success the caller owns the open descriptor, as
    // TempFile does not close it.
    if (errno != EEXIST) return fail(AppError::msg(cause_text(errno)));
  }
  return fail(AppError::msg(cause_text(EEXIST)));
}

bool is_part_name(std::string_view name) {
  if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
  // A name of 34 characters leaves 34 - 13 - 5 = 16 for the token.
  const auto token = name.substr(kPartPrefix.size(), name.size() - kPartPrefix.size() - kPartSuffix.size());
  return token.size() == kRandomChars && token.find_first_not_of(kAlphabet) == std::string_view::npos;
}

}  // namespace sorvik::files
