// The events of watched folders.
#include "watcher/events.h"

#include <nlohmann/json.hpp>

#include "core/language.h"

namespace sorvik::watcher {

namespace {

// Catches everything, not just std::exception, so a throwing shell can't unwind into the watcher
// code that reports the event. A null shell means there is nobody to tell.
void emit_quietly(ShellServices* shell, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!shell) return;
  try {
    shell->emit(event, payload);
  } catch (...) {
  }
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the payload.
void emit_watcher_change(ShellServices* shell, std::int64_t folder_id, std::uint64_t added, std::uint64_t removed) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_id"] = folder_id;
  j["added"] = added;
  j["removed"] = removed;
  emit_quietly(shell, "watcher-change", j);
}

void emit_folder_missing(ShellServices* shell, std::int64_t folder_id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_id"] = folder_id;
  j["added"] = 0;
  j["removed"] = 0;
  // Only this key sets the payload apart from a change that added and removed nothing.
  j["missing"] = true;
  emit_quietly(shell, "watcher-change", j);
}

void emit_watcher_flood(ShellServices* shell, std::int64_t folder_id, std::uint64_t events_count) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["events_count"] = events_count;
  j["folder_id"] = folder_id;
  // Picked anew for each event, not cached at start-up.
  j["hint"] = pick_text("파일 변경이 너무 많습니다. 수동으로 재인덱싱하세요.", "Too many file changes. Please reindex manually.",
                        "ファイルの変更が多すぎます。手動でインデックスを作り直してください。");
  emit_quietly(shell, "watcher-flood", j);
}

}  // namespace sorvik::watcher
