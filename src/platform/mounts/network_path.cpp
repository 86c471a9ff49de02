// The network path test: a prefix test for share addresses, else the type of the mount that
// holds the path, with a bounded cache of answers.
#include "platform/mounts/network_path.h"

#include <mutex>

namespace sorvik {

std::string network_path_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  if (!text.empty() && text.front() == '/') key.push_back('/');
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(part);
    }
    pos = end;
  }
  return key;
}

NetworkPathTest::NetworkPathTest(MountReader reader) : reader_(std::move(reader)) {}

bool NetworkPathTest::is_network(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A share address names a server; it is never looked up in the mount table.
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') return true;
  if (!path.is_absolute()) return false;

  const std::string key = network_path_key(path);
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }

  // The mount table is read without the lock held.
  const auto mount = mounts::find_mount(reader_(), path);
  if (!mount) return false;  // an unreadable table: asked again next time
  const bool answer = mounts::is_network_fs(mount->fs_type);

  std::unique_lock lock(mu_);
  if (cache_.size() >= CACHE_LIMIT) cache_.clear();
  cache_[key] = answer;
  return answer;
}

std::size_t NetworkPathTest::cached_count() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

bool is_network_path(const std::filesystem::path& path) {
  static NetworkPathTest test([] { return mounts::read_mount_table(); });
  return test.is_network(path);
}

}  // namespace sorvik
