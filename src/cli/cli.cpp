// Mode selection of the command line.
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>

#include "extract/worker_main.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/privileges/privileges.h"
#include "service/client.h"
#include "service/server.h"
#include "volumes/volumes.h"

namespace sorvik::cli {
namespace {

// Chooses the process's mode from its arguments and returns that mode's exit code, or no value
// when the desktop application should run. The vector form of handle_cli does the choosing, and
// the argc form only converts its input. Modes reach the scanner, the service and the service
// manager through CliHooks, which default_hooks fills with the real functions. Install and removal
// share one sequence, which records the calling user only after an install succeeded.
int run_service_sequence(const CliHooks& hooks, bool install) {
  auto manager = hooks.service_manager ? hooks.service_manager() : service_manager::make_systemd_manager();
  ServiceSetup setup;
  // The setup only borrows the manager, so the owning pointer has to live until the sequence
  // returns.
  setup.manager = manager.get();
  setup.pipe_request = hooks.pipe_request;
  if (!install) return uninstall_service(setup);
  const int code = install_service(setup);
  // The service serves root and the users it was installed for.
  if (code == 0 && hooks.record_user) {
    // A failed record makes the exit code 1, but the service installed just before stays in place.
    if (auto r = hooks.record_user(privileges::calling_user()); !r) {
      std::fprintf(stderr, "[service] %s\n", r.error().text().c_str());
      return 1;
    }
  }
  return code;
}

}  // namespace

CliHooks default_hooks() {
  CliHooks hooks;
  hooks.scan.journal_position = [](const std::string& root) { return volumes::journal_position(root); };
  hooks.scan.scan_entries = [](const std::string& root, bool skip_hidden, bool include_all) {
    return volumes::scan_entries(root, skip_hidden, include_all);
  };
  hooks.service_manager = [] { return service_manager::make_systemd_manager(); };
  hooks.pipe_request = [](std::string_view request, int timeout_seconds) -> Result<std::string> {
    auto answer = service::pipe_request(request, timeout_seconds);
    // During an install this error counts as no newer service answering, so the sequence goes on.
    if (!answer) return fail(AppError::msg("no service answers"));
    return answer->first_line();
  };
  hooks.service_main = [] { return service::run_service_main() == 0; };
  hooks.record_user = [](uid_t uid) { return service::record_installed_user(uid); };
  return hooks;
}

std::optional<int> handle_cli(const std::vector<std::string>& args, const CliHooks& hooks) {
  // "--mft-scan" counts anywhere, the program path included; the first one wins.
  const auto scan = std::find(args.begin(), args.end(), "--mft-scan");
  if (scan != args.end()) {
    // The index is passed on because the drive and the listing file are read from the two places
    // after the switch.
    return run_mft_scan(args, static_cast<std::size_t>(scan - args.begin()), hooks.scan);
  }
  if (args.size() < 2) return std::nullopt;
  // Only the first argument is compared here, so a mode switch placed later has no effect.
  const std::string& mode = args[1];
  if (mode == "--uninstall-service") return run_service_sequence(hooks, false);
  if (mode == "--install-service") return run_service_sequence(hooks, true);
  if (mode == "--service") return run_service(hooks.service_main);
  if (mode == extract::EXTRACT_WORKER_SWITCH) return extract::run_extract_worker();
  if (mode == bounded_io::HELPER_SWITCH) return bounded_io::run_helper();
  return std::nullopt;
}

std::optional<int> handle_cli(int argc, char** argv, const CliHooks& hooks) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // Building a string from a null pointer is undefined; an empty string in its place keeps the
  // later arguments at their positions.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return handle_cli(args, hooks);
}

}  // namespace sorvik::cli
