// The fixture of the file commands entered where the page enters (the dispatcher, the page's
// JSON), after "add_folder", on a mounted volume: one of the FUSE volumes of fuse_volumes.h, or
// any other the test mounts (mount_volume).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <set>

#include "app/dispatcher.h"
#include "core/runtime.h"
#include "fileops_fixture.h"
#include "fuse_volumes.h"
#include "watcher/watch_folder.h"

namespace sorvik::fileops::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct Reply {
  bool ok = false;
  OJson value;
};

class FuseDoors : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    ctx_.runtime = std::make_shared<Runtime>(2);
  }
  void TearDown() override {
    ctx_.runtime->drain();
    stop_watchers();  // before the volume goes, so that it is not busy
    FileOpsTest::TearDown();
    volume_.reset();
  }

  // Mounts a volume of the test's own (constructed with the folder it may use and `args`, with
  // root() and skip_reason()); null when this machine cannot mount it (skip_reason_ says why).
  template <typename Volume, typename... Args>
  Volume* mount_volume(Args&&... args) {
    auto volume = std::make_shared<Volume>(dir_ / "volume", std::forward<Args>(args)...);
    volume_ = volume;
    skip_reason_ = volume->skip_reason();
    if (!skip_reason_.empty()) return nullptr;
    root_ = volume->root();
    return volume.get();
  }

  void stop_watchers() {
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    {
      std::lock_guard lock(state_->watchers->mu);
      stopped.swap(state_->watchers->entries);
    }
    stopped.clear();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watcher::live_applying_threads() != 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Mounts the volume and fills the folder the user adds, F; false when this machine cannot.
  bool mount(Fs kind) {
    auto volume = std::make_shared<FuseVolume>(kind, dir_ / "volume");
    volume_ = volume;
    skip_reason_ = volume->skip_reason();
    if (!skip_reason_.empty()) return false;
    root_ = volume->root();
    fill_f();
    return true;
  }
  // The folder the user adds, with files and folders whose names differ in case only.
  void fill_f() {
    write_file(f() / "one.txt", "1");
    write_file(f() / "two.txt", "2");
    write_file(f() / "report.txt", "r");
    write_file(f() / "Report.txt", "R");
    write_file(f() / "sub/inner.txt", "i");
    write_file(f() / "other/x.txt", "x");
    fs::create_directories(f() / "empty");
  }
  fs::path f() const { return root_ / "F"; }
  std::string in_f(const std::string& rel) const { return (f() / rel).string(); }

  Reply call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    CommandRequest req{name, std::move(args), [promise](bool ok, OJson v) {
                         promise->set_value(Reply{ok, std::move(v)});
                       }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req))) << name;
    return future.get();
  }

  // The paths the page's search finds for a name.
  std::set<std::string> found(const std::string& name) {
    const Reply r = call("search", {{"args", {{"query", name}, {"limit", 100}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::set<std::string> out;
    for (const auto& hit : r.value) out.insert(hit["path"].get<std::string>());
    return out;
  }

  std::set<std::string> names_in_f() const { return sorvik::testing::names_in(f()); }

  void add_f() {
    const Reply added = call("add_folder", {{"path", f().string()}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    ctx_.runtime->drain();  // the folder's first indexing job
    ASSERT_TRUE(has_row(in_f("sub/inner.txt")));
    // The index must follow from the commands alone: what the folder's watcher does with the
    // same changes a moment later is its own road, and would race with the checks here.
    stop_watchers();
  }

  // Renames through the page's command, step by step: each ends as the page is told, the
  // folder holds the names it should, and the index follows every rename carried out. The
  // folder steps need folders in the index (a share's walk lists its files only).
  void rename_and_undo(bool folders) {
    struct Step {
      std::string from;
      std::string new_name;
      std::optional<std::string> refusal;  // none: renamed
      bool folder = false;
    };
    const std::string taken = "Something with that name already exists: ";
    const Step steps[] = {
        {"one.txt", "uno.txt", std::nullopt},
        {"uno.txt", "two.txt", taken + "two.txt"},
        {"report.txt", "Report.txt", taken + "Report.txt"},
        {"uno.txt", "Two.txt", std::nullopt},  // beside two.txt: two names
        {"sub", "sub2", std::nullopt, true},
        {"sub2", "other", taken + "other", true},
        {"sub2", "empty", taken + "empty", true},  // an empty folder is an item too
        {"sub2", "Other", std::nullopt, true},
        {"Other", "sub", std::nullopt, true},  // the page's undo: the new path, the old name
        {"Two.txt", "one.txt", std::nullopt},
    };
    for (const auto& s : steps) {
      if (s.folder && !folders) continue;
      SCOPED_TRACE(s.from + " -> " + s.new_name);
      const auto before = names_in_f();
      const Reply r = call("rename_path", {{"path", in_f(s.from)}, {"newName", s.new_name}});
      if (s.refusal) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, *s.refusal);
        EXPECT_EQ(names_in_f(), before);
        continue;
      }
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value, in_f(s.new_name));
      auto after = before;
      after.erase(s.from);
      after.insert(s.new_name);
      EXPECT_EQ(names_in_f(), after);
      EXPECT_TRUE(has_row(in_f(s.new_name)));
      EXPECT_FALSE(has_row(in_f(s.from)));
    }
    // Every item is back with its own content, and found where it is.
    const std::pair<const char*, const char*> contents[] = {{"one.txt", "1"},       {"two.txt", "2"},
                                                            {"report.txt", "r"},    {"Report.txt", "R"},
                                                            {"sub/inner.txt", "i"}, {"other/x.txt", "x"}};
    for (const auto& [rel, text] : contents) EXPECT_EQ(read_file(f() / rel), text) << rel;
    EXPECT_TRUE(fs::is_empty(f() / "empty"));
    if (folders) {
      EXPECT_EQ(found("inner.txt"), std::set<std::string>{in_f("sub/inner.txt")});
    }
    EXPECT_EQ(found("uno.txt"), std::set<std::string>{});
    EXPECT_TRUE(found("one.txt").contains(in_f("one.txt")));
  }

  std::shared_ptr<void> volume_;  // the mounted volume, whatever its kind
  fs::path root_;
  std::string skip_reason_;
};

}  // namespace sorvik::fileops::test
