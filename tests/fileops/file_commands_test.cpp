// Copies and exports entered where the page enters: the command dispatcher with the JSON the
// page sends, on real folders, a real small volume (tmpfs with a size) and a child process
// killed with SIGKILL in the middle of a copy.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/dispatcher.h"
#include "app/startup_tasks.h"
#include "core/runtime.h"
#include "fileops_fixture.h"
#include "fileops/pending_copies.h"
#include "files/place_file.h"

namespace sorvik::fileops::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr const char* kChildEnv = "SORVIK_TEST_COPY_CHILD";

struct Reply {
  bool ok = false;
  OJson value;
};

// Sends one request through the dispatcher and waits for its reply.
Reply dispatch(const AppContext& ctx, const std::string& name, Json args) {
  auto reply = std::make_shared<Reply>();
  CommandRequest req{name, std::move(args), [reply](bool ok, OJson v) {
                       reply->ok = ok;
                       reply->value = std::move(v);
                     }};
  EXPECT_TRUE(command_dispatcher(ctx, std::move(req)));
  ctx.runtime->drain();
  return *reply;
}

// The page's copy request.
Json copy_request(const std::vector<std::string>& paths, const fs::path& dest, const char* mode,
                  const std::string& name) {
  return {{"paths", paths},
          {"options",
           {{"destination", dest.string()}, {"mode", mode}, {"structure", "flat"}, {"subfolder_or_zipname", name}}}};
}

// Every entry below a folder whose name is not one of our hidden temporary names.
std::vector<std::string> final_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory() && !files::is_part_name(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}
std::vector<fs::path> part_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (files::is_part_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

class FileCommands : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    ctx_.runtime = std::make_shared<Runtime>(2);
  }
  void TearDown() override {
    ctx_.runtime->drain();
    FileOpsTest::TearDown();
  }
  // The destination the user picked in the folder dialog.
  fs::path picked(const fs::path& dest) {
    fs::create_directories(dest);
    window_->picked.insert(dest.string());
    return dest;
  }
};

// --- kill -9 in the middle of a copy ---

// Runs in the child: the copy request of the file named by the environment, through the
// dispatcher, with the data folder of the parent's test.
TEST_F(FileCommands, ChildRunsOneCopy) {
  const char* spec = std::getenv(kChildEnv);
  if (!spec) return;  // only as the parent's child
  const Json req = Json::parse(read_file(spec));
  auto opened = db::Db::open(req["db"].get<std::string>());
  ASSERT_TRUE(opened);
  state_->db = *opened;
  ctx_.data_dir = req["data_dir"].get<std::string>();
  window_->picked.insert(req["args"]["options"]["destination"].get<std::string>());
  dispatch(ctx_, "copy_with_options", req["args"]);
  std::_Exit(0);
}

TEST_F(FileCommands, KilledCopyLeavesNoFileUnderAFinalNameAndTheNextStartRemovesItsPart) {
  // A large sparse source: reading it costs no disk, and its copy takes long enough to be
  // caught with data written.
  const fs::path big = root() / "big.bin";
  { std::ofstream(big) << "x"; }
  fs::resize_file(big, 768ull << 20);
  index_root();
  const fs::path data = dir_ / "appdata";
  fs::create_directories(data);
  for (const char* mode : {"folder", "zip"}) {
    SCOPED_TRACE(mode);
    const fs::path dest = dir_ / (std::string("out-") + mode);
    fs::create_directories(dest);
    const fs::path spec = dir_ / "child.json";
    write_file(spec, Json{{"db", (dir_ / "sorvik.db").string()},
                          {"data_dir", data.string()},
                          {"args", copy_request({big.string()}, dest, mode, "picked")}}
                         .dump());
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildEnv, spec.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=FileCommands.ChildRunsOneCopy", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Wait until the copy has written into its temporary file, then kill it.
    bool caught = false;
    int status = 0;
    while (!caught) {
      if (::waitpid(child, &status, WNOHANG) == child) break;
      std::error_code ec;
      for (const auto& p : part_files(dest)) caught = caught || fs::file_size(p, ec) > (1u << 16);
      if (!caught) std::this_thread::yield();
    }
    ASSERT_TRUE(caught) << "the copy ended before it could be killed";
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(final_names(dest).empty()) << final_names(dest).front();
    EXPECT_FALSE(part_files(dest).empty());
    // The next start removes the hidden leftover.
    EXPECT_GE(fileops::remove_copy_leftovers(data), 1u);
    EXPECT_TRUE(part_files(dest).empty());
    EXPECT_TRUE(fs::is_empty(data / kPendingCopiesFolder));
  }
}

// --- a copy's failure reason, on a full volume ---

class SmallVolume {
 public:
  explicit SmallVolume(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(FileCommands, CopyToAFullVolumeSaysWhyInTheFinalEventAndLeavesNoPart) {
  std::string noise(1 << 20, '\0');  // incompressible, so the archive cannot hold it either
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  write_file(root() / "large.bin", noise);
  write_file(root() / "small.txt", "fits");
  index_root();
  SmallVolume volume(dir_ / "stick");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path dest = picked(dir_ / "stick");
  for (const char* mode : {"folder", "zip"}) {
    SCOPED_TRACE(mode);
    shell_->clear();
    exchange_ui_language(1);
    const auto r = dispatch(ctx_, "copy_with_options",
                            copy_request({at("small.txt"), at("large.bin")}, dest, mode, std::string("c-") + mode));
    ASSERT_TRUE(r.ok) << r.value.dump();
    const auto events = shell_->payloads("copy-progress");
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["copied"], 1);
    EXPECT_EQ(last["errors"], 1);
    const std::string why = last.value("first_error", "");
    EXPECT_TRUE(why.starts_with("large.bin: ")) << why;
    EXPECT_NE(why.find("The disk is full"), std::string::npos) << why;
    EXPECT_EQ(r.value["first_error"], last["first_error"]);
    EXPECT_TRUE(part_files(dest).empty());
  }
}

// --- a copy's subfolder name taken by a link ---

TEST_F(FileCommands, ACopyNeverFollowsALinkInPlaceOfItsSubfolder) {
  write_file(root() / "a.txt", "a");
  index_root();
  const fs::path dest = picked(dir_ / "out");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dest / "picked");
  exchange_ui_language(1);
  const auto r = dispatch(ctx_, "copy_with_options", copy_request({at("a.txt")}, dest, "folder", "picked"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "A link or file already has that name, so nothing is copied into it: " + (dest / "picked").string());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The same for a folder the "byext" structure would make inside an existing subfolder.
  fs::create_directories(dest / "kept");
  fs::create_directory_symlink(elsewhere, dest / "kept" / "txt");
  Json byext = copy_request({at("a.txt")}, dest, "folder", "kept");
  byext["options"]["structure"] = "byext";
  const auto b = dispatch(ctx_, "copy_with_options", byext);
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(b.value["errors"], 1);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// --- restore of an item whose trash record was edited ---

TEST_F(FileCommands, RestoreSaysWhenTheTrashRecordNamesAnotherPlace) {
  write_file(root() / "a.txt", "alpha");
  index_root();
  const auto moved = dispatch(ctx_, "trash_paths", {{"paths", {at("a.txt")}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  // Another program rewrote the item's record to another place; the item itself stays.
  const fs::path info = dir_ / "data" / "Trash" / "info" / "a.txt.trashinfo";
  std::string text = read_file(info);
  const auto at_path = text.find("Path=");
  ASSERT_NE(at_path, std::string::npos);
  text.replace(at_path, text.find('\n', at_path) - at_path, "Path=" + (dir_ / "elsewhere.txt").string());
  write_file(info, text);
  const auto back = dispatch(ctx_, "restore_from_trash", {{"ids", moved.value["restore"]}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  ASSERT_EQ(back.value["failed"].size(), 1u);
  EXPECT_EQ(back.value["failed"][0][1],
            "It is in the trash, but the trash's record of it no longer names this place, so it was not restored");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "Trash" / "files" / "a.txt"));
}

// --- opening a result on a share that is away ---

TEST_F(FileCommands, PruneKeepsEntriesOfAnUnmountedVolumeAndDropsTrulyGoneFiles) {
  fs::create_directories(root());
  std::optional<SmallVolume> volume(std::in_place, root());
  if (!volume->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(root() / "kept.txt", "k");
  write_file(root() / "gone.txt", "g");
  index_root();
  fs::remove(root() / "gone.txt");
  auto gone = dispatch(ctx_, "prune_if_inaccessible", {{"path", at("gone.txt")}});
  ASSERT_TRUE(gone.ok);
  EXPECT_EQ(gone.value.dump(), R"({"kind":"Removed","reason":"File not found"})");
  volume.reset();  // unmounted: the folder is a bare, empty mount point now
  auto away = dispatch(ctx_, "prune_if_inaccessible", {{"path", at("kept.txt")}});
  ASSERT_TRUE(away.ok);
  EXPECT_EQ(away.value.dump(), R"({"kind":"Kept"})");
  EXPECT_TRUE(has_row(at("kept.txt")));
}

// --- export over files that are there already ---

TEST_F(FileCommands, ExportReplacesOnlyTheChosenFileKeepingItsModeAndLinks) {
  write_file(root() / "a.txt", "a");
  index_root();
  const Json request = {{"args", {{"query", ""}, {"folder_id", folder_id_}}}, {"format", "txt"}, {"tzOffsetMin", 540}};
  const std::string want = at("a.txt") + "\r\n";
  auto export_to = [&](const fs::path& chosen) {
    window_->save_answers.push_back(chosen.string());
    return dispatch(ctx_, "export_results", request);
  };
  const fs::path out = dir_ / "exports";
  fs::create_directories(out);

  // A neighbour named like the old temporary file is left alone.
  const fs::path chosen = out / "list.txt";
  write_file(out / "list.txt.sorvik-tmp", "the user's own file");
  ASSERT_TRUE(export_to(chosen).ok);
  EXPECT_EQ(read_file(chosen), want);
  EXPECT_EQ(read_file(out / "list.txt.sorvik-tmp"), "the user's own file");

  // A private target stays private.
  write_file(out / "private.txt", "old");
  ::chmod((out / "private.txt").c_str(), 0600);
  ASSERT_TRUE(export_to(out / "private.txt").ok);
  EXPECT_EQ(read_file(out / "private.txt"), want);
  EXPECT_EQ(fs::status(out / "private.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A link of our own is written through: its file is replaced, the link stays.
  write_file(out / "real.txt", "old");
  fs::create_symlink(out / "real.txt", out / "link.txt");
  const auto r = export_to(out / "link.txt");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["path"], (out / "link.txt").string());
  EXPECT_TRUE(fs::is_symlink(out / "link.txt"));
  EXPECT_EQ(read_file(out / "real.txt"), want);

  // A link another user planted, and a dangling one, are refused and left in place.
  fs::create_symlink(out / "real.txt", out / "planted.txt");
  ASSERT_EQ(::lchown((out / "planted.txt").c_str(), 4242, 4242), 0);
  fs::create_symlink(out / "nowhere.txt", out / "dangling.txt");
  for (const char* name : {"planted.txt", "dangling.txt"}) {
    const auto refused = export_to(out / name);
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_NE(refused.value.get<std::string>().find("link Sorvik won't follow"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(out / name));
  }
  EXPECT_EQ(read_file(out / "real.txt"), want);
  EXPECT_FALSE(fs::exists(out / "nowhere.txt"));
  EXPECT_TRUE(part_files(out).empty());
}

}  // namespace
}  // namespace sorvik::fileops::test
