// Files whose names are not UTF-8 (a Korean name in EUC-KR, a Latin-1 name) and one whose name
// holds a real U+F7C7 (escaped like a bad byte) through every file operation: the index holds
// the escaped text, each operation must reach the file by its real bytes, and what goes back
// to the index or out as a URI, an archive entry or a list must name the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/args.h"
#include "fileops/copier.h"
#include "fileops/export.h"
#include "fileops/filedrag.h"
#include "fileops/open_guard.h"
#include "fileops/open_path.h"
#include "fileops/preview.h"
#include "fileops/prune.h"
#include "fileops/rename.h"
#include "fileops/restore.h"
#include "fileops/trash.h"
#include "fileops_fixture.h"
#include "paths/paths.h"
#include "platform/trash/trash.h"

namespace sorvik::fileops::test {
namespace {

struct Named {
  const char* what;
  std::string bytes;    // the name on disk
  std::string escaped;  // the name in the index
};

// "한글.txt" in EUC-KR (its middle bytes D1 B1 happen to be the UTF-8 of U+0471 and stay as they
// are), "café.txt" in Latin-1, and a UTF-8 name with the real character U+F7C7.
const std::vector<Named> kNames = {
    {"euc-kr", "\xC7\xD1\xB1\xDB.txt", "\xEF\x9F\x87\xD1\xB1\xEF\x9F\x9B.txt"},
    {"latin-1", "caf\xE9.txt", "caf\xEF\x9F\xA9.txt"},
    {"real U+F7C7", "\xEF\x9F\x87x.txt", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\x87x.txt"},
};

class ByteNames : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    for (const auto& n : kNames) write_file(root() / n.bytes, std::string("body of ") + n.what);
    index_root();
  }
  std::string db_path(const Named& n) const { return at(n.escaped); }
  std::string fs_path(const Named& n) const { return at(n.bytes); }
  std::filesystem::path trash() const { return dir_ / "data" / "Trash"; }
  std::filesystem::path dest() const { return dir_ / "out"; }

  Result<CopySummary> copy_to(CopyMode mode, const std::vector<std::string>& paths, const std::string& name) {
    std::filesystem::create_directories(dest());
    window_->picked.insert(dest().string());
    return copy_job(ctx_, *state_, paths, CopyOptions{dest().string(), mode, CopyStructure::Flat, name});
  }
};

TEST_F(ByteNames, TheIndexHoldsTheEscapedTextAndItMapsBackToTheBytes) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.what);
    EXPECT_EQ(paths::db_form(n.bytes), n.escaped);
    EXPECT_EQ(paths::fs_form(n.escaped), n.bytes);
    EXPECT_TRUE(has_row(db_path(n)));
  }
}

TEST_F(ByteNames, TrashWritesTheRealBytesAndRestoreBringsTheFileAndItsRowBack) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.what);
    auto r = trash_paths(*state_, {db_path(n)});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->moved, std::vector<std::string>{db_path(n)});
    ASSERT_TRUE(r->failed.empty()) << r->failed.front().second;
    EXPECT_FALSE(std::filesystem::exists(fs_path(n)));
    EXPECT_EQ(read_file(trash() / "files" / n.bytes), std::string("body of ") + n.what);
    EXPECT_FALSE(has_row(db_path(n)));
    // The trash info holds the percent-encoded bytes, as other file managers read it.
    const std::string info = read_file(trash() / "info" / (n.bytes + ".trashinfo"));
    EXPECT_NE(info.find("Path=" + paths::percent_encode_path(fs_path(n)) + "\n"), std::string::npos) << info;

    auto back = restore_from_trash(*state_, r->restore);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->restored, r->restore);
    EXPECT_TRUE(back->failed.empty()) << back->failed.front().second;
    EXPECT_EQ(read_file(fs_path(n)), std::string("body of ") + n.what);
    EXPECT_TRUE(has_row(db_path(n)));
  }
}

TEST_F(ByteNames, RestoreFindsTheItemThroughTheTrashListingWhenItsOwnInfoIsGone) {
  const Named& n = kNames.front();
  auto r = trash_paths(*state_, {db_path(n)});
  ASSERT_TRUE(r && r->restore.size() == 1);
  // Another info file of the same item (a file manager moved it back and trashed it again).
  const auto own = trash() / "info" / (n.bytes + ".trashinfo");
  std::filesystem::rename(own, trash() / "info" / (n.bytes + ".other.trashinfo"));
  std::filesystem::rename(trash() / "files" / n.bytes, trash() / "files" / (n.bytes + ".other"));
  auto back = restore_from_trash(*state_, r->restore);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->restored, r->restore);
  EXPECT_TRUE(std::filesystem::exists(fs_path(n)));
}

TEST_F(ByteNames, RenameKeepsTheBytesAndTheIndexFollows) {
  struct Case {
    const Named& from;
    std::string new_name;  // as the page sends it
    std::string on_disk;
  };
  const std::vector<Case> cases = {
      // Only the extension changed: the escaped part of the name stays the same bytes.
      {kNames[0], "\xEF\x9F\x87\xD1\xB1\xEF\x9F\x9B.md", "\xC7\xD1\xB1\xDB.md"},
      // A new name in plain UTF-8.
      {kNames[1], "cafe.txt", "cafe.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    auto renamed = rename_path(*state_, db_path(c.from), c.new_name);
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(*renamed, paths::db_form(at(c.on_disk)));
    EXPECT_FALSE(std::filesystem::exists(fs_path(c.from)));
    EXPECT_EQ(read_file(root() / c.on_disk), std::string("body of ") + c.from.what);
    EXPECT_FALSE(has_row(db_path(c.from)));
    EXPECT_TRUE(has_row(*renamed));
  }
  // A clash names the taken name as the user reads it.
  auto clash = rename_path(*state_, db_path(kNames[2]), "cafe.txt");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "Something with that name already exists: cafe.txt");
}

TEST_F(ByteNames, CopyIntoAFolderWritesTheRealNames) {
  std::vector<std::string> sources;
  for (const auto& n : kNames) sources.push_back(db_path(n));
  auto r = copy_to(CopyMode::Folder, sources, "picked");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->counts.copied, kNames.size());
  for (const auto& n : kNames) {
    EXPECT_EQ(read_file(dest() / "picked" / n.bytes), std::string("body of ") + n.what) << n.what;
  }
}

// The one entry of an archive written by ZipWriter: its general-purpose flags and name bytes.
std::pair<std::uint16_t, std::string> only_entry(const std::filesystem::path& zip) {
  const std::string data = read_file(zip);
  if (data.size() < 30 || data.compare(0, 4, "PK\x03\x04") != 0) return {0, ""};
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
  };
  return {u16(6), data.substr(30, u16(26))};
}

TEST_F(ByteNames, ZipEntriesKeepTheBytesAndSetTheUtf8FlagOnlyForUtf8Names) {
  struct Case {
    const Named& n;
    std::uint16_t flags;
  };
  const std::vector<Case> cases = {{kNames[0], 0}, {kNames[1], 0}, {kNames[2], 1u << 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.what);
    const std::string archive = std::string("arch-") + std::to_string(&c - cases.data());
    auto r = copy_to(CopyMode::Zip, {db_path(c.n)}, archive);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.copied, 1u);
    const auto [flags, name] = only_entry(dest() / (archive + ".zip"));
    EXPECT_EQ(name, c.n.bytes);
    EXPECT_EQ(flags & (1u << 11), c.flags);
  }
}

TEST_F(ByteNames, ClipboardAndPreviewReachTheFile) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.what);
    ASSERT_TRUE(copy_files_to_clipboard(ctx_, *state_, {db_path(n)}));
    EXPECT_EQ(window_->clipboard, std::vector<std::string>{"file://" + paths::percent_encode_path(fs_path(n))});
    auto p = preview_file(*state_, db_path(n));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->content, std::string("body of ") + n.what);
    EXPECT_EQ(p->ext, "txt");
  }
  // The clipboard text of the EUC-KR name, written out.
  ASSERT_TRUE(copy_files_to_clipboard(ctx_, *state_, {db_path(kNames[0])}));
  EXPECT_TRUE(window_->clipboard.front().ends_with("/%C7%D1%B1%DB.txt")) << window_->clipboard.front();
}

TEST_F(ByteNames, OpenAndRevealHandTheOpenerTheRealBytes) {
  const Named& n = kNames[0];
  ASSERT_TRUE(open_path_job(ctx_, *state_, db_path(n)));
  EXPECT_EQ(run_count(db_path(n)), 1);
  // No file manager answers here: the reveal opens the folder.
  ASSERT_TRUE(reveal_path_job(*state_, db_path(n)));
  EXPECT_EQ(launches(), (std::vector<std::string>{fs_path(n), root().string()}));
}

TEST_F(ByteNames, PruneKeepsAReachableFileAndRemovesAGoneOne) {
  const Named& n = kNames[0];
  auto kept = check_accessible(*state_, db_path(n));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["kind"], "Kept");
  EXPECT_TRUE(has_row(db_path(n)));
  std::filesystem::remove(fs_path(n));
  auto removed = check_accessible(*state_, db_path(n));
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["kind"], "Removed");
  EXPECT_FALSE(has_row(db_path(n)));
}

TEST_F(ByteNames, ARegisteredFolderWithSuchANameMayBeALink) {
  const auto target = dir_ / "target";
  std::filesystem::create_directories(target);
  write_file(target / "a.txt", "linked");
  const std::string link = (dir_ / "d\xE9").string();
  std::filesystem::create_directory_symlink(target, link);
  ASSERT_TRUE(db::insert_folder(*state_->db, paths::db_form(link)));
  auto real = admit_real_path(*state_, paths::db_form(link) + "/a.txt", {});
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(*real, (target / "a.txt").string());
}

TEST_F(ByteNames, RefusalsShowTheNameAsTheUserReadsIt) {
  const std::string outside = paths::db_form("/elsewhere/\xC7\xD1.txt");
  auto opened = admit_real_path(*state_, outside);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Can't open a path that isn't in the index: /elsewhere/\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  auto trashed = trash_paths(*state_, {outside});
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().text(), "Can't change a path that isn't in the index: /elsewhere/\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

TEST_F(ByteNames, ExportListsTheRealPathAndTheTableShowsReplacementCharacters) {
  query::SearchArgs args;
  const auto txt = dir_ / "list.txt";
  ASSERT_TRUE(export_to_file(*state_, args, false, 0, txt.string()));
  const std::string list = read_file(txt);
  for (const auto& n : kNames) EXPECT_NE(list.find(fs_path(n) + "\r\n"), std::string::npos) << n.what;

  const auto csv = dir_ / "table.csv";
  ASSERT_TRUE(export_to_file(*state_, args, true, 0, csv.string()));
  const std::string table = read_file(csv);
  EXPECT_NE(table.find("\xEF\xBF\xBD\xD1\xB1\xEF\xBF\xBD.txt,"), std::string::npos) << table;
  EXPECT_NE(table.find("caf\xEF\xBF\xBD.txt,"), std::string::npos);
  EXPECT_EQ(table.find("\xEF\x9F"), std::string::npos) << "an escape character reached the table";
}

}  // namespace
}  // namespace sorvik::fileops::test
