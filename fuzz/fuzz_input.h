// Small helpers shared by the fuzz targets: reading the input as typed fields, and a memory
// file with a path for readers that only open paths.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace sorvik::fuzz {

// Takes bytes off the front of the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (at_ >= size_) return 0;
    return data_[at_++];
  }
  // The bytes up to the next NUL (or the end), the NUL taken.
  std::string_view field() {
    const std::size_t from = at_;
    while (at_ < size_ && data_[at_] != 0) ++at_;
    std::string_view f(reinterpret_cast<const char*>(data_ + from), at_ - from);
    if (at_ < size_) ++at_;
    return f;
  }
  bool done() const { return at_ >= size_; }
  std::span<const std::uint8_t> rest() const { return {data_ + at_, size_ - at_}; }
  std::string_view rest_text() const { return {reinterpret_cast<const char*>(data_ + at_), size_ - at_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A file in memory, reachable by a path, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("sorvik-fuzz", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void set(std::span<const std::uint8_t> bytes) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (lseek(fd_, 0, SEEK_SET) != 0) std::abort();
  }

 private:
  int fd_;
  std::string path_;
};

// Stops the run with a message: an invariant of the code under test was broken.
[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace sorvik::fuzz
