// Shared helpers of the database tests: a clock the test drives, a fresh database in a
// temporary folder, raw connections for looking at a file from outside the Db.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "support/testing.h"

namespace sorvik::db::test {

// Sleeps advance time at once; each steady reading can also advance by a fixed step, so a
// measured duration is exactly that step.
class FakeClock final : public Clock {
 public:
  std::int64_t unix_now = 1'700'000'000;
  std::chrono::steady_clock::time_point steady{};
  std::chrono::milliseconds steady_step{0};
  std::chrono::milliseconds slept{0};

  std::int64_t now_unix() const override { return unix_now; }
  std::chrono::steady_clock::time_point steady_now() const override {
    auto* self = const_cast<FakeClock*>(this);
    self->steady += steady_step;
    return steady;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    slept += d;
    steady += d;
    unix_now += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

// Installs a FakeClock for the life of the guard.
class ClockGuard {
 public:
  ClockGuard() { set_clock_for_testing(&clock_); }
  ~ClockGuard() { set_clock_for_testing(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

inline std::shared_ptr<Db> open_ok(const std::filesystem::path& path) {
  auto db = Db::open(path);
  if (!db) ADD_FAILURE() << "open failed: " << db.error().text();
  return db ? *db : nullptr;
}

inline Connection raw(const std::filesystem::path& path) {
  auto c = Connection::open(path);
  if (!c) ADD_FAILURE() << c.error().text();
  return std::move(*c);
}

inline std::int64_t q_int(Connection& c, const std::string& sql) {
  auto v = c.query_int(sql);
  if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
  return v.value_or(-1);
}

inline std::string q_text(Connection& c, const std::string& sql) {
  auto v = c.query_text(sql);
  if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
  return v && *v ? **v : std::string("<null>");
}

inline void exec_ok(Connection& c, const std::string& sql) {
  auto st = c.exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().text();
}

}  // namespace sorvik::db::test
