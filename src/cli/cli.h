// The command line's modes: "--mft-scan" anywhere, or "--install-service", "--uninstall-service"
// or "--service" as the first argument, or the hidden "--extract-worker" that the program starts
// its text-extraction workers with. Without one of them the process is the desktop application.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/mft_scan.h"
#include "cli/service_modes.h"
#include "platform/service_manager/service_manager.h"

namespace sorvik::cli {

// What the modes need of the drive scanner and the service; an empty slot means "not available".
struct CliHooks {
  ScanSource scan;
  PipeRequest pipe_request;
  // The service's own run; true when it ran and stopped.
  std::function<bool()> service_main;
  // Records the user an install was made for (the service serves root and these users).
  std::function<Status(uid_t)> record_user;
  // The system service manager (systemd unless a test gives another).
  std::function<std::unique_ptr<service_manager::ServiceManager>()> service_manager;
};

// The hooks of this build.
CliHooks default_hooks();

// The exit code of the selected mode, or none for the desktop application. `args` holds the
// program path first.
std::optional<int> handle_cli(const std::vector<std::string>& args, const CliHooks& hooks);
std::optional<int> handle_cli(int argc, char** argv, const CliHooks& hooks);

}  // namespace sorvik::cli
