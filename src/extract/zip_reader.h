// Read-only access to the members of a ZIP archive (office documents) on top of libarchive's
// seekable ZIP reader: the member list with names and declared sizes, lookup by exact name,
// and reading one member's data with a hard cap, so that no member is ever inflated past the
// caller's limit. Members can be read in any order; reading backwards restarts the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

struct archive;

namespace sorvik::extract {

class ZipArchive {
 public:
  // Members listed beyond this count are ignored.
  static constexpr std::size_t MAX_MEMBERS = 1'000'000;
  // Header steps (listing and seeking to members) one archive may take in all; past this,
  // reads fail, so a crafted member order cannot make the work grow without bound.
  static constexpr std::uint64_t MAX_HEADER_STEPS = 8'000'000;
  // The largest dictionary an LZMA member may ask its decoder for. The library decodes LZMA
  // and XZ members without a memory limit, allocating whatever a member's header asks (up to
  // 4 GiB for a few bytes of input); no office document needs more than this.
  static constexpr std::uint64_t MAX_DICTIONARY = 64ull << 20;

  struct Member {
    std::optional<std::string> name;            // none: the member cannot be opened (encrypted, bad header)
    std::optional<std::uint64_t> declared_size;  // uncompressed size from the directory, when given
  };

  // Io when the file cannot be opened; Zip with the reader's error when it is not a readable
  // ZIP archive, and Zip for an archive with an LZMA member whose dictionary is larger than
  // MAX_DICTIONARY or an XZ member (whose blocks may each ask for another dictionary).
  static Result<ZipArchive> open(const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t member_count() const { return members_.size(); }
  const Member& member(std::size_t index) const { return members_[index]; }
  // The first member whose name equals name exactly (bytes, case-sensitive).
  std::optional<std::size_t> find(std::string_view name) const;

  // The member's data, decompressed, but at most max_bytes + 1 bytes of it: a result longer
  // than max_bytes means the member is larger than the limit. Fails with Zip for a member
  // that cannot be opened or whose data is corrupt or uses an unsupported method.
  Result<std::string> read(std::size_t index, std::uint64_t max_bytes);

 private:
  ZipArchive() = default;
  Status restart();
  Status seek_to(std::size_t index);
  void close_reader();

  int fd_ = -1;
  ::archive* reader_ = nullptr;
  std::optional<std::size_t> position_;  // index of the header the reader stands on
  bool data_consumed_ = false;           // that member's data has been read or skipped
  std::uint64_t steps_ = 0;
  std::vector<Member> members_;
};

}  // namespace sorvik::extract
