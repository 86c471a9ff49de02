// Share browsing and connecting: browse_smb lists a server's file shares with libsmbclient and
// tells for each whether the signed-in user can list it; connect_smb opens a typed share
// address in the file manager ("smb://" through GIO), which mounts it, and waits until the
// mount appears.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace sorvik::smb {

struct ShareAccess {
  std::string path;  // "//host/share"
  bool accessible = false;
};
nlohmann::ordered_json share_access_json(const ShareAccess& s);

// browse_smb for a cleaned host.
Result<std::vector<ShareAccess>> browse_shares(const std::string& host);
// The command: cleans the host, then browses.
Result<std::vector<ShareAccess>> browse_smb(std::string_view host);

// How connect_smb opens an "smb://" address (the desktop's default handler by default).
using ShareOpener = std::function<Status(const std::string& uri)>;
Status open_with_desktop(const std::string& uri);

// Tests stand in for the desktop's mounting with an opener of their own (nullptr restores
// open_with_desktop).
void set_share_opener_for_testing(ShareOpener opener);

inline constexpr std::chrono::seconds kMountWait{60};

// connect_smb: opens the share and waits (one check a second, the clock's sleeps) for its
// mount; the folder the share is mounted on. The page connects a share this way both when its
// name is typed and when it is picked from a server's share list, and registers that folder.
// Without an opener, the desktop's (or the one a test set).
Result<std::string> connect_share(std::string_view url, const ShareOpener& opener = {});

// The shares this run connected ("//host/share"), which the reset unmounts.
std::vector<std::string> connected_by_us();
void forget_connected_by_us();

}  // namespace sorvik::smb
