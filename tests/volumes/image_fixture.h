// A small NTFS image with the trees the scan tests need, written by the fixture maker into a
// temporary folder, with the set of entries a listing of it must give; and mounting an image
// through ntfs-3g on a loop device where FUSE and loop devices can be used.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "names/store.h"
#include "ntfs_fixture/ntfs_image.h"
#include "support/testing.h"
#include "core/scan_types.h"

namespace sorvik::volumes::testing {

// What a listing line says of an entry: path, folder flag, size, modification time (0 for a
// folder: adding children changes a folder's times).
using Row = std::tuple<std::string, bool, std::uint64_t, std::int64_t>;
using Rows = std::set<Row>;

inline Rows rows_of(const std::vector<ScanEntry>& entries) {
  Rows out;
  for (const auto& e : entries) out.emplace(e.path, e.is_dir, e.size, e.is_dir ? 0 : e.mtime);
  return out;
}

inline std::vector<ScanEntry> entries_of(const names::NameStore& store) {
  std::vector<ScanEntry> out;
  auto it = names::entry_iter(store);
  while (auto e = it.next()) out.push_back(*e);
  return out;
}

// The image's tree: what was written, and the rows a default scan (no skip_hidden, no
// include_all) must give under `root`.
struct TreeImage {
  std::string path;
  Rows expected;      // default options
  Rows hidden;        // rows that skip_hidden removes
  Rows skipped;       // rows that only include_all adds
};

inline std::string korean_long_name() {
  std::string s;
  for (int i = 0; i < 255; ++i) s += "가";
  return s;
}

// Builds the tree image at `dir`/tree.img. Fails the calling test through `error`.
inline std::optional<TreeImage> make_tree_image(const std::filesystem::path& dir, const std::string& root,
                                               std::string& error, bool fragment = true) {
  using fixtures::Times;
  TreeImage t;
  t.path = (dir / "tree.img").string();
  if (!fixtures::make_ntfs_image(t.path, {}, error)) return std::nullopt;
  auto img = fixtures::NtfsImage::open(t.path, error);
  if (!img) return std::nullopt;
  const Times times{1700000000, 1600000000};
  auto dir_row = [&](const std::string& p) { return Row{root + p, true, 0, 0}; };
  auto file_row = [&](const std::string& p, std::uint64_t size) { return Row{root + p, false, size, times.mtime}; };
  bool ok = true;
  auto mkdir = [&](const std::string& p, Rows& into, std::uint32_t attrs = 0) {
    ok = ok && img->mkdir(p, times, attrs);
    into.insert(dir_row(p));
  };
  auto add = [&](const std::string& p, std::uint64_t size, Rows& into, std::uint32_t attrs = 0) {
    ok = ok && img->add_file(p, size, times, attrs);
    into.insert(file_row(p, size));
  };
  mkdir("docs", t.expected);
  add("docs/a.txt", 17, t.expected);
  add("docs/한글 이름.txt", 5000, t.expected);
  add("docs/" + korean_long_name(), 1, t.expected);
  add("docs/h.txt", 3, t.hidden, fixtures::ATTR_HIDDEN);
  add("docs/sys.dat", 4, t.hidden, fixtures::ATTR_SYSTEM);
  ok = ok && img->link("docs/a.txt", "b.txt");
  t.expected.insert(file_row("b.txt", 17));
  add("LongFileName.txt", 1, t.expected);
  ok = ok && img->set_dos_name("LongFileName.txt", "LONGFI~1.TXT");
  mkdir(".hidden", t.hidden);
  add(".hidden/inner.txt", 2, t.hidden);
  add(".profile", 9, t.hidden);
  mkdir("node_modules", t.skipped);
  add("node_modules/x.js", 5, t.skipped);
  mkdir("Node_Modules2", t.expected);
  std::string deep;
  for (int i = 0; i < 40; ++i) {
    deep += (deep.empty() ? "" : "/") + std::string("level-") + std::to_string(i) + "-abcdefghijklmnopqrstuvwxyz";
    mkdir(deep, t.expected);
  }
  add(deep + "/bottom.txt", 11, t.expected);
  mkdir("many", t.expected);
  for (int i = 0; i < 400; ++i) add("many/file-" + std::to_string(i) + ".dat", static_cast<std::uint64_t>(i), t.expected);
  if (fragment) ok = ok && img->fragment_mft(4) && img->mft_run_count() >= 3;
  if (!ok) {
    error = img->error();
    return std::nullopt;
  }
  if (!img->close()) {
    error = img->error();
    return std::nullopt;
  }
  // The hidden records' rows are in the default listing too.
  t.expected.insert(t.hidden.begin(), t.hidden.end());
  return t;
}

// The path of a program found in $PATH or the usual system folders ("" when absent).
inline std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// An image mounted through ntfs-3g for the life of the object, as a drive is: on a loop device
// made for it (the mount's type is then fuseblk, a FUSE mount serving a local disk, walked and
// watched like any drive). The destructor unmounts and lets go of the loop device, also after a
// failed test. mounted() is false (with the reason) where FUSE or loop devices cannot be used.
class FuseMount {
 public:
  FuseMount(const std::string& image, const std::filesystem::path& at, bool read_only = false) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string ntfs3g = find_program("ntfs-3g");
    const std::string losetup = find_program("losetup");
    if (ntfs3g.empty() || losetup.empty()) {
      reason_ = (ntfs3g.empty() ? "ntfs-3g" : "losetup") + std::string(" is not installed");
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "/dev/fuse cannot be used";
      return;
    }
    if (::geteuid() != 0) {
      reason_ = "a loop device needs root";
      return;
    }
    auto attached = sorvik::testing::run_process(losetup, {"--find", "--show", image});
    while (!attached.out.empty() && attached.out.back() == '\n') attached.out.pop_back();
    if (attached.exit_code != 0 || !attached.out.starts_with("/dev/")) {
      reason_ = "no loop device: " + attached.err;
      return;
    }
    loop_ = attached.out;
    std::vector<std::string> args = {loop_, at.string()};
    if (read_only) args = {"-o", "ro", loop_, at.string()};
    auto r = sorvik::testing::run_process(ntfs3g, args);
    mounted_ = r.exit_code == 0;
    if (!mounted_) reason_ = r.err;
  }
  ~FuseMount() {
    if (mounted_) sorvik::testing::run_process(find_program("umount"), {at_.string()});
    // A device still held by the ending ntfs-3g is let go of once it closes it.
    if (!loop_.empty()) sorvik::testing::run_process(find_program("losetup"), {"--detach", loop_});
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string root() const { return at_.string() + "/"; }
  // The loop device the image is on ("" when none was made).
  const std::string& device() const { return loop_; }

 private:
  std::filesystem::path at_;
  std::string loop_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace sorvik::volumes::testing
