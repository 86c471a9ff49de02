// Running this program with root rights (directly when already root, else through pkexec,
// which asks the user), and the one-shot elevated scan that writes a volume's listing into a
// file prepared for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "volumes/scan_listing.h"

namespace sorvik::service {

// Runs `program` (by default the running executable) with the arguments and root rights and
// waits for it; true only when it ran and exited with 0. A refused prompt is false.
bool run_elevated(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& program = {});

// The listing of the volume at `root` by an elevated run of "--mft-scan"; none (and the
// fallback line on standard error once a run was tried) when it is refused or fails. The file
// is made in a private folder of this user under the temporary folder and removed afterwards.
std::optional<volumes::ScanListing> admin_helper_scan(const std::string& root, bool skip_hidden, bool include_all,
                                                      const std::optional<std::filesystem::path>& program = {});

}  // namespace sorvik::service
