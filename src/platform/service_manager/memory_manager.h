// A service manager held in memory, for tests of the install and removal sequences: its state
// and failures are set by the test, and every call is recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager/service_manager.h"

namespace sorvik::service_manager {

class MemoryServiceManager : public ServiceManager {
 public:
  bool installed = false;
  int state = STOPPED;
  // After a stop request, this many queries still report the old state; -1: it never stops.
  int queries_until_stopped = 0;
  std::optional<ServiceSpec> spec;
  std::string description;
  // An operation's name ("connect", "open", "stop", "query", "remove", "create",
  // "set_description", "start") mapped to the error it returns.
  std::map<std::string, AppError> failures;
  std::vector<std::string> calls;
  int queries = 0;

  Status connect() override;
  Status open() override;
  Status stop() override;
  Result<int> query_state() override;
  Status remove() override;
  Status create(const ServiceSpec& s) override;
  Status set_description(std::string_view text) override;
  Status start() override;

 private:
  Status record(const std::string& op);
  bool stop_requested_ = false;
  int queries_since_stop_ = 0;
};

}  // namespace sorvik::service_manager
