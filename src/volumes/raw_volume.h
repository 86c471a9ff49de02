// Positional reads from a raw volume: the source block device of a mount, or an image file
// (both read the same way). The descriptor is closed with the object.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::volumes {

// A read buffer whose data starts on a 4096-byte boundary.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t length);
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

class RawVolume {
 public:
  // Opens the device or image read-only; the error names the path and the system's reason,
  // whose errno goes to `error_number` when given.
  static Result<RawVolume> open(const std::string& path, int* error_number = nullptr);
  // The size of the device or image in bytes.
  Result<std::uint64_t> size() const;

  RawVolume(RawVolume&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  RawVolume& operator=(RawVolume&& other) noexcept;
  RawVolume(const RawVolume&) = delete;
  RawVolume& operator=(const RawVolume&) = delete;
  ~RawVolume();

  // Exactly `length` bytes from byte `offset`: interrupted reads are repeated, a read that
  // returns nothing is an end-of-file error.
  Result<AlignedBuffer> read_aligned_buffer(std::uint64_t offset, std::size_t length) const;
  Status read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;
  const std::string& path() const { return path_; }

 private:
  RawVolume(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace sorvik::volumes
