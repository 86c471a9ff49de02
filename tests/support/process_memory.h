// Memory of a process and of the processes it started (read from /proc), and a sampler that
// keeps the peak of their summed proportional set size (PSS: shared pages split between their
// users, so the program and its workers are not counted twice for the libraries they share)
// while it runs. Used by tests and benchmarks to bound the program together with its workers.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sorvik::testing {

// VmRSS of one process in bytes; 0 when it is gone.
inline std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// VmHWM (the peak resident memory) of the calling process in bytes.
inline std::uint64_t own_peak_bytes() {
  std::ifstream status("/proc/self/status");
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

// How far the calling process's resident memory rose above where it stood while `work` ran:
// the kernel's peak mark is reset first (clear_refs 5), then read after the work.
template <class Work>
std::uint64_t peak_growth_bytes(Work&& work) {
  const std::uint64_t before = resident_bytes(::getpid());
  std::ofstream("/proc/self/clear_refs") << "5";
  work();
  const std::uint64_t peak = own_peak_bytes();
  return peak > before ? peak - before : 0;
}

// The process ids of `root` and all its descendants alive now.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Pss of one process (smaps_rollup) in bytes; 0 when it is gone.
inline std::uint64_t proportional_bytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      std::uint64_t kib = 0;
      rollup >> kib;
      return kib * 1024;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

// Samples the summed PSS of a process tree every `every` until destroyed; the peak sum, the
// most processes seen at once, and the CPU time the sampling itself took (a benchmark that
// times the CPU of the process it samples takes it off). With `background`, the sampling thread
// runs at the lowest priority, as indexing's threads and workers do: reading proportional sizes
// walks the processes' pages, and on a busy machine a sampler at normal priority would take the
// processor from the work it measures.
class TreeMemorySampler {
 public:
  explicit TreeMemorySampler(pid_t root, std::chrono::milliseconds every = std::chrono::milliseconds(10),
                             bool background = false)
      : thread_([this, root, every, background] {
          if (background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
          while (!stop_.load()) {
            const auto tree = process_tree(root);
            std::uint64_t sum = 0;
            for (const pid_t pid : tree) sum += proportional_bytes(pid);
            if (sum > peak_.load()) peak_.store(sum);
            if (tree.size() > most_.load()) most_.store(tree.size());
            std::this_thread::sleep_for(every);
          }
          timespec ts{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
          own_cpu_seconds_ = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }) {}
  ~TreeMemorySampler() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t peak_bytes() const { return peak_.load(); }
  std::size_t most_processes() const { return most_.load(); }
  // Valid after stop().
  double own_cpu_seconds() const { return own_cpu_seconds_; }

 private:
  double own_cpu_seconds_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

}  // namespace sorvik::testing
