// Shared pieces of the indexing tests: a shell that records the events it is given, a folder
// marked as a network share, waiting for what background threads do, and a fixture with a
// temporary folder, a real database and an application context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/context.h"
#include "core/language.h"
#include "core/missing_folders.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/db.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "names/registry.h"
#include "platform/mounts/network_path.h"
#include "support/network_folder.h"
#include "support/recording_shell.h"
#include "support/testing.h"
#include "watcher/watch_folder.h"

namespace sorvik::indexer::test {

using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// Polls `done` every 20 ms for at most 20 s (what background threads do takes its own time);
// returns its last answer.
inline bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The name stores' folder, set once per process (setup sets it to names/ in the data folder).
inline void ensure_names_dir() {
  static TempDir dir;
  NAMES_DIR.set(dir.path() / "names");
  std::filesystem::create_directories(*NAMES_DIR.get());
}

// The payloads of exactly one "watcher-change" with these counts.
inline std::vector<nlohmann::json> changes(std::int64_t folder_id, std::uint64_t added, std::uint64_t removed) {
  return {nlohmann::json{{"folder_id", folder_id}, {"added", added}, {"removed", removed}}};
}

using ScopedNetworkFolder = sorvik::testing::ScopedNetworkFolder;

using RecordingShell = sorvik::testing::RecordingShell;

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    state_->db = *opened;
    ctx_.shell = shell_;
    ctx_.runtime = runtime_;
    ctx_.store = std::make_shared<StateStore>();
    ctx_.store->manage(state_);
    ctx_.data_dir = dir_.path();
    std::filesystem::create_directories(root());
    exchange_ui_language(1);  // English texts
  }
  void TearDown() override {
    // Waits for folders that went missing end as at close.
    CLOSING.store(true);
    runtime_->drain();
    CLOSING.store(false);
    // Watchers started by a test stop here; their applying threads finish what was queued.
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    {
      std::lock_guard lock(state_->watchers->mu);
      stopped.swap(state_->watchers->entries);
    }
    stopped.clear();
    EXPECT_TRUE(wait_until([] { return watcher::live_applying_threads() == 0; }));
    release_job();
    INDEX_JOB_CANCEL.store(false);
    names::clear_name_indexes();
    forget_missing_folders();  // folder ids begin at 1 again in the next test's database
    excludes::set_current_excludes(std::make_shared<excludes::ExcludeRules>());
  }

  // The folder the tests index (inside the temporary folder, beside the database).
  std::filesystem::path root() const { return dir_.path() / "docs"; }
  std::string root_text() const { return root().string(); }

  std::int64_t register_folder(const std::string& path) {
    auto id = db::insert_folder(*state_->db, path);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(-1);
  }

  // Runs one job on this thread, as the runner does after a claim.
  void run_job(std::int64_t id, const std::string& path, bool force = false) {
    ASSERT_TRUE(try_claim_job());
    set_job_folder(id);
    run_index_folder(env(), id, path, force);
  }

  JobEnv env() const { return JobEnv{state_->db, state_->watchers, shell_, nullptr}; }

  std::int64_t q_int(const std::string& sql) {
    auto r = state_->db->read_connection();
    auto v = r->query_int(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
    return v.value_or(-1);
  }
  // Paths of the documents whose text matches an FTS query, sorted.
  std::vector<std::string> content_hits(const std::string& match) {
    auto r = state_->db->read_connection();
    auto st = r->prepare(
        "SELECT d.path FROM doc_fts f JOIN documents d ON d.id = f.rowid WHERE doc_fts MATCH ?1 ORDER BY d.path");
    EXPECT_TRUE(st);
    st->bind(1, match);
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
  AppContext ctx_;
};

}  // namespace sorvik::indexer::test
