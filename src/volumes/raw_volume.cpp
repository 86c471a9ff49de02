// Raw volume reads with pread.
#include "volumes/raw_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace sorvik::volumes {

// Opens a device or image read-only and reads exact byte ranges from it at explicit offsets.
// read_aligned_buffer allocates the page-aligned buffer and fills it through read_exact, so both
// succeed only when the whole range was read. The descriptor has one owner, and -1 marks an object
// that holds none.
AlignedBuffer::AlignedBuffer(std::size_t length) : size_(length) {
  // std::aligned_alloc wants a multiple of the alignment: 5000 rounds up to 8192, and 0 is raised
  // to 4096 below. size_ keeps the requested length.
  const std::size_t rounded = (length + 4095) / 4096 * 4096;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded));
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(p);
}

Result<RawVolume> RawVolume::open(const std::string& path, int* error_number) {
  // fs-gate: system a block device the mount table names
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved first, since later calls may overwrite errno.
    const int err = errno;
    if (error_number != nullptr) *error_number = err;
    return fail(AppError::io(fmt::format("{}: {}", path, std::strerror(err))));
  }
  return RawVolume(fd, path);
}

Result<std::uint64_t> RawVolume::size() const {
  // This moves the file position, which pread neither uses nor changes.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return fail(AppError::io(fmt::format("{}: {}", path_, std::strerror(errno))));
  return static_cast<std::uint64_t>(end);
}

RawVolume& RawVolume::operator=(RawVolume&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RawVolume::~RawVolume() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawVolume::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) return fail(AppError::io("read past the volume's end"));
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(fmt::format("{}: {}", path_, std::strerror(errno))));
    if (n == 0) return fail(AppError::io(fmt::format("{}: unexpected end of file", path_)));
    // pread may return fewer bytes than asked; the next pass continues after them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<AlignedBuffer> RawVolume::read_aligned_buffer(std::uint64_t offset, std::size_t length) const {
  AlignedBuffer buf(length);
  auto st = read_exact(offset, buf.span());
  if (!st) return fail(st.error());
  return buf;
}

}  // namespace sorvik::volumes
