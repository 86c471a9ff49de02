// The extraction worker's loop: limits first, then one request, one extraction, one reply.
#include "extract/worker_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "extract/extract.h"
#include "extract/worker_protocol.h"
#include "files/file_io.h"

namespace sorvik::extract {

namespace {

// The worker's memory from /proc/self/status, in bytes (0 when unknown): the address space mapped
// now (VmSize) and the most ever mapped (VmPeak), and the anonymous resident memory (RssAnon:
// resident less file-backed and shared pages), which is what the worker holds of its own, without
// the program's code and libraries that every worker maps. It is read once as a document is taken
// and once after it.
struct MemoryStatus {
  std::uint64_t size = 0;
  std::uint64_t peak = 0;
  std::uint64_t own_resident = 0;
};

MemoryStatus memory_status() {
  // fs-gate: system /proc/self/status
  std::ifstream status("/proc/self/status");
  MemoryStatus m;
  std::string key;
  int found = 0;
  while (found < 3 && status >> key) {
    std::uint64_t* into = key == "VmPeak:"    ? &m.peak
                          : key == "VmSize:"  ? &m.size
                          : key == "RssAnon:" ? &m.own_resident
                                              : nullptr;
    if (into) {
      std::uint64_t kib = 0;
      status >> kib;
      *into = kib * 1024;
      ++found;
    }
    status.ignore(4096, '\n');
  }
  return m;
}

// What the worker maps once started; grants are counted from here.
std::uint64_t base_address_space = 0;
// The highest peak a worker may carry to its next document: what an idle worker may map, or its
// start-up's own peak when that was higher.
std::uint64_t idle_peak = 0;
// The peak as the current document began.
std::uint64_t peak_before_document = 0;

// Lets the address space grow to `bytes` beyond the worker's base. Only the soft limit moves: the
// hard one stays, so the next document may be granted more again.
void grant_address_space(std::uint64_t bytes) {
  if (!worker_memory_limit_enabled() || base_address_space == 0) return;
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0) return;
  as.rlim_cur = std::min<rlim_t>(base_address_space + bytes, as.rlim_max);
  ::setrlimit(RLIMIT_AS, &as);
}

// Whether the document came within a sixteenth of its grant: an allocation that failed in C code
// (a decompressor's buffer) leaves no other trace, and the reader may have gone on without it.
// The kernel's peak is the worker's whole life's: it tells of this document only when it rose
// during it (should_retire keeps every earlier peak below the least grant).
bool came_near_limit(std::uint64_t grant, std::uint64_t peak) {
  if (!worker_memory_limit_enabled() || peak <= peak_before_document || peak <= base_address_space) return false;
  return peak - base_address_space + grant / 16 >= grant;
}

// A worker that came near its limit, whose address space stays grown after a document (memory
// kept mapped, though freed), or whose peak rose past what an idle worker may map, ends after its
// reply rather than carry it to the next document: its next grant would not bound what it can
// touch again, nor would its peak tell what the next document took. The peak's two reasons
// (`peak_retires`) hold whatever the worker gives back afterwards.
bool peak_retires(std::uint64_t grant, const MemoryStatus& now) {
  return worker_memory_limit_enabled() && (came_near_limit(grant, now.peak) || now.peak > idle_peak);
}

bool should_retire(std::uint64_t grant, const MemoryStatus& now) {
  return peak_retires(grant, now) || (worker_memory_limit_enabled() && now.size > base_address_space + WORKER_IDLE_GROWTH);
}

// Set when an allocation failed during the current document: it needed more than its grant.
// Only the worker's one thread touches it.
bool out_of_memory = false;

void note_out_of_memory() {
  out_of_memory = true;
  throw std::bad_alloc();
}

// An allocation failure that could not be answered (it met a noexcept boundary) still says that
// the document needed more than its grant: a distinct exit code tells the program so.
[[noreturn]] void end_on_terminate() {
  if (out_of_memory) ::_exit(WORKER_EXIT_OVER_GRANT);
  std::abort();
}

void apply_limits() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Raising one's own score needs no privilege.
  // fs-gate: system /proc/self/oom_score_adj
  if (std::FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fprintf(f, "%d\n", WORKER_OOM_SCORE_ADJ);
    std::fclose(f);
  }
  std::set_new_handler(note_out_of_memory);
  std::set_terminate(end_on_terminate);
  const MemoryStatus started = memory_status();
  base_address_space = started.size;
  idle_peak = std::max(started.peak, base_address_space + WORKER_IDLE_GROWTH);
  grant_address_space(WORKER_IDLE_GROWTH);
}

// Memory the worker keeps mapped between documents: the few pages a small document freed are
// used again by the next one instead of going back and being faulted in anew (each costs a
// system call and a page fault per page), while what one large document took goes back before
// the next. Judged from the worker's own resident memory, which it reads anyway: counting the
// free heap (mallinfo2) walks every free chunk, a second or more after a large document.
constexpr std::uint64_t KEPT_GROWTH_BYTES = 4u << 20;

void give_back_large_growth(const MemoryStatus& before, const MemoryStatus& now) {
  if (now.own_resident > before.own_resident + KEPT_GROWTH_BYTES) ::malloc_trim(0);
}

// The document's CPU budget as a profiling timer: when it runs out SIGPROF ends the process,
// even when nobody is left to kill it. 0 stops the timer.
void arm_cpu_budget(std::uint32_t ms) {
  itimerval t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setitimer(ITIMER_PROF, &t, nullptr);
}

WorkerReply out_of_memory_reply() { return {ReplyKind::OutOfMemory, "out of memory"}; }

WorkerReply outcome_reply(const std::string& path) {
  try {
    ExtractResult result = extract_text(path);
    if (!result) return {ReplyKind::Error, result.error().text()};
    if (!*result) return {ReplyKind::NoText, {}};
    return {ReplyKind::Text, std::move(**result)};
  } catch (const std::bad_alloc&) {
    return out_of_memory_reply();
  } catch (const std::exception& e) {
    return {ReplyKind::Abort, e.what()};
  } catch (...) {
    return {ReplyKind::Abort, "unknown exception"};
  }
}

// The first `bytes` of the file as they are (fewer at its end); the text of a read error.
WorkerReply head_reply(const std::string& path, std::uint32_t bytes) {
  // fs-gate: child the extraction worker reads the head its caller bounds
  const int fd = files::open_regular_file(path);
  if (fd < 0) return {ReplyKind::Error, AppError::io_errno(-fd).text()};
  WorkerReply reply{ReplyKind::Text, {}};
  reply.payload.resize_and_overwrite(bytes, [fd](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, data + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // another error ends the reading with what was read
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  ::close(fd);
  return reply;
}

// The outcome, unless an allocation failed on the way: then the document asks for a larger grant,
// whatever came of it (a reader may have caught the failure and gone on without a font or a page,
// so its text may be short). One that came near its grant asks so too (came_near_limit, judged in
// the worker's loop once the document's memory is given back).
WorkerReply extract_reply(const std::string& path) {
  out_of_memory = false;
  WorkerReply reply = outcome_reply(path);
  if (out_of_memory) return out_of_memory_reply();
  return reply;
}

}  // namespace

bool worker_memory_limit_enabled() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

int run_extract_worker() {
  // The channel is this process's standard input and output. Whatever a library prints goes
  // to standard error instead of into a reply.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  apply_limits();
  std::setlocale(LC_ALL, "C.UTF-8");  // archive entry names are read as UTF-8
  while (auto request = read_request(STDIN_FILENO)) {
    // The worker's memory is read once before the document and once after it: before, its own
    // memory for the Received frame and the peak the document starts from; after, its peak and
    // what it still maps.
    const MemoryStatus before = memory_status();
    if (!write_received(out, before.own_resident)) return 1;
    peak_before_document = before.peak;
    const std::uint64_t grant = std::max<std::uint64_t>(request->grant_mib, 1) << 20;
    grant_address_space(grant);
    arm_cpu_budget(request->cpu_ms);
    WorkerReply reply =
        request->head_bytes ? head_reply(request->path, request->head_bytes) : extract_reply(request->path);
    arm_cpu_budget(0);
    const MemoryStatus reached = memory_status();
    if (!request->head_bytes && came_near_limit(grant, reached.peak)) reply = out_of_memory_reply();
    // A worker whose peak retires it gives nothing back: it ends after the reply. Another gives
    // back what the document grew it by, and then tells from what it still maps whether it goes
    // on (giving back maps nothing, so the peak stays the one the document reached).
    bool retire = peak_retires(grant, reached);
    if (!retire) {
      give_back_large_growth(before, reached);
      retire = should_retire(grant, memory_status());
    }
    // Retiring goes before the outcome, so that the program never sends this worker another
    // request. The text goes out as it is, after its frame's head, in one gathered write.
    const ReplyFrame outcome{reply.kind, reply.payload};
    if (!(retire ? write_replies(out, {{ReplyKind::Retiring, {}}, outcome}) : write_replies(out, {outcome}))) return 1;
    if (retire) return 0;
    reply = {};
    grant_address_space(WORKER_IDLE_GROWTH);
  }
  return 0;
}

std::optional<int> run_extract_worker_if_asked(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || EXTRACT_WORKER_SWITCH != argv[1]) return std::nullopt;
  return run_extract_worker();
}

}  // namespace sorvik::extract
