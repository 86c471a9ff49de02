// Shared pieces of the file-operation tests: a window-services stand-in that answers dialogs
// from a queue and records what it was asked, a shell that records events, and a fixture with
// a temporary folder, a real database, a registered and indexed folder, a private trash and
// cache, and a recording "xdg-open" first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/context.h"
#include "core/language.h"
#include "core/window_services.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "files/move_record.h"
#include "indexer/reconcile.h"
#include "names/registry.h"
#include "support/recording_opener.h"
#include "support/recording_shell.h"
#include "support/testing.h"

namespace sorvik::fileops::test {

using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

class FakeWindow final : public WindowServices {
 public:
  std::optional<std::size_t> message_dialog(const MessageDialog& d) override {
    std::lock_guard lock(mu);
    messages.push_back(d);
    if (message_answers.empty()) return std::nullopt;
    auto a = message_answers.front();
    message_answers.pop_front();
    return a;
  }
  Result<std::optional<std::string>> save_dialog(const SaveDialog& d) override {
    std::lock_guard lock(mu);
    saves.push_back(d);
    if (save_answers.empty()) return std::optional<std::string>{};
    auto a = save_answers.front();
    save_answers.pop_front();
    return a;
  }
  bool folder_was_picked(std::string_view path) const override {
    std::lock_guard lock(mu);
    return picked.contains(std::string(path));
  }
  Status set_clipboard_files(const std::vector<std::string>& uris) override {
    std::lock_guard lock(mu);
    clipboard = uris;
    return {};
  }
  Status start_file_drag(const std::vector<std::string>& uris) override {
    std::lock_guard lock(mu);
    drags.push_back(uris);
    return {};
  }
  Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                    std::function<void(std::size_t)> chosen) override {
    std::lock_guard lock(mu);
    menus.push_back({labels, x, y});
    menu_chosen = std::move(chosen);
    return {};
  }

  struct Menu {
    std::vector<std::string> labels;
    double x = 0;
    double y = 0;
  };
  mutable std::mutex mu;
  std::deque<std::optional<std::size_t>> message_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::vector<MessageDialog> messages;
  std::vector<SaveDialog> saves;
  std::set<std::string> picked;
  std::vector<std::string> clipboard;
  std::vector<std::vector<std::string>> drags;
  std::vector<Menu> menus;
  std::function<void(std::size_t)> menu_chosen;
};

using RecordingShell = sorvik::testing::RecordingShell;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    state_->db = *opened;
    ctx_.shell = shell_;
    ctx_.store = std::make_shared<StateStore>();
    ctx_.store->manage(state_);
    ctx_.store->manage<WindowServices>(window_);
    ctx_.data_dir = dir_.path();
    // As the start does: moves made in steps are recorded in the data folder.
    files::record_moves_in(moves_folder());
    std::filesystem::create_directories(root());
    exchange_ui_language(1);  // English texts
    opener_ = std::make_unique<sorvik::testing::RecordingOpener>(dir_.path());
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    // No file manager answers on D-Bus: folders and reveals fall back to the opener.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus", 1);
  }
  void TearDown() override {
    files::record_moves_in(std::nullopt);
    names::clear_name_indexes();
    // A real menu drops its handler once closed; kept here, the handler's context would hold
    // the store that holds this window.
    window_->menu_chosen = nullptr;
  }

  // Where this test's moves are recorded.
  std::filesystem::path moves_folder() const { return dir_.path() / files::kPendingMovesFolder; }

  // The registered, indexed folder of the tests.
  std::filesystem::path root() const { return dir_.path() / "docs"; }
  std::string at(const std::string& rel) const { return (root() / rel).string(); }

  std::int64_t register_root() {
    auto id = db::insert_folder(*state_->db, root().string());
    EXPECT_TRUE(id) << id.error().text();
    folder_id_ = id.value_or(-1);
    return folder_id_;
  }
  // Registers the folder and indexes what is in it now.
  void index_root() {
    if (folder_id_ < 0) register_root();
    indexer::reconcile_subtree(*state_->db, folder_id_, root().string(), true);
  }

  // A documents row of the registered folder for a path (no file needed).
  void add_row(const std::string& path, bool is_dir = false, std::int64_t size = 1, std::int64_t mtime = 1'700'000'000) {
    if (folder_id_ < 0) register_root();
    db::DocEntry e;
    e.path = path;
    e.title = path.substr(path.rfind('/') + 1);
    const auto dot = e.title.rfind('.');
    if (!is_dir && dot != std::string::npos && dot > 0) e.ext = e.title.substr(dot + 1);
    e.mtime = e.ctime = mtime;
    e.size = is_dir ? 0 : size;
    e.is_dir = is_dir;
    const std::vector<db::DocEntry> rows = {e};
    ASSERT_TRUE(db::write_document_batch(*state_->db, folder_id_, rows));
  }

  std::int64_t q_int(const std::string& sql) {
    auto r = state_->db->read_connection();
    auto v = r->query_int(sql);
    return v ? *v : -1;
  }
  bool has_row(const std::string& path) {
    auto r = state_->db->read_connection();
    auto stmt = r->cached("SELECT 1 FROM documents WHERE path = ?1");
    if (!stmt) return false;
    stmt->bind(1, path);
    auto row = stmt->step();
    const bool found = row && *row;
    stmt->reset();
    return found;
  }
  std::int64_t run_count(const std::string& path) {
    auto r = state_->db->read_connection();
    auto stmt = r->cached("SELECT count FROM run_history WHERE path = ?1");
    if (!stmt) return -1;
    stmt->bind(1, path);
    auto row = stmt->step();
    const std::int64_t n = row && *row ? stmt->column_int(0) : 0;
    stmt->reset();
    return n;
  }

  // Every argument the recording opener was started with, one per line, in order.
  std::vector<std::string> launches() const { return opener_->launches(); }

  TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  AppContext ctx_;
  std::int64_t folder_id_ = -1;

  std::unique_ptr<sorvik::testing::RecordingOpener> opener_;
};

}  // namespace sorvik::fileops::test
