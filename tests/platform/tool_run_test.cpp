// External tools run without a shell: arguments arrive verbatim, both outputs and the exit code
// are captured, a tool that outlives its limit is ended, a missing tool is an error.
#include <gtest/gtest.h>

#include "platform/tool_run/tool_run.h"

namespace sorvik::tool_run {
namespace {

using namespace std::chrono_literals;

TEST(ToolRun, ArgumentsOutputsAndExitCode) {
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
}

TEST(ToolRun, LimitEndsTheToolAndWhatItStarted) {
  // The child keeps the output open: the limit must not wait for it.
  auto r = run_tool("sh", {"-c", "sleep 30 & sleep 30"}, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(run_tool("sorvik-no-such-tool", {}, 1s));
}

}  // namespace
}  // namespace sorvik::tool_run
