// The shape of a generated drive, shared by the drive benchmarks: its size (SORVIK_BENCH_ENTRIES
// overrides 1,000,000) and entry names of one to three words joined by "_", "-" or " " (one
// word in eight Korean), the entry's number, and for files one of 15 common extensions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace sorvik::bench {

inline const std::uint32_t kEntries = [] {
  const char* v = std::getenv("SORVIK_BENCH_ENTRIES");
  return v ? static_cast<std::uint32_t>(std::stoul(v)) : 1'000'000u;
}();

// The name of entry `i`, unique within its folder; `rng` is drawn as every benchmark of a
// drive draws it, so one seed gives one tree.
inline std::string drive_entry_name(std::mt19937& rng, std::uint32_t i, bool dir) {
  static const char* const kWords[] = {
      "report",  "invoice", "photo", "IMG",    "backup", "project",  "draft", "final", "budget", "notes",
      "Meeting", "summary", "data",  "config", "setup",  "readme",   "index", "main",  "test",   "build",
      "release", "archive", "scan",  "resume", "Letter", "contract", "plan",  "video", "music",  "cache"};
  static const char* const kKorean[] = {"보고서", "회의록", "사진",   "계약서", "견적서",
                                        "자료",   "문서",   "기획안", "예산",   "일정표"};
  static const char* const kExt[] = {"txt", "pdf", "jpg", "png", "docx", "xlsx", "hwp", "mp4",
                                     "zip", "js",  "cpp", "h",   "json", "dll",  "log"};
  std::string name;
  const int parts = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < parts; ++k) {
    if (k) name += "_- "[rng() % 3];
    name += rng() % 8 == 0 ? kKorean[rng() % 10] : kWords[rng() % 30];
  }
  name += std::to_string(i);
  if (!dir) name += std::string(".") + kExt[rng() % 15];
  return name;
}

}  // namespace sorvik::bench
