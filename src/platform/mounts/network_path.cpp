// The network path test: a prefix test for share addresses, else the type of the mount that
// holds the path, with a bounded cache of answers.
#include "platform/mounts/network_path.h"

#include <mutex>

#include "platform/mounts/mount_changes.h"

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

NetworkPathTest::NetworkPathTest(MountReader reader, ChangeProbe changed)
    : reader_(std::move(reader)), changed_(std::move(changed)) {}

bool NetworkPathTest::is_network(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A share address names a server; it is never looked up in the mount table.
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') return true;
  if (!path.is_absolute()) return false;

  const std::string key = network_path_key(path);
  forget_if_changed();
  MountReader reader;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    reader = reader_;
  }

  // The mount table is read without the lock held.
  const auto mount = mounts::find_mount(reader(), path);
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

void NetworkPathTest::forget_if_changed() {
  if (!changed_ || !changed_()) return;
  std::unique_lock lock(mu_);
  cache_.clear();
  table_.reset();
}

std::shared_ptr<const std::vector<mounts::MountEntry>> NetworkPathTest::table() {
  forget_if_changed();
  MountReader reader;
  {
    std::shared_lock lock(mu_);
    if (table_) return table_;
    reader = reader_;
  }
  auto fresh = std::make_shared<const std::vector<mounts::MountEntry>>(reader());
  if (fresh->empty()) return fresh;  // an unreadable table: read again next time
  std::unique_lock lock(mu_);
  table_ = fresh;
  return fresh;
}

void NetworkPathTest::set_reader(MountReader reader) {
  std::unique_lock lock(mu_);
  reader_ = std::move(reader);
  cache_.clear();
  table_.reset();
}

namespace {

std::vector<mounts::MountEntry> system_mount_table() { return mounts::read_mount_table(); }

// The kernel's flag on /proc/self/mountinfo; a thread that finds another looking goes on with
// the cache as it is (the other one clears it).
bool system_table_changed() {
  static mounts::MountTableChanges changes;
  static std::mutex looking;
  std::unique_lock lock(looking, std::try_to_lock);
  return lock.owns_lock() && changes.changed();
}

NetworkPathTest& process_test() {
  static NetworkPathTest test(system_mount_table, system_table_changed);
  return test;
}

}  // namespace

bool is_network_path(const std::filesystem::path& path) { return process_test().is_network(path); }

std::shared_ptr<const std::vector<mounts::MountEntry>> mount_table_now() { return process_test().table(); }

void set_network_mount_reader_for_testing(NetworkPathTest::MountReader reader) {
  process_test().set_reader(reader ? std::move(reader) : NetworkPathTest::MountReader(system_mount_table));
}

}  // namespace sorvik
