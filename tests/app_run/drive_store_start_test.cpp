// A drive's saved name store through real starts of the application (headless), on a
// loop-mounted ext4 volume: a store holding names as long as the volume allows is loaded at the
// next start, and a store file in names/ that lists names longer than any file system gives
// (131,072 names of 32,767 bytes, their lengths and text all in a file of a few hundred KB) is
// refused by the start while the program's peak memory stays small, the drive scanned afresh.
// Needs root (mounting).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "names/store_file.h"
#include "platform/spawn/spawn.h"
#include "running_app.h"
#include "support/claimed_store.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::read_file;
using sorvik::testing::RunningApp;
using sorvik::testing::TempDir;

std::map<std::string, std::string> run_env(const TempDir& root) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  return {{"SORVIK_SHELL", "headless"},
          {"HOME", root.path().string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
}

// Waits (the margin of a busy machine) until `done` holds.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The peak resident memory of a running process, in bytes (VmHWM); 0 when unreadable.
std::uint64_t peak_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

std::size_t occurrences(const std::string& text, const std::string& of) {
  std::size_t n = 0;
  for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
  return n;
}

TEST(DriveStoreStart, LongNamesLoadAndNamesLongerThanAnyFileSystemGivesAreRefusedWithinLittleMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  TempDir root;
  // Names of 255 bytes, the most ext4 allows: one ASCII, one Korean (85 syllables).
  const std::string ascii_name = "nebula" + std::string(245, 'x') + ".txt";
  std::string korean_name;
  for (int i = 0; i < 85; ++i) korean_name += "\xEC\x84\xB1";  // 성
  const fs::path content = root / "content";
  fs::create_directories(content / "deep");
  { std::ofstream(content / "deep" / ascii_name) << "x"; }
  { std::ofstream(content / korean_name) << "x"; }
  const fs::path image = root / "drive.img";
  { std::ofstream create(image); }
  fs::resize_file(image, 32 << 20);
  const spawn::Options minute{std::chrono::seconds(60)};
  auto made = spawn::run_program("mkfs.ext4", {"-q", "-F", "-d", content.string(), image.string()}, minute);
  if (!made || made->exit_code != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
  const fs::path drive = root / "drive";
  fs::create_directories(drive);
  auto mounted = spawn::run_program("mount", {"-o", "loop", image.string(), drive.string()}, minute);
  if (!mounted || mounted->exit_code != 0) GTEST_SKIP() << "loop mounts are not available here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};

  const auto env = run_env(root);
  const fs::path data = root / "data" / "app.sorvik";
  const std::string ascii_path = (drive / "deep" / ascii_name).string();
  const std::string korean_path = (drive / korean_name).string();
  const auto finds = [](const RunningApp& app, const std::string& query, const std::string& path) {
    const auto hits = app.search(query);
    return hits.is_array() &&
           std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.value("path", "") == path; });
  };
  const auto finds_both = [&](const RunningApp& app) {
    return finds(app, "nebula", ascii_path) && finds(app, "\xEC\x84\xB1\xEC\x84\xB1", korean_path);
  };
  std::int64_t id = 0;
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "first.err");
    ASSERT_TRUE(app.serving()) << app.err();
    const auto added = app.ipc("add_folder", {{"path", drive.string()}});
    ASSERT_EQ(added.first, 200) << added.second;
    id = added.second["folder_id"].get<std::int64_t>();
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return finds_both(app); })) << app.err();
    ASSERT_EQ(app.stop(), 0) << app.err();
  }
  const fs::path store_file = data / "names" / fmt::format("{}.names", id);
  ASSERT_TRUE(fs::is_regular_file(store_file));

  // The next start loads the saved store, long names and all.
  const std::string loaded = "names_load_ms=";
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "second.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_TRUE(finds_both(app)) << app.err();
    ASSERT_EQ(app.stop(), 0) << app.err();
  }
  const std::size_t loads = occurrences(read_file(data / "crash.log"), loaded);
  EXPECT_EQ(loads, 1u) << read_file(data / "crash.log");

  // A store file listing names no file system gives is refused, the drive scanned again, and the
  // program never holds anything like the 4 GiB the file claims.
  const std::string forged =
      names::testing::store_of_long_names(root / "scratch.names", drive.string() + "/", names::kGroupEntries, 32767);
  ASSERT_FALSE(forged.empty());
  ASSERT_LT(forged.size(), 1u << 20);
  sorvik::testing::write_file(store_file, forged);
  {
    RunningApp app(APP_RUN_DESKTOP, env, root / "third.err");
    ASSERT_TRUE(app.serving()) << app.err();
    EXPECT_TRUE(within(std::chrono::seconds(120), [&] { return finds_both(app); })) << app.err();
    EXPECT_TRUE(app.said(fmt::format("[index] names folder_id={}", id))) << app.err();
    const std::uint64_t peak = peak_bytes(app.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::uint64_t{1} << 30) << "peak resident memory of the start: " << (peak >> 20) << " MiB";
    ASSERT_EQ(app.stop(), 0) << app.err();
  }
  EXPECT_EQ(occurrences(read_file(data / "crash.log"), loaded), loads) << "the forged store was loaded";
  // The fresh store written in its place loads again.
  auto again = names::read_name_store_file(store_file);
  ASSERT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace sorvik
