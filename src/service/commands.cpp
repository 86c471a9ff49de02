// The service commands' blocking work.
#include "service/commands.h"

#include "core/language.h"
#include "service/client.h"
#include "service/elevated.h"

namespace sorvik::service {

// Blocks the caller on a ping of the service or on an elevated child process, and reduces the
// outcome to a status word or one failure text.
std::string service_status() { return service_status_of(service_ping()); }

Status set_service_installed(bool install) {
  if (run_elevated({install ? "--install-service" : "--uninstall-service"})) return {};
  return fail(AppError::msg(
      std::string(pick_text("취소되었거나 실패했습니다.", "Cancelled or failed.", "キャンセルまたは失敗しました。"))));
}

}  // namespace sorvik::service
