// libsmbclient behind a narrow interface: listing a server's shares (which needs a signed-in
// session on the server's IPC$) and testing whether a share's folder can be listed. Every call
// makes its own context and runs under one process-wide lock, since the library's global state
// is not safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include <expected>

namespace sorvik::smb {

struct Credentials {
  std::string user;  // "DOMAIN\user" names the domain (workgroup) too; empty = anonymous
  std::string password;
};

struct ShareEntry {
  std::string name;
  bool disk = false;  // a file share (not a printer, IPC or other kind)
};

// The errno of a failed call.
template <class T>
using SmbResult = std::expected<T, int>;

// The shares of a server ("host" or "host:port").
SmbResult<std::vector<ShareEntry>> list_shares(const std::string& host, const Credentials& creds);
// Opens the share's folder listing and closes it at once.
SmbResult<void> open_share(const std::string& host, const std::string& share, const Credentials& creds);

}  // namespace sorvik::smb
