// The open guard's rules on path text, its root list, and the second check of resolved links.
#include "fileops/open_guard.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "text/text.h"

namespace sorvik::fileops {

namespace {

constexpr std::array<std::string_view, 83> kProgramExtensions = {
    "exe",          "bat",        "cmd",          "com",         "msi",         "msp",        "ps1",
    "psm1",         "vbs",        "vbe",          "js",          "jse",         "wsf",        "wsh",
    "scr",          "pif",        "lnk",          "url",         "reg",         "hta",        "cpl",
    "msc",          "inf",        "scf",          "jar",         "py",          "pyw",        "appref-ms",
    "app",          "command",    "sh",           "terminal",    "workflow",    "pkg",        "mpkg",
    "dmg",          "tool",       "chm",          "application", "appinstaller", "msix",      "msixbundle",
    "appx",         "appxbundle", "xll",          "jnlp",        "library-ms",  "search-ms",  "searchconnector-ms",
    "settingcontent-ms", "msu",   "diagcab",      "sct",         "wsc",         "ws",         "gadget",
    "xbap",         "website",    "iso",          "img",         "vhd",         "vhdx",       "msh",
    "msh1",         "msh2",       "mshxml",       "ps1xml",      "ps2",         "ps2xml",     "psc1",
    "psc2",         "psd1",       "shb",          "shs",         "vb",          "hlp",        "mst",
    "pyz",          "pyzw",       "pyc",          "pyo",         "xnk",         "printerexport"};

// Files a Linux desktop runs when they are opened, beyond the table above.
constexpr std::array<std::string_view, 2> kLinuxProgramExtensions = {"desktop", "appimage"};

// Guards REMOTE_PATH_TRUST and SHARE_RESOLVER.
std::mutex remote_trust_mu;
RemotePathTrust REMOTE_PATH_TRUST;
ShareResolver SHARE_RESOLVER;

// A share address's local path or URL; the address itself without a resolver.
std::string resolve_share(std::string_view address) {
  ShareResolver resolver;
  {
    std::lock_guard lock(remote_trust_mu);
    resolver = SHARE_RESOLVER;
  }
  return resolver ? resolver(address) : std::string(address);
}

bool remote_trusts(const AppState& state, std::string_view path) {
  RemotePathTrust trust;
  {
    std::lock_guard lock(remote_trust_mu);
    trust = REMOTE_PATH_TRUST;
  }
  return trust && trust(state, path);
}

// The names of a path: empty pieces (repeated separators) and "." left out.
std::vector<std::string_view> names_of(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view piece = p.substr(i, end - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool has_dot_dot(std::string_view p) {
  const auto names = names_of(p);
  return std::find(names.begin(), names.end(), "..") != names.end();
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The extension the program-file test looks at, lower-cased: none for no name, "..", no dot
// or only a leading one.
std::optional<std::string> program_test_extension(std::string_view path) {
  const auto names = names_of(path);
  if (names.empty() || names.back() == "..") return std::nullopt;
  std::string_view name = names.back();
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = text::ascii_lower(c);
  return ext;
}

// Whether an execute bit on the file system of `device` was set for the file (mounts::
// keeps_unix_permissions), not shown on every file of a drive that keeps no modes. Only the
// mount table is read; a device it does not list (a btrfs subvolume) keeps its modes.
bool execute_bit_is_the_files(dev_t device) {
  const auto table = mount_table_now();
  const std::string numbers = fmt::format("{}:{}", major(device), minor(device));
  for (const auto& m : *table) {
    if (m.device == numbers) return mounts::keeps_unix_permissions(*table, m);
  }
  return true;
}

// realpath, bounded where the path is on the network: its errno, 0 with `out` set.
int real_path_of(std::string_view path, std::string& out) {
  auto reply = bounded_io::real_path(path);
  if (reply.err == 0) out = std::move(reply.real_path);
  return reply.err;
}

// The roots of one guard call, built when a path first needs them.
class RootList {
 public:
  RootList(const AppState& state, const MountLister& mounts) : state_(state), mounts_(mounts) {}

  const std::vector<std::string>& roots() {
    if (roots_) return *roots_;
    roots_.emplace();
    if (state_.db) {
      if (auto folders = db::query_folders(*state_.db)) {
        for (auto& f : *folders) roots_->push_back(std::move(f.path));
      }
    }
    if (mounts_) {
      for (auto& m : mounts_()) roots_->push_back(std::move(m));
    }
    return *roots_;
  }

  // The roots and, where it differs, each root's resolved form (all in the index's text).
  const std::vector<std::string>& roots_with_real() {
    if (with_real_) return *with_real_;
    with_real_ = roots();
    for (const auto& r : roots()) {
      // A root whose share does not answer keeps only its own form.
      std::string real;
      if (real_path_of(paths::fs_form(r), real) != 0) continue;
      std::string text = paths::db_form(real);
      if (text != r) with_real_->push_back(std::move(text));
    }
    return *with_real_;
  }

 private:
  const AppState& state_;
  const MountLister& mounts_;
  std::optional<std::vector<std::string>> roots_;
  std::optional<std::vector<std::string>> with_real_;
};

bool under_any(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_starts_with(path, r); });
}

// The rules for one path text; `resolved` compares against the roots' resolved forms too.
bool admitted(const AppState& state, std::string_view path, RootList& roots, bool resolved) {
  if (has_dot_dot(path)) return false;
  if (is_absolute(path)) {
    if (is_indexed_path(state.db.get(), path)) return true;
    if (under_any(path, resolved ? roots.roots_with_real() : roots.roots())) return true;
  }
  return remote_trusts(state, path);
}

// The path to act on once the text was admitted.
Result<std::string> resolve_admitted(const AppState& state, std::string_view path, RootList& roots) {
  if (paths::parse_share_address(path)) {
    const std::string target = resolve_share(path);
    if (is_share_url(target) || target == path) return target;
    // The mounted share's local path is checked as a path of its own.
    if (!admitted(state, target, roots, false)) return fail(not_in_index_error(path));
    return resolve_admitted(state, target, roots);
  }
  // The index holds a path in its database form; the file calls get the bytes it stands for.
  const std::string bytes = paths::fs_form(path);
  std::string real;
  const int err = real_path_of(bytes, real);
  // Where the links lead is unknown while the share does not answer: nothing is admitted.
  if (err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(path));
  if (err != 0 || real == bytes) return bytes;
  if (!admitted(state, paths::db_form(real), roots, true)) return fail(not_in_index_error(path));
  return real;
}

}  // namespace

AppError not_in_index_error(std::string_view path) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("인덱스에 없는 경로라 열 수 없습니다: {}",
                                                          "Can't open a path that isn't in the index: {}",
                                                          "インデックスにないパスは開けません: {}")),
                                   paths::display_form(path)));
}

void set_remote_path_trust(RemotePathTrust trust) {
  std::lock_guard lock(remote_trust_mu);
  REMOTE_PATH_TRUST = std::move(trust);
}

void set_share_resolver(ShareResolver resolver) {
  std::lock_guard lock(remote_trust_mu);
  SHARE_RESOLVER = std::move(resolver);
}

bool is_share_url(std::string_view target) { return target.starts_with("smb://"); }

std::vector<std::string> connected_network_mounts() {
  std::vector<std::string> out;
  for (const auto& m : mounts::read_mount_table()) {
    if (mounts::is_network_fs(m.fs_type)) out.push_back(m.mount_point);
  }
  return out;
}

bool is_indexed_path(db::Db* db, std::string_view path) {
  if (db == nullptr) return names::is_indexed_file(path);
  return db::is_indexed_path(*db, path);
}

bool path_starts_with(std::string_view path, std::string_view root) {
  if (is_absolute(path) != is_absolute(root)) return false;
  const auto p = names_of(path);
  const auto r = names_of(root);
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

bool program_extension(std::string_view path) {
  const auto ext = program_test_extension(path);
  return ext && std::find(kProgramExtensions.begin(), kProgramExtensions.end(), *ext) != kProgramExtensions.end();
}

bool is_program_file(std::string_view path) {
  if (program_extension(path)) return true;
  const auto ext = program_test_extension(path);
  if (ext && std::find(kLinuxProgramExtensions.begin(), kLinuxProgramExtensions.end(), *ext) !=
                 kLinuxProgramExtensions.end()) {
    return true;
  }
  const auto st = bounded_io::stat_path(path);
  // A file whose share does not answer may be anything: it is treated as a program (the user is asked).
  if (st.err == bounded_io::NO_ANSWER) return true;
  if (st.err != 0 || !S_ISREG(st.st.st_mode) || (st.st.st_mode & 0111) == 0) return false;
  return execute_bit_is_the_files(st.st.st_dev);
}

Status ensure_openable(const AppState& state, std::string_view path, const MountLister& mounts) {
  RootList roots(state, mounts);
  if (!admitted(state, path, roots, false)) return fail(not_in_index_error(path));
  return {};
}

Status ensure_all_openable(const AppState& state, std::span<const std::string> paths, const MountLister& mounts) {
  RootList roots(state, mounts);
  for (const auto& p : paths) {
    if (!admitted(state, p, roots, false)) return fail(not_in_index_error(p));
  }
  return {};
}

Result<std::string> admit_real_path(const AppState& state, std::string_view path, const MountLister& mounts) {
  RootList roots(state, mounts);
  if (!admitted(state, path, roots, false)) return fail(not_in_index_error(path));
  return resolve_admitted(state, path, roots);
}

Result<std::vector<std::string>> admit_real_paths(const AppState& state, std::span<const std::string> paths,
                                                  const MountLister& mounts) {
  RootList roots(state, mounts);
  for (const auto& p : paths) {
    if (!admitted(state, p, roots, false)) return fail(not_in_index_error(p));
  }
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto real = resolve_admitted(state, p, roots);
    if (!real) return fail(real.error());
    out.push_back(std::move(*real));
  }
  return out;
}

}  // namespace sorvik::fileops
