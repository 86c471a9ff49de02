// A shell stand-in for tests: records every emitted event (name and payload) and runs work for
// the main thread at once; window calls do nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace sorvik::testing {

class RecordingShell final : public NullShell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
      hook = on_emit;
    }
    if (hook) hook(payload);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of one event, each dumped compactly.
  std::vector<std::string> dumps(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
  }
  // Payloads of one event as JSON values.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Called after each event is recorded, outside the lock (tests cancel work from here).
  std::function<void(const nlohmann::json&)> on_emit;

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

}  // namespace sorvik::testing
