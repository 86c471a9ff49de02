// The install and removal sequences of the drive-reading service.
#include "cli/service_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "volumes/service_version.h"

namespace sorvik::cli {
namespace {

using namespace std::chrono_literals;
using service_manager::ServiceManager;

constexpr auto RETRY_PAUSE = 100ms;

void report(const ServiceSetup& setup, const AppError& error) {
  const std::string line = fmt::format("[service] {}", error.text());
  if (setup.error_line) return setup.error_line(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Polls until the service reports stopped; after STOP_POLLS polls the sequence goes on anyway.
Status wait_until_stopped(ServiceManager& manager) {
  for (int poll = 0; poll < STOP_POLLS; ++poll) {
    auto state = manager.query_state();
    if (!state) return fail(state.error());
    if (*state < service_manager::STOPPED || *state > service_manager::PAUSED) {
      return fail(AppError::msg(fmt::format("unknown service state {}", *state)));
    }
    if (*state == service_manager::STOPPED) return {};
    clock().sleep_for(RETRY_PAUSE);
  }
  return {};
}

// Runs `attempt` up to FILE_ATTEMPTS times with a pause after each failure but the last.
Status with_retries(const std::function<Status()>& attempt) {
  for (int n = 1;; ++n) {
    auto result = attempt();
    if (result || n == FILE_ATTEMPTS) return result;
    clock().sleep_for(RETRY_PAUSE);
  }
}

// The folder the root service runs from must not be changeable by anyone but its owner, or any
// local user could swap the program that the service runs as root.
Status create_program_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // fs-gate: system the service's fixed root-owned folder
  if (ec) return fail(AppError::io(fmt::format("{}: {}", folder.string(), ec.message())));
  struct stat st {};
  // fs-gate: system the service's fixed root-owned folder
  if (::lstat(folder.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(AppError::msg(fmt::format("{}: unsafe program folder (not a folder owned by this user "
                                          "and writable only by it)", folder.string())));
  }
  return {};
}

bool newer_service_answers(const ServiceSetup& setup) {
  if (!setup.pipe_request) return false;
  auto answer = setup.pipe_request("PING", 3);
  if (!answer || answer->size() < 3 || !answer->starts_with("OK ")) return false;
  return volumes::version_is_newer(volumes::SERVICE_PROTOCOL_VERSION, std::string_view(*answer).substr(3));
}

Status install_steps(const ServiceSetup& setup) {
  if (newer_service_answers(setup)) return fail(AppError::msg(std::string(NEWER_SERVICE_MESSAGE)));
  if (setup.program_folder.empty()) return fail(AppError::msg(std::string(NO_PROGRAM_FOLDER_MESSAGE)));
  const auto target = setup.program_folder / service_manager::PROGRAM_NAME;
  auto source = setup.current_exe ? setup.current_exe() : running_executable();
  if (!source) return fail(source.error());

  ServiceManager& manager = *setup.manager;
  if (auto r = manager.connect(); !r) return r;
  if (manager.open()) {
    // An update of an installed service.
    (void)manager.stop();
    if (auto r = wait_until_stopped(manager); !r) return r;
    if (auto r = create_program_folder(setup.program_folder); !r) return r;
    if (auto r = copy_service_exe(*source, target); !r) return r;
  } else {
    if (auto r = create_program_folder(setup.program_folder); !r) return r;
    if (auto r = copy_service_exe(*source, target); !r) return r;
    const service_manager::ServiceSpec spec{std::string(service_manager::DISPLAY_NAME), target,
                                            {service_manager::SERVICE_SWITCH}};
    if (auto r = manager.create(spec); !r) return r;
    (void)manager.set_description(service_manager::DESCRIPTION);
  }
  return manager.start();
}

Status uninstall_steps(const ServiceSetup& setup) {
  ServiceManager& manager = *setup.manager;
  if (auto r = manager.connect(); !r) return r;
  if (manager.open()) {
    (void)manager.stop();  // it may already be stopped
    if (auto r = wait_until_stopped(manager); !r) return r;
    if (auto r = manager.remove(); !r) return r;
  }
  if (setup.program_folder.empty()) return {};
  struct stat st {};
  // fs-gate: system the service's fixed root-owned folder
  if (::lstat(setup.program_folder.c_str(), &st) != 0) return {};  // nothing to remove
  return with_retries([&]() -> Status {
    std::error_code ec;
    std::filesystem::remove_all(setup.program_folder, ec);  // fs-gate: system the service's fixed root-owned folder
    if (ec) return fail(AppError::io(fmt::format("{}: {}", setup.program_folder.string(), ec.message())));
    return {};
  });
}

int finish(const ServiceSetup& setup, const Status& result) {
  if (result) return 0;
  report(setup, result.error());
  return 1;
}

}  // namespace

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);  // fs-gate: system /proc/self/exe
  if (ec) return fail(AppError::io(ec));
  return path;
}

Status copy_service_exe(const std::filesystem::path& source, const std::filesystem::path& target) {
  return with_retries([&]() -> Status {
    std::error_code ec;
    // fs-gate: system our executable into the service's fixed folder
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", target.string(), ec.message())));
    // fs-gate: system the service's fixed root-owned folder
    std::filesystem::permissions(target, std::filesystem::perms(0755), ec);
    return {};
  });
}

int install_service(const ServiceSetup& setup) {
  if (setup.manager == nullptr) return 1;
  return finish(setup, install_steps(setup));
}

int uninstall_service(const ServiceSetup& setup) {
  if (setup.manager == nullptr) return 1;
  return finish(setup, uninstall_steps(setup));
}

int run_service(const std::function<bool()>& service_main) {
  if (!service_main) return 1;
  return service_main() ? 0 : 1;
}

}  // namespace sorvik::cli
