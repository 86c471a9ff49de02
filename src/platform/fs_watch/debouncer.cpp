// Coalescing file notifications into debounced batches.
#include "platform/fs_watch/debouncer.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <iterator>

namespace sorvik::fs_watch {

namespace {

// A pending event's place: its path, and the folder handle when there is one.
std::string key_of(std::string_view path, std::string_view folder_handle) {
  std::string key(path);
  // A path cannot contain a NUL byte, so the first NUL marks where the handle starts and no path
  // with a handle can share a key with another path. Without a handle the key is the bare path.
  if (!folder_handle.empty()) key.append(1, '\0').append(folder_handle);
  return key;
}

}  // namespace

void Debouncer::note(EventKind kind, const std::string& path, Steady::time_point now, std::string_view folder_handle) {
  // The size read here is the slot the push_back below fills, so it has to be taken before the
  // push.
  auto [it, fresh] = pending_index_.try_emplace(key_of(path, folder_handle), pending_.size());
  if (fresh) {
    pending_.push_back(Event{kind, {path}, now, std::string(folder_handle)});
    return;
  }
  // Only the kind changes. The time stays that of the first notification, so a path that keeps
  // changing still comes due, and the list stays sorted by time.
  pending_[it->second].kind = kind;
}

std::vector<WatchBatch> Debouncer::tick(Steady::time_point now) {
  std::vector<WatchBatch> out;
  // Pending events are in order of first arrival, so the due ones are a prefix.
  std::size_t due = 0;
  while (due < pending_.size() && now - pending_[due].time >= debounce_) ++due;
  if (due > 0) {
    WatchBatch batch;
    batch.events.assign(std::make_move_iterator(pending_.begin()),
                        std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(due)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(due));
    // Erasing the prefix moved the remaining events down, so the old slots are wrong: with two of
    // three handed over, slot 2 is now slot 0. A stale index would make note() change another
    // event or reach past the end.
    pending_index_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      pending_index_.emplace(key_of(pending_[i].paths.front(), pending_[i].folder_handle), i);
    }
    out.push_back(std::move(batch));
  }
  if (!errors_.empty()) {
    WatchBatch failed;
    failed.errors = std::move(errors_);
    errors_.clear();
    out.push_back(std::move(failed));
  }
  return out;
}

void run_source_loop(int event_fd, int stop_fd, std::chrono::microseconds tick, Debouncer& debouncer,
                     const std::function<void()>& read_events, const std::function<void(WatchBatch)>& deliver) {
  using Steady = Debouncer::Steady;
  const auto anchor = Steady::now();
  const auto tick_len = std::chrono::duration_cast<Steady::duration>(tick);
  pollfd fds[2] = {{event_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const auto now = Steady::now();
    // The first grid point strictly after now: with a 62.5 ms tick and 100 ms gone, 100 / 62.5
    // gives 1, so the next is at 125 ms. The tick must be above zero, as it divides here.
    const auto next = anchor + ((now - anchor) / tick_len + 1) * tick_len;
    const bool waiting = debouncer.waiting();
    timespec ts{};
    if (waiting) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    const int r = ::ppoll(fds, 2, waiting ? &ts : nullptr, nullptr);
    if (r < 0 && errno != EINTR) return;
    // Stop is looked at before the events, so a steady stream of them cannot delay the end.
    if (r > 0 && (fds[1].revents & POLLIN)) return;
    if (r > 0 && (fds[0].revents & POLLIN)) read_events();
    // When nothing waited before the poll, `next` may be long past; going round again gives what
    // was just read a fresh grid point.
    if (!waiting || Steady::now() < next) continue;
    for (auto& batch : debouncer.tick(Steady::now())) deliver(std::move(batch));
  }
}

}  // namespace sorvik::fs_watch
