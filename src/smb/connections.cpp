// Connected shares from the mount table and the gvfs folder, with the connection cache.
#include "smb/connections.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "text/text.h"

namespace sorvik::smb {
namespace {

constexpr auto kCacheAge = std::chrono::seconds(10);

struct Cache {
  std::mutex mu;  // guards every member
  std::optional<std::vector<NetConnection>> list;
  std::chrono::steady_clock::time_point at;
  MountReader reader;
  // The shares each desktop share mount (by its mount point) showed the last time it answered.
  std::map<std::string, std::vector<NetConnection>> last_gvfs;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::vector<mounts::MountEntry> read_table() {
  MountReader reader;
  {
    std::lock_guard lock(cache().mu);
    reader = cache().reader;
  }
  return reader ? reader() : mounts::read_mount_table();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void add_kernel_mount(const mounts::MountEntry& m, std::vector<NetConnection>& out) {
  const auto address = paths::parse_share_address(m.source);
  if (!address) return;
  out.push_back({m.mount_point, std::string(address->share), paths::share_address(address->host, address->share)});
}

// The desktop's share mounts: one folder per share inside the gvfs FUSE mount. Its daemon may
// stop answering, so its names are listed in a helper within the bound of a check, and a mount
// that does not answer shows the shares it showed last: they are still mounted (their files
// answer "does not answer", not "not allowed"), and the list answers at once.
void add_gvfs_mounts(const mounts::MountEntry& m, std::vector<NetConnection>& out) {
  bounded_io::Lister lister({}, bounded_io::CALL_BOUND);
  const bounded_io::Listing listing = lister.list(m.mount_point, /*follow=*/false, /*names_only=*/true);
  // No answer from the mount (or no helper to ask it, or one that went away): the last list.
  if (listing.err == bounded_io::NO_ANSWER || listing.err == EAGAIN || listing.err == EIO) {
    std::lock_guard lock(cache().mu);
    const auto last = cache().last_gvfs.find(m.mount_point);
    if (last != cache().last_gvfs.end()) out.insert(out.end(), last->second.begin(), last->second.end());
    return;
  }
  std::vector<NetConnection> shares;
  for (const auto& entry : listing.entries) {
    const auto share = parse_gvfs_share_name(entry.name);
    if (!share) continue;
    shares.push_back(
        {paths::join(m.mount_point, entry.name), share->share, paths::share_address(share->host, share->share)});
  }
  out.insert(out.end(), shares.begin(), shares.end());
  std::lock_guard lock(cache().mu);
  cache().last_gvfs[m.mount_point] = std::move(shares);
}

}  // namespace

nlohmann::ordered_json net_connection_json(const NetConnection& c) {
  return {{"path", c.path}, {"name", c.name}, {"address", c.address}};
}

std::optional<GvfsShare> parse_gvfs_share_name(std::string_view name) {
  constexpr std::string_view kPrefix = "smb-share:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string server;
  std::string share;
  std::string port;
  std::string_view fields = name.substr(kPrefix.size());
  while (!fields.empty()) {
    const std::size_t comma = fields.find(',');
    const std::string_view field = fields.substr(0, comma);
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq);
    const std::string value = percent_decode(field.substr(eq + 1));
    if (key == "server") server = value;
    if (key == "share") share = value;
    if (key == "port") port = value;
  }
  if (server.empty() || share.empty()) return std::nullopt;
  if (!port.empty()) server += ":" + port;
  return GvfsShare{server, share};
}

std::vector<NetConnection> connections_of(const std::vector<mounts::MountEntry>& table) {
  std::vector<NetConnection> out;
  for (const auto& m : table) {
    if (m.fs_type == "cifs" || m.fs_type == "smb3") add_kernel_mount(m, out);
    if (m.fs_type == "fuse.gvfsd-fuse") add_gvfs_mounts(m, out);
  }
  std::stable_sort(out.begin(), out.end(), [](const NetConnection& a, const NetConnection& b) { return a.name < b.name; });
  return out;
}

std::vector<NetConnection> read_net_connections() { return connections_of(read_table()); }

std::vector<NetConnection> list_net_connections() {
  {
    std::lock_guard lock(cache().mu);
    if (cache().list && clock().steady_now() - cache().at < kCacheAge) return *cache().list;
  }
  // The table is read without the lock; of two callers that miss at once, the later one's
  // list stays cached.
  auto list = read_net_connections();
  std::lock_guard lock(cache().mu);
  cache().list = list;
  cache().at = clock().steady_now();
  return list;
}

void set_mount_reader_for_testing(MountReader reader) {
  std::lock_guard lock(cache().mu);
  cache().reader = std::move(reader);
  cache().list.reset();
  cache().last_gvfs.clear();
}

std::optional<NetConnection> find_connection(const std::vector<NetConnection>& list, std::string_view host,
                                             std::string_view share) {
  for (const auto& c : list) {
    const auto address = paths::parse_share_address(c.address);
    if (address && text::ascii_iequals(address->host, host) && text::ascii_iequals(address->share, share)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> local_path_of_address(const std::vector<NetConnection>& list, std::string_view address) {
  const auto a = paths::parse_share_address(address);
  if (!a || paths::has_parent_component(a->rest)) return std::nullopt;
  const auto c = find_connection(list, a->host, a->share);
  if (!c) return std::nullopt;
  return a->rest.empty() ? c->path : paths::join(c->path, a->rest);
}

}  // namespace sorvik::smb
