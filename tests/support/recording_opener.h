// A recording "xdg-open" put first on PATH: opening a file or folder launches it instead of a
// real application, and it writes each argument it was started with, one per line, to a log.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace sorvik::testing {

class RecordingOpener {
 public:
  // Installs the opener in `dir`/bin and keeps its log in `dir`.
  explicit RecordingOpener(const std::filesystem::path& dir) : log_(dir / "launches.log") {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const auto opener = bin / "xdg-open";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$SORVIK_TEST_LAUNCH_LOG\"\n");
    ::chmod(opener.c_str(), 0755);
    ::setenv("SORVIK_TEST_LAUNCH_LOG", log_.c_str(), 1);
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  }

  // Every argument the opener was started with, in order.
  std::vector<std::string> launches() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log_)) return out;
    const std::string text = read_file(log_);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path log_;
};

}  // namespace sorvik::testing
