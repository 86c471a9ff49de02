// How the service spends the descriptors it may have open (RLIMIT_NOFILE): a share for its own
// work (the listening socket, the volumes' event groups and their reads, the one scan at a time),
// a share for connections (each holds its socket and, for an event stream, a wake-up
// descriptor), and a share for judging events, given out in rounds of ROUND_DESCRIPTORS. A user
// judges one round at a time, however many event streams the user holds, so one user's streams
// can take no more than one round's descriptors, and every other user finds a round within the
// share. The share is fixed when the server starts, from the limit then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>

namespace sorvik::service {

// Descriptors one round of judging may hold: the folders of the events it judges and those
// above them (service/event_folders.h).
inline constexpr std::size_t ROUND_DESCRIPTORS = 128;

struct DescriptorPlan {
  std::size_t connections = 0;     // connections of users other than root, all together
  std::size_t judging_rounds = 0;  // rounds at once, all users together (at least one)
};

// The plan for a process that may have `limit` descriptors open.
DescriptorPlan plan_descriptors(std::size_t limit);

// The process's limit now (its soft RLIMIT_NOFILE).
std::size_t descriptor_limit();

// Raises the soft limit to the hard one (a service started outside its unit may have a low soft
// limit); the limit in force afterwards.
std::size_t raise_descriptor_limit();

// The rounds of judging: each user one at a time, at most `rounds` at once.
class JudgingRounds {
 public:
  explicit JudgingRounds(std::size_t rounds) : rounds_(rounds == 0 ? 1 : rounds) {}
  JudgingRounds(const JudgingRounds&) = delete;
  JudgingRounds& operator=(const JudgingRounds&) = delete;

  // A round held; leaving the scope gives it back.
  class Round {
   public:
    Round(JudgingRounds& owner, uid_t uid) : owner_(&owner), uid_(uid) {}
    Round(Round&& other) noexcept : owner_(other.owner_), uid_(other.uid_) { other.owner_ = nullptr; }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;
    Round& operator=(Round&&) = delete;
    ~Round() {
      if (owner_ != nullptr) owner_->leave(uid_);
    }

   private:
    JudgingRounds* owner_;
    uid_t uid_;
  };

  // Waits up to `wait` for a round of the user's; none when it did not come.
  std::optional<Round> enter(uid_t uid, std::chrono::milliseconds wait);

 private:
  void leave(uid_t uid);

  const std::size_t rounds_;
  std::mutex mu_;  // guards judging_
  std::condition_variable cv_;
  std::set<uid_t> judging_;  // users with a round now
};

}  // namespace sorvik::service
