// The blocking halves of the page's service commands: whether the service answers and with
// which version, and installing or removing it by an elevated run of this program.
#pragma once

#include <string>

#include "core/errors.h"

namespace sorvik::service {

// "ok", "outdated" or "none" (see service_status_of).
std::string service_status();

// Runs "--install-service" or "--uninstall-service" elevated. The failure text is "Cancelled or
// failed." in the UI language (a refused prompt and a failed run read the same).
Status set_service_installed(bool install);

}  // namespace sorvik::service
