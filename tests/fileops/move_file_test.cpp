// The one mover that never replaces, on a plain local folder and on the FUSE file systems that
// refuse RENAME_NOREPLACE: a real ntfs-3g volume, a real sshfs share and the same share with
// hard links refused (each step form of the mover runs for real there). Whatever is at the new
// name stays, names that differ only in case are two names, and another program acting between
// the steps costs no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "files/move_file.h"
#include "fuse_volumes.h"

namespace sorvik::fileops::test {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::names_in;
using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;


struct Case {
  std::string what;
  std::function<void(const fs::path&)> setup;  // fills an empty folder
  std::string from;
  std::string to;
  int want;                                     // the mover's answer
  std::set<std::string> names;                  // the folder's names afterwards
  std::map<std::string, std::string> contents;  // files afterwards
  // Where the step form with another program acting in it applies: only where the file system
  // links files (the "linked" step), or only where it refuses links (a file's "claimed" step).
  std::optional<bool> needs_links = std::nullopt;
  std::function<void(const fs::path&, std::string_view)> between = nullptr;
  std::function<void(const fs::path&)> check = nullptr;  // more to check afterwards
};

void file(const fs::path& p, const std::string& text) { write_file(p, text); }

class Mover : public ::testing::TestWithParam<Fs> {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<FuseVolume>(GetParam(), dir_.path());
    if (!volume_->skip_reason().empty()) GTEST_SKIP() << volume_->skip_reason();
    links_ = GetParam() != Fs::ShareWithoutLinks;
  }

  // Runs each case in a fresh folder of the volume, with `move` as the mover.
  void run(const std::vector<Case>& cases, const std::function<int(const Case&, const fs::path&)>& move) {
    int n = 0;
    for (const auto& c : cases) {
      if (c.needs_links && *c.needs_links != links_) continue;
      SCOPED_TRACE(std::string(fs_name(GetParam())) + ": " + c.what);
      const fs::path dir = volume_->root() / ("case" + std::to_string(n++));
      fs::create_directories(dir);
      if (c.setup) c.setup(dir);
      EXPECT_EQ(move(c, dir), c.want);
      EXPECT_EQ(names_in(dir), c.names);
      for (const auto& [rel, text] : c.contents) EXPECT_EQ(read_file(dir / rel), text) << rel;
      if (c.check) c.check(dir);
    }
  }

  TempDir dir_;
  std::unique_ptr<FuseVolume> volume_;
  bool links_ = true;
};

TEST_P(Mover, NeverReplacesWhatIsAtTheNewNameAndTellsCaseApart) {
  if (GetParam() != Fs::Local) {
    // The file system refuses the flag, so the steps do the work here.
    file(volume_->root() / "probe", "");
    ASSERT_NE(::renameat2(AT_FDCWD, (volume_->root() / "probe").c_str(), AT_FDCWD, (volume_->root() / "probe2").c_str(),
                          RENAME_NOREPLACE),
              0);
    ASSERT_EQ(errno, EINVAL);
    fs::remove(volume_->root() / "probe");
  }
  const auto a_and_b = [](const fs::path& d) {
    file(d / "a.txt", "A");
    file(d / "b.txt", "B");
  };
  const auto folder_d = [](const fs::path& d) { file(d / "d/x.txt", "X"); };
  const std::vector<Case> cases = {
      {"a file to a free name",
       [](const fs::path& d) { file(d / "a.txt", "A"); },
       "a.txt",
       "b.txt",
       0,
       {"b.txt"},
       {{"b.txt", "A"}}},
      {"a file to a taken name",
       a_and_b,
       "a.txt",
       "b.txt",
       EEXIST,
       {"a.txt", "b.txt"},
       {{"a.txt", "A"}, {"b.txt", "B"}}},
      {"a name that differs from a taken one only in case is free",
       a_and_b,
       "a.txt",
       "B.txt",
       0,
       {"B.txt", "b.txt"},
       {{"B.txt", "A"}, {"b.txt", "B"}}},
      {"its own name in another case, taken by another file",
       [](const fs::path& d) {
         file(d / "a.txt", "A");
         file(d / "A.txt", "Z");
       },
       "a.txt",
       "A.txt",
       EEXIST,
       {"A.txt", "a.txt"},
       {{"a.txt", "A"}, {"A.txt", "Z"}}},
      {"a folder to a free name", folder_d, "d", "e", 0, {"e"}, {{"e/x.txt", "X"}}},
      {"a folder onto an empty folder",
       [&](const fs::path& d) {
         folder_d(d);
         fs::create_directories(d / "e");
       },
       "d",
       "e",
       EEXIST,
       {"d", "e"},
       {{"d/x.txt", "X"}}},
      {"a folder onto a file",
       [&](const fs::path& d) {
         folder_d(d);
         file(d / "f", "F");
       },
       "d",
       "f",
       EEXIST,
       {"d", "f"},
       {{"d/x.txt", "X"}, {"f", "F"}}},
      {"a file onto an empty folder",
       [](const fs::path& d) {
         file(d / "a.txt", "A");
         fs::create_directories(d / "e");
       },
       "a.txt",
       "e",
       EEXIST,
       {"a.txt", "e"},
       {{"a.txt", "A"}}},
      {"a link, moved as itself",
       [](const fs::path& d) {
         file(d / "a.txt", "A");
         fs::create_symlink("a.txt", d / "l");
       },
       "l",
       "m",
       0,
       {"a.txt", "m"},
       {{"m", "A"}},
       std::nullopt,
       nullptr,
       [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "m")); }},
      {"a missing item", nullptr, "a.txt", "b.txt", ENOENT, {}, {}},
      {"a folder into itself", folder_d, "d", "d/sub", EINVAL, {"d"}, {{"d/x.txt", "X"}}},
  };
  run(cases, [](const Case& c, const fs::path& dir) {
    return files::move_without_replacing((dir / c.from).string(), (dir / c.to).string());
  });
}

TEST_P(Mover, AnotherProgramActingBetweenTheStepsCostsNoFile) {
  const std::vector<Case> cases = {
      {"it puts its own file at the old name once the new name links the item",
       [](const fs::path& d) {
         file(d / "a.txt", "A");
         file(d / "x.txt", "X");
       },
       "a.txt",
       "b.txt",
       0,
       {"a.txt", "b.txt"},
       {{"a.txt", "X"}, {"b.txt", "A"}},
       true,
       [](const fs::path& d, std::string_view step) {
         if (step == "linked") fs::rename(d / "x.txt", d / "a.txt");
       }},
      {"it removes the old name once the new name links the item",
       [](const fs::path& d) { file(d / "a.txt", "A"); },
       "a.txt",
       "b.txt",
       0,
       {"b.txt"},
       {{"b.txt", "A"}},
       true,
       [](const fs::path& d, std::string_view step) {
         if (step == "linked") fs::remove(d / "a.txt");
       }},
      {"it puts a file into the folder's claim",
       [](const fs::path& d) { file(d / "d/x.txt", "X"); },
       "d",
       "e",
       EEXIST,
       {"d", "e"},
       {{"d/x.txt", "X"}, {"e/theirs.txt", "T"}},
       std::nullopt,
       [](const fs::path& d, std::string_view step) {
         if (step == "claimed") file(d / "e/theirs.txt", "T");
       }},
      {"it writes into the file's claim",
       [](const fs::path& d) { file(d / "a.txt", "A"); },
       "a.txt",
       "b.txt",
       EEXIST,
       {"a.txt", "b.txt"},
       {{"a.txt", "A"}, {"b.txt", "T"}},
       false,
       [](const fs::path& d, std::string_view step) {
         if (step == "claimed") file(d / "b.txt", "T");
       }},
      {"it puts its own file in place of the file's claim",
       [](const fs::path& d) {
         file(d / "a.txt", "A");
         file(d / "x.txt", "X");
       },
       "a.txt",
       "b.txt",
       EEXIST,
       {"a.txt", "b.txt"},
       {{"a.txt", "A"}, {"b.txt", "X"}},
       false,
       [](const fs::path& d, std::string_view step) {
         if (step == "claimed") fs::rename(d / "x.txt", d / "b.txt");
       }},
  };
  run(cases, [](const Case& c, const fs::path& dir) {
    return files::move_in_steps((dir / c.from).string(), (dir / c.to).string(),
                                [&](std::string_view step) { c.between(dir, step); });
  });
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Mover, ::testing::Values(Fs::Local, Fs::Ntfs, Fs::Share, Fs::ShareWithoutLinks));

}  // namespace
}  // namespace sorvik::fileops::test
