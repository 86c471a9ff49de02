// Clipboard and drag-out file lists as URI lists, the file menu, text previews and pruning.
#include <gtest/gtest.h>

#include "fileops/filedrag.h"
#include "fileops/open_guard.h"
#include "fileops/preview.h"
#include "fileops/prune.h"
#include "fileops/shell_menu.h"
#include "fileops_fixture.h"
#include "paths/paths.h"

namespace sorvik::fileops::test {
namespace {

// Calls the clipboard, drag, menu, preview and prune functions directly, without the dispatcher,
// and checks what reaches the recording window or comes back as a value or error text. SetUp
// writes two files and a link and registers their folder but does not index it, so a test that
// needs a documents row adds it by hand. The path guard lets these files through without such
// rows, because they lie in a registered folder.
class FileLists : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    write_file(root() / "a b.txt", "a");
    write_file(root() / "한.txt", "b");
    std::filesystem::create_symlink(root() / "a b.txt", root() / "link.txt");
    register_root();
  }
};

TEST_F(FileLists, ClipboardAndDragGetFileUrisOfTheRealFiles) {
  ASSERT_TRUE(copy_files_to_clipboard(ctx_, *state_, {at("a b.txt"), at("한.txt"), at("link.txt")}));
  // The temporary folder's own path is encoded as well, so the comparison holds wherever that
  // folder lies.
  const std::string base = "file://" + paths::percent_encode_path(root().string());
  // The link goes out as its target, so the URI of "a b.txt" appears twice: order is kept and
  // duplicates are not merged.
  EXPECT_EQ(window_->clipboard,
            (std::vector<std::string>{base + "/a%20b.txt", base + "/%ED%95%9C.txt", base + "/a%20b.txt"}));
  ASSERT_TRUE(start_file_drag(ctx_, *state_, {at("한.txt")}));
  EXPECT_EQ(window_->drags, (std::vector<std::vector<std::string>>{{base + "/%ED%95%9C.txt"}}));
}

TEST_F(FileLists, AnUnmountedShareOfTheNasServerGoesOutAsItsUrl) {
  // This path lies outside the registered folder, so this hook is what gets it past the guard.
  // Neither hook belongs to the fixture, so both are cleared at the end to keep them out of later
  // tests.
  set_remote_path_trust([](const AppState&, std::string_view p) { return p.starts_with("//nas/"); });
  set_share_resolver([](std::string_view) { return std::string("smb://nas/docs/a%20b.pdf"); });
  ASSERT_TRUE(copy_files_to_clipboard(ctx_, *state_, {"//nas/docs/a b.pdf"}));
  EXPECT_EQ(window_->clipboard, std::vector<std::string>{"smb://nas/docs/a%20b.pdf"});
  set_share_resolver(nullptr);
  set_remote_path_trust(nullptr);
}

TEST_F(FileLists, CountsAndTheGuardComeFirst) {
  EXPECT_EQ(copy_files_to_clipboard(ctx_, *state_, {}).error().text(), "No files selected.");
  // Repeats count towards the limit: 1001 copies of one path are refused and 1000 pass.
  std::vector<std::string> many(1001, at("a b.txt"));
  EXPECT_EQ(start_file_drag(ctx_, *state_, many).error().text(), "Up to 1000 files at a time.");
  std::vector<std::string> thousand(1000, at("a b.txt"));
  EXPECT_TRUE(copy_files_to_clipboard(ctx_, *state_, thousand));
  // The accepted thousand filled the recorded clipboard. Emptied here, it can show that the next,
  // refused call put nothing on it.
  window_->clipboard.clear();
  // One refused path fails the whole list, even after a good one.
  EXPECT_EQ(copy_files_to_clipboard(ctx_, *state_, {at("a b.txt"), "/etc/hostname"}).error().text(),
            "Can't open a path that isn't in the index: /etc/hostname");
  EXPECT_TRUE(window_->clipboard.empty());
  // The link's own path is inside the registered folder and only its target is outside, so the
  // refusal has to come from where the link leads.
  std::filesystem::create_symlink("/etc/hostname", root() / "out.txt");
  EXPECT_FALSE(start_file_drag(ctx_, *state_, {at("out.txt")}));
  EXPECT_TRUE(window_->drags.empty());
}

TEST_F(FileLists, TheMenuCoversTheFirstFilesFolderAndRunsThePick) {
  std::filesystem::create_directories(root() / "sub");
  write_file(root() / "sub" / "c.txt", "c");
  EXPECT_EQ(shell_menu(ctx_, state_, {}, 0, 0).error().text(), "shell_menu: 1..=500 paths");
  EXPECT_FALSE(shell_menu(ctx_, state_, {"/etc/hostname"}, 0, 0));
  ASSERT_TRUE(shell_menu(ctx_, state_, {at("a b.txt"), at("sub/c.txt"), at("한.txt")}, 12.5, 40));
  ASSERT_EQ(window_->menus.size(), 1u);
  const auto& labels = window_->menus[0].labels;
  EXPECT_EQ(labels.front(), "Open");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Copy"), labels.end());
  EXPECT_EQ(window_->menus[0].x, 12.5);
  // "Copy" puts the files of the first file's folder on the clipboard; sub/c.txt is left out.
  const auto copy = static_cast<std::size_t>(std::find(labels.begin(), labels.end(), "Copy") - labels.begin());
  // The fake window only stores the handler, so nothing runs until the test calls it with the
  // label's position.
  window_->menu_chosen(copy);
  ASSERT_EQ(window_->clipboard.size(), 2u);
  EXPECT_TRUE(window_->clipboard[1].ends_with("/%ED%95%9C.txt"));
}

TEST_F(FileLists, PreviewsOfTextFoldersAndOtherKinds) {
  const std::string big(kPlainPreviewBytes, 'x');
  write_file(root() / "exact.txt", big);
  write_file(root() / "over.TXT", big + "y");
  // The Korean character takes three bytes, ED 95 9C. With one byte less than the limit before it,
  // the cut falls after ED, and that lone byte becomes the replacement character.
  write_file(root() / "cut.md", std::string(kPlainPreviewBytes - 1, 'x') + "한");
  write_file(root() / "tool.exe", "MZ");
  // A folder with a text extension: being a folder must decide before the extension does.
  std::filesystem::create_directories(root() / "folder.txt");
  const std::string notice = "\n\n[...truncated — open in the default app for the full text]";

  auto exact = preview_file(*state_, at("exact.txt"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content, big);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->size, kPlainPreviewBytes);

  auto over = preview_file(*state_, at("over.TXT"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->content, big + notice);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->ext, "txt");

  auto cut = preview_file(*state_, at("cut.md"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->content.ends_with("x\xEF\xBF\xBD" + notice));  // the halved character becomes U+FFFD

  EXPECT_EQ(preview_result_json(*preview_file(*state_, at("folder.txt"))).dump(),
            R"({"content":"[This is a folder — opening it shows it in the file manager]","truncated":false,"ext":"","size":0})");
  auto exe = preview_file(*state_, at("tool.exe"));
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->content, "");
  EXPECT_EQ(exe->ext, "exe");
  EXPECT_EQ(preview_file(*state_, "/etc/hostname").error().text(),
            "Can't open a path that isn't in the index: /etc/hostname");
}

TEST_F(FileLists, DocumentPreviewsKeepTheirSizeLimits) {
  // Sparse files: the size decides before any extraction.
  auto sized = [&](const std::string& name, std::uint64_t size) {
    write_file(root() / name, "");
    std::filesystem::resize_file(root() / name, size);
    return extract_preview(at(name), name.substr(name.rfind('.') + 1), size,
                           std::chrono::steady_clock::now() + std::chrono::seconds(20))
        .content;
  };
  // One byte over each limit: 30 * 1024 * 1024 = 31,457,280 and 300 * 1024 * 1024 = 314,572,800.
  EXPECT_EQ(sized("big.pdf", 31'457'281), "[File too large (30 MB) to preview — open it in the default app]");
  EXPECT_EQ(sized("big.docx", 314'572'801), "[File too large (300 MB) to preview — open it in the default app]");
  // A damaged document's notice is final; one that found no worker in time is asked again.
  write_file(root() / "broken.docx", "not a zip");
  const auto damaged =
      extract_preview(at("broken.docx"), "docx", 9, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(damaged.content, "[Couldn't create a preview (timed out or damaged file) — open it in the default app]");
  EXPECT_FALSE(damaged.retry);
  write_file(root() / "fine.docx", "not read");
  // The deadline is already reached at the call. The notice is the same as for a damaged file, so
  // only the retry flag tells the two apart.
  const auto crowded = extract_preview(at("fine.docx"), "docx", 8, std::chrono::steady_clock::now());
  EXPECT_EQ(crowded.content, damaged.content);
  EXPECT_TRUE(crowded.retry);
}

TEST_F(FileLists, PruneRemovesOnlyEntriesWhoseFileIsGone) {
  add_row(at("a b.txt"));
  // A row without a file, which is the case pruning has to remove.
  add_row(at("gone.txt"));
  EXPECT_EQ(check_accessible(*state_, at("a b.txt"))->dump(), R"({"kind":"Kept"})");
  EXPECT_TRUE(has_row(at("a b.txt")));
  EXPECT_EQ(check_accessible(*state_, at("gone.txt"))->dump(), R"({"kind":"Removed","reason":"File not found"})");
  EXPECT_FALSE(has_row(at("gone.txt")));
  exchange_ui_language(0);
  // Here the parent folder is missing too and no row was added, yet the answer is still Removed,
  // with its reason in the language set above.
  EXPECT_EQ(check_accessible(*state_, at("missing/inside.txt"))->dump(),
            R"({"kind":"Removed","reason":"파일 없음"})");
}

}  // namespace
}  // namespace sorvik::fileops::test
