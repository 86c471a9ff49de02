// The service's installation and removal sequences and the service mode, run against a service
// manager; each returns the process's exit code and reports an error as one "[service] ..." line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "platform/service_manager/service_manager.h"

namespace sorvik::cli {

inline constexpr std::string_view NEWER_SERVICE_MESSAGE =
    "이미 설치된 서비스가 더 새 버전입니다 — 앱을 먼저 업데이트하세요";
inline constexpr std::string_view NO_PROGRAM_FOLDER_MESSAGE = "ProgramFiles 경로를 모릅니다";

// Attempts of a copy or a folder removal; 100 ms apart.
inline constexpr int FILE_ATTEMPTS = 51;
// Status polls while waiting for the service to stop; 100 ms apart.
inline constexpr int STOP_POLLS = 150;

// A request to the running service's socket: the first line of its answer, or an error.
using PipeRequest = std::function<Result<std::string>(std::string_view request, int timeout_seconds)>;

struct ServiceSetup {
  service_manager::ServiceManager* manager = nullptr;
  // The service's program folder; empty means it is unknown.
  std::filesystem::path program_folder = service_manager::PROGRAM_FOLDER;
  // Empty: no service answers.
  PipeRequest pipe_request;
  // The running executable, copied into the program folder.
  std::function<Result<std::filesystem::path>()> current_exe;
  // Receives the text of the "[service] {}" line; standard error when empty.
  std::function<void(const std::string&)> error_line;
};

// The path of the running executable (/proc/self/exe).
Result<std::filesystem::path> running_executable();

// Copies `source` over `target`, up to FILE_ATTEMPTS times, sleeping 100 ms after each of the
// first failures; the last attempt's error is returned.
Status copy_service_exe(const std::filesystem::path& source, const std::filesystem::path& target);

int install_service(const ServiceSetup& setup);
int uninstall_service(const ServiceSetup& setup);

// The service mode: runs the service's entry; 0 when it ran and stopped, 1 (no message) when
// there is none or it failed.
int run_service(const std::function<bool()>& service_main);

}  // namespace sorvik::cli
