// The built-in folder names that scans, walks, watchers and the batch upsert leave out with
// everything below them unless the exclusion rules' include-all switch is on. Compared byte
// for byte, case included, with a whole folder name.
#pragma once

#include <array>
#include <string_view>

namespace sorvik::excludes {

inline constexpr std::array<std::string_view, 46> DEFAULT_SKIP_DIRS = {
    ".git", ".svn", ".hg", "node_modules", ".pnpm-store", "target", "dist", "build", ".next", ".nuxt",
    ".svelte-kit", ".turbo", ".vercel", ".parcel-cache", ".cache", ".venv", "venv", "env", "__pycache__",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox", ".nox", ".gradle", ".m2", "Pods", ".idea",
    ".vscode", ".DS_Store", ".Trash", ".Spotlight-V100", ".fseventsd", "$RECYCLE.BIN", "$Recycle.Bin",
    "System Volume Information", "#recycle", "@eaDir", "@SynoResource", "@Transmission", "#snapshot", "#tmp",
    ".AppleDouble", ".AppleDB", ".TemporaryItems", ".fseventsd"};

inline bool is_skip_dir(std::string_view name) {
  for (const auto d : DEFAULT_SKIP_DIRS) {
    if (d == name) return true;
  }
  return false;
}

}  // namespace sorvik::excludes
