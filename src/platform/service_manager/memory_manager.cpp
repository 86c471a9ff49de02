// The in-memory service manager used by tests.
#include "platform/service_manager/memory_manager.h"

namespace sorvik::service_manager {

// Logs the call before looking for a set failure, so failed calls appear in the record too. The
// failure entry stays, and the operation keeps failing until the test removes it.
Status MemoryServiceManager::record(const std::string& op) {
  calls.push_back(op);
  if (auto it = failures.find(op); it != failures.end()) return fail(it->second);
  return {};
}

Status MemoryServiceManager::connect() { return record("connect"); }

Status MemoryServiceManager::open() {
  if (auto r = record("open"); !r) return r;
  if (!installed) return fail(AppError::msg("The specified service does not exist."));
  return {};
}

Status MemoryServiceManager::stop() {
  if (auto r = record("stop"); !r) return r;
  stop_requested_ = true;
  // Each stop request starts the full delay again.
  queries_since_stop_ = 0;
  return {};
}

Result<int> MemoryServiceManager::query_state() {
  ++queries;
  if (auto r = record("query"); !r) return fail(r.error());
  // With queries_until_stopped at 2, the counter reads 0, 1, then 2: two queries report the old
  // state and the third STOPPED. Queries that fail return earlier and do not advance it.
  if (stop_requested_ && queries_until_stopped >= 0 && queries_since_stop_++ >= queries_until_stopped) {
    state = STOPPED;
  }
  return state;
}

Status MemoryServiceManager::remove() {
  if (auto r = record("remove"); !r) return r;
  installed = false;
  spec.reset();
  return {};
}

Status MemoryServiceManager::create(const ServiceSpec& s) {
  if (auto r = record("create"); !r) return r;
  installed = true;
  spec = s;
  state = STOPPED;
  return {};
}

Status MemoryServiceManager::set_description(std::string_view text) {
  if (auto r = record("set_description"); !r) return r;
  description = std::string(text);
  return {};
}

Status MemoryServiceManager::start() {
  if (auto r = record("start"); !r) return r;
  state = RUNNING;
  // Otherwise the earlier stop request could turn RUNNING back into STOPPED at a later query.
  stop_requested_ = false;
  return {};
}

}  // namespace sorvik::service_manager
