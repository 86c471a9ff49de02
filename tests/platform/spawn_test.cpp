// Other programs run without a shell: arguments arrive verbatim, both outputs and the exit code
// are captured, a program that outlives its limit is ended with what it started (or left
// running when asked), a missing program is an error.
#include <gtest/gtest.h>

#include "platform/spawn/spawn.h"

namespace sorvik::spawn {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, ArgumentsOutputsAndExitCode) {
  auto r = run_tool("printf", {"%s|", "$(id)", "a b; rm -rf /", "--", "-n"}, 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "$(id)|a b; rm -rf /|--|-n|");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);

  auto both = run_tool("sh", {"-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
  EXPECT_EQ(both->exit_code, 3);

  auto quiet = run_program("sh", {"-c", "echo lost; exit 4"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->exit_code, 4);
  EXPECT_EQ(quiet->out, "");
}

TEST(Spawn, LimitEndsTheProgramAndWhatItStarted) {
  // The child keeps the output open: the limit must not wait for it.
  auto r = run_tool("sh", {"-c", "sleep 30 & sleep 30"}, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->signal, SIGKILL);

  auto slow = run_program("sleep", {"30"}, Options{.timeout = 200ms});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->exit_code);

  auto left = run_program("sleep", {"1"}, Options{.timeout = 50ms, .at_timeout = AtTimeout::LeaveRunning});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->timed_out);
  EXPECT_EQ(left->signal, 0);

  EXPECT_FALSE(run_tool("sorvik-no-such-tool", {}, 1s));
  EXPECT_FALSE(run_program("no-such-program-sorvik", {}));
}

}  // namespace
}  // namespace sorvik::spawn
