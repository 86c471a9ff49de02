// The drive-reading service as the system service manager sees it: one unit, opened, created,
// started, stopped, queried and deleted through this small interface.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::service_manager {

inline constexpr std::string_view UNIT_NAME = "sorvik-service.service";
inline constexpr std::string_view DISPLAY_NAME = "Sorvik 드라이브 색인";
inline constexpr std::string_view DESCRIPTION =
    "Sorvik 가 관리자 권한 없이 드라이브 전체를 빠르게 색인하도록 NTFS 파일 목록을 읽어 줍니다.";
// The service's program lives in a fixed root-owned folder, never one named by the environment.
inline constexpr const char* PROGRAM_FOLDER = "/opt/sorvik-service";
inline constexpr const char* PROGRAM_NAME = "sorvik-service";
inline constexpr const char* SERVICE_SWITCH = "--service";
// The descriptors the service may have open (the unit's LimitNOFILE): room for every listed
// user's connections and event streams besides its own work (service/descriptors.h plans it).
inline constexpr unsigned DESCRIPTOR_LIMIT = 65536;

// Service states, numbered 1 to 7 as service managers traditionally report them.
enum ServiceState : int {
  STOPPED = 1,
  START_PENDING = 2,
  STOP_PENDING = 3,
  RUNNING = 4,
  CONTINUE_PENDING = 5,
  PAUSE_PENDING = 6,
  PAUSED = 7,
};

// What is registered: the display name, the program and its arguments; the service runs as
// root with DESCRIPTOR_LIMIT descriptors, starts at boot, has no dependencies.
struct ServiceSpec {
  std::string display_name;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  bool operator==(const ServiceSpec&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Reaches the service manager at all.
  virtual Status connect() = 0;
  // Succeeds when the service is registered; an error otherwise (not installed among others).
  virtual Status open() = 0;
  // Asks the service to stop without waiting.
  virtual Status stop() = 0;
  // The current state; a number outside 1..7 means the manager reported something unknown.
  virtual Result<int> query_state() = 0;
  // Removes the registration.
  virtual Status remove() = 0;
  virtual Status create(const ServiceSpec& spec) = 0;
  virtual Status set_description(std::string_view description) = 0;
  // Starts the service (no arguments).
  virtual Status start() = 0;
};

// The systemd manager: the unit file in `unit_dir`, every operation through systemctl.
std::unique_ptr<ServiceManager> make_systemd_manager(
    std::filesystem::path unit_dir = "/etc/systemd/system", std::string systemctl = "systemctl");

// The unit file text for a spec.
std::string unit_file_text(const ServiceSpec& spec);

}  // namespace sorvik::service_manager
