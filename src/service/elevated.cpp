// Elevated runs and the one-shot elevated scan.
#include "service/elevated.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/privileges/privileges.h"
#include "platform/spawn/spawn.h"

namespace sorvik::service {
namespace {

using namespace std::chrono_literals;

// The child runs as long as it takes (the user may take a while to answer the prompt).
constexpr auto NO_LIMIT = std::chrono::milliseconds(std::chrono::hours(24 * 365));

std::filesystem::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// A folder only this user can enter, so the listing file's name cannot be taken over.
std::optional<std::filesystem::path> private_folder() {
  std::string pattern = (temp_folder() / "sorvik-scan-XXXXXX").string();
  // fs-gate: own a private folder of ours in the temporary folder
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace

bool run_elevated(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& program) {
  std::error_code ec;
  // fs-gate: system /proc/self/exe
  const auto exe = program ? *program : std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return false;
  const spawn::Options options{NO_LIMIT, spawn::AtTimeout::Kill};
  Result<spawn::Outcome> outcome = fail(AppError::msg(""));
  if (privileges::is_elevated()) {
    outcome = spawn::run_program(exe.string(), args, options);
  } else {
    std::vector<std::string> full{exe.string()};
    full.insert(full.end(), args.begin(), args.end());
    outcome = spawn::run_program("pkexec", full, options);
  }
  return outcome && outcome->exit_code == 0;
}

std::optional<volumes::ScanListing> admin_helper_scan(const std::string& root, bool skip_hidden, bool include_all,
                                                      const std::optional<std::filesystem::path>& program) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  const auto folder = private_folder();
  if (!folder) return std::nullopt;
  const auto file = *folder / fmt::format("sorvik-mft-{}.tsv", ::getpid());
  // fs-gate: own the scan's listing file in our private folder
  const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::optional<volumes::ScanListing> result;
  if (created >= 0) {
    ::close(created);
    std::vector<std::string> args{"--mft-scan", root.ends_with('/') ? root : root + "/", file.string()};
    if (skip_hidden) args.emplace_back("--skip-hidden");
    if (include_all) args.emplace_back("--include-all");
    if (run_elevated(args, program)) {
      // fs-gate: own the scan's listing file in our private folder
      const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        volumes::FdLineReader reader(fd);
        result = volumes::parse_scan_listing(reader.source());
        ::close(fd);
      }
    }
    if (!result) std::fputs("[mft] 관리자 보조 스캔 거절·실패 — 디렉터리 순회로 폴백\n", stderr);
  }
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);  // fs-gate: own our private folder in the temporary folder
  return result;
}

}  // namespace sorvik::service
