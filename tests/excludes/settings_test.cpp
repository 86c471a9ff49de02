// The settings file, the validation and saving of "set_excludes", and bringing a real
// database in line with stricter and looser rules.
#include <gtest/gtest.h>

#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "names/edit.h"
#include "support/testing.h"

namespace sorvik::excludes {
namespace {

using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

class ExcludeSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    set_current_excludes(nullptr);
    exchange_ui_language(0);
  }
  Result<ExcludesSwap> set(std::vector<std::string> folders, std::vector<std::string> patterns,
                           std::optional<bool> include_all = std::nullopt, bool hidden = false) {
    SetExcludesArgs a;
    a.hidden_system = hidden;
    a.include_all = include_all;
    a.folders = std::move(folders);
    a.patterns = std::move(patterns);
    return save_and_install_excludes(a, dir_.path());
  }
  TempDir dir_;
};

TEST_F(ExcludeSettings, FileReadingInBothForms) {
  struct Case {
    const char* json;
    std::optional<UserExcludes> parsed;
  };
  const std::vector<Case> cases = {
      {"[true]", UserExcludes{true, false, {}, {}}},
      {R"( {"patterns":["*.tmp"],"hidden_system":true,"extra":1} )", UserExcludes{true, false, {}, {"*.tmp"}}},
      {R"([false,true,["/a"],["x"]])", UserExcludes{false, true, {"/a"}, {"x"}}},
      {R"({"folders":null})", std::nullopt},
      {R"({"hidden_system":true,"hidden_system":false})", std::nullopt},
      {R"([false,false,[],[],1])", std::nullopt},
      {R"({"folders":[1]})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_excludes(c.json), c.parsed) << c.json;

  // At start an unreadable or broken file gives the empty rules, silently.
  write_file(dir_ / "excludes.json", R"({"folders":null})");
  load_and_install_excludes(dir_.path());
  EXPECT_TRUE(current_excludes()->folders.empty());
  write_file(dir_ / "excludes.json", R"({"folders":["/Keep/"]})");
  load_and_install_excludes(dir_.path());
  EXPECT_EQ(current_excludes()->folder_keys, std::vector<std::string>{"/keep"});
}

TEST_F(ExcludeSettings, SavedNormalisedAndInstalled) {
  // Repeated separators, "." and a trailing separator are one folder: its text must match
  // the paths it is compared with.
  auto swap = set({"  /work/tmp ", "/work//./tmp/", "", "\t"}, {"*.tmp", "~$*", "*.tmp"}, true, true);
  ASSERT_TRUE(swap) << swap.error().text();
  EXPECT_EQ(read_file(dir_ / "excludes.json"),
            "{\n  \"hidden_system\": true,\n  \"include_all\": true,\n  \"folders\": [\n    \"/work/tmp\"\n  ],\n"
            "  \"patterns\": [\n    \"*.tmp\",\n    \"~$*\"\n  ]\n}");
  EXPECT_EQ(current_excludes(), swap->new_rules);
  EXPECT_TRUE(swap->old_rules->folders.empty());
  EXPECT_TRUE(is_excluded(*current_excludes(), "/work", "/work/tmp/a.txt"));
  EXPECT_EQ(load_excludes_file(dir_.path()), (UserExcludes{true, true, {"/work/tmp"}, {"*.tmp", "~$*"}}));

  // includeAll omitted keeps the setting in force; false clears it.
  ASSERT_TRUE(set({}, {}));
  EXPECT_TRUE(current_excludes()->include_all);
  ASSERT_TRUE(set({}, {}, false));
  EXPECT_FALSE(current_excludes()->include_all);
  EXPECT_EQ(read_file(dir_ / "excludes.json"),
            "{\n  \"hidden_system\": false,\n  \"include_all\": false,\n  \"folders\": [],\n  \"patterns\": []\n}");
}

TEST_F(ExcludeSettings, RefusedArgumentsChangeNothing) {
  ASSERT_TRUE(set({"/keep"}, {}));
  const auto before = current_excludes();
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back("/f" + std::to_string(i));
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> patterns;
    std::string message;
  };
  const std::vector<Case> cases = {
      {many, {"*.tmp"}, "最大 200 件までです"},
      {{"/"}, {}, "Excluded folders must be absolute paths (not a drive root): /"},
      {{"work/tmp"}, {}, "Excluded folders must be absolute paths (not a drive root): work/tmp"},
      {{"/" + std::string(1100, 'a')}, {}, "Excluded folders must be absolute paths (not a drive root): /" + std::string(1100, 'a')},
      {{}, {"logs/*.txt"}, "Name patterns can't contain path separators (put folders in the list above): logs/*.txt"},
      {{}, {"**"}, "A pattern that matches every file isn't allowed: **"},
      {{}, {"?*"}, "A pattern that matches every file isn't allowed: ?*"},
  };
  exchange_ui_language(2);  // Japanese has its own count message; the others are shown in English
  for (const auto& c : cases) {
    auto r = set(c.folders, c.patterns);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  exchange_ui_language(1);
  EXPECT_EQ(set(many, {}).error().text(), "Up to 200 entries");
  exchange_ui_language(0);
  EXPECT_EQ(set(many, {}).error().text(), "항목은 200개까지입니다");
  EXPECT_EQ(current_excludes(), before);

  SetExcludesArgs a;
  a.folders = {"/x"};
  auto no_dir = save_and_install_excludes(a, std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "data dir not set");
  auto bad_dir = save_and_install_excludes(a, dir_ / "missing");
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(current_excludes(), before);
}

class ExcludesOnIndex : public ExcludeSettings {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
    folder_ = *db::insert_folder(*db_, "/work");
    std::vector<db::DocEntry> docs;
    for (const char* p : {"/work/a.log", "/work/b.bak", "/work/tmp", "/work/tmp/x.txt", "/work/keep.txt"}) {
      db::DocEntry d;
      d.path = p;
      d.is_dir = std::string_view(p) == "/work/tmp";
      docs.push_back(d);
    }
    ASSERT_TRUE(names::upsert_documents(*db_, folder_, docs));
    ops_.registered_folders = [this]() -> Result<std::vector<IndexedFolder>> {
      auto rows = db::query_folders(*db_);
      if (!rows) return fail(rows.error());
      std::vector<IndexedFolder> out;
      for (const auto& r : *rows) out.push_back({r.id, r.path});
      return out;
    };
    ops_.indexed_paths = [this](std::int64_t id) { return names::list_folder_paths(*db_, id); };
    ops_.delete_paths = [this](std::span<const std::string> p) { return db::delete_document_by_path(*db_, p); };
    ops_.flag_for_reindex = [this](std::int64_t id) { (void)db::set_needs_reindex(*db_, id, true); };
  }
  Result<SetExcludesReply> change(std::vector<std::string> folders, std::vector<std::string> patterns) {
    auto swap = set(std::move(folders), std::move(patterns));
    if (!swap) return fail(swap.error());
    return apply_excludes_to_index(*swap, ops_);
  }
  std::vector<std::string> paths() { return *names::list_folder_paths(*db_, folder_); }
  bool flagged() { return db::query_folders(*db_)->front().needs_reindex; }

  std::shared_ptr<db::Db> db_;
  std::int64_t folder_ = 0;
  ExcludesIndexOps ops_;
};

TEST_F(ExcludesOnIndex, StricterRemovesLooserFlagsAndBothCanHold) {
  auto added = change({"/WORK/tmp/"}, {"*.log"});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->removed, 3u);
  EXPECT_FALSE(added->needs_reindex);
  EXPECT_FALSE(flagged());
  auto left = paths();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/work/b.bak", "/work/keep.txt"}));

  auto swapped = change({"/WORK/tmp/"}, {"*.bak"});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->removed, 1u);
  EXPECT_TRUE(swapped->needs_reindex);
  EXPECT_TRUE(flagged());

  ASSERT_TRUE(db::set_needs_reindex(*db_, folder_, false));
  auto flags_only = change({"/WORK/tmp/"}, {"*.bak"});  // the same rules: neither
  ASSERT_TRUE(flags_only);
  EXPECT_EQ(flags_only->removed, 0u);
  EXPECT_FALSE(flags_only->needs_reindex);
  auto looser = change({}, {});
  ASSERT_TRUE(looser);
  EXPECT_EQ(looser->removed, 0u);
  EXPECT_TRUE(looser->needs_reindex);
  EXPECT_TRUE(flagged());
}

}  // namespace
}  // namespace sorvik::excludes
