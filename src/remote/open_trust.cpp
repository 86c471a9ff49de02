// The NAS client's answer to the open guard.
#include "remote/open_trust.h"

#include "paths/paths.h"
#include "remote/client.h"
#include "text/text.h"

namespace sorvik::remote {

bool remote_path_trusted(const AppState& state, std::string_view path) {
  // ".." is refused in either separator: no remote rule may climb out of a share.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  const auto client = current_remote_client(state);
  if (!client) return false;
  if (remote_open_set().contains(path)) return true;
  const auto address = paths::parse_share_address(path);
  if (!address || address->share.ends_with('$')) return false;
  if (!client->host().empty() && text::ascii_iequals(client->host(), address->host)) return true;
  for (const auto& h : client->federate_hosts()) {
    if (!h.empty() && text::ascii_iequals(h, address->host)) return true;
  }
  return false;
}

}  // namespace sorvik::remote
