// Stale per-user installation clean-up.
#include "app/stale_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bounded_io/bounded_io.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "platform/privileges/privileges.h"

namespace sorvik {

namespace fs = std::filesystem;

namespace {

// Component-wise: every component of the folder equals the leading component of the path.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;  // fs-gate: own our earlier per-user install
}

}  // namespace

std::optional<StaleInstall> current_stale_install() {
  auto data = desktop_dirs::data_home();
  auto apps = desktop_dirs::applications_dir();
  if (!data || !apps) return std::nullopt;
  StaleInstall s;
  s.install_dir = *data / "Sorvik";
  s.registration = *apps / "sorvik-uninstall.desktop";
  s.shortcuts.push_back(*apps / "Sorvik.desktop");
  if (auto desk = desktop_dirs::desktop_dir()) s.shortcuts.push_back(*desk / "Sorvik.desktop");
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);  // fs-gate: system /proc/self/exe
  if (!ec) s.executable = exe;
  s.elevated = privileges::is_elevated();
  return s;
}

void remove_stale_user_install(const StaleInstall& where) {
  if (where.executable && lies_inside(*where.executable, where.install_dir)) return;
  if (where.elevated) return;
  const fs::path program = where.install_dir / "sorvik";
  const fs::path uninstaller = where.install_dir / "uninstall";
  struct stat st {};
  // fs-gate: own our earlier per-user install
  if (::stat(uninstaller.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // fs-gate: own our earlier install's desktop entry
  if (::lstat(where.registration.c_str(), &st) == 0 || errno != ENOENT) return;

  if (::unlink(program.c_str()) != 0 && exists_no_follow(program)) return;  // fs-gate: own our earlier per-user install
  ::unlink(uninstaller.c_str());  // fs-gate: own our earlier per-user install
  ::rmdir(where.install_dir.c_str());  // fs-gate: own our earlier per-user install
  // The desktop folder is the user's (it may be a link into a share): asked through the gate.
  for (const auto& shortcut : where.shortcuts) (void)bounded_io::unlink_path(shortcut.native());
}

void remove_stale_user_install() {
  if (auto where = current_stale_install()) remove_stale_user_install(*where);
}

}  // namespace sorvik
