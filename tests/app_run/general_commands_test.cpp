// The small general commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/general_commands.h"
#include "fakes.h"
#include "platform/privileges/privileges.h"
#include "support/testing.h"

namespace sorvik {
namespace {

using sorvik::testing::TempDir;

// The file starts with other content and the command runs twice, so the check covers both emptying
// an existing file and repeating the call.
TEST(GeneralCommands, ShowOnNextStartLeavesOneEmptyMarker) {
  TempDir data;
  sorvik::testing::TestApp app(data.path());
  sorvik::testing::write_file(data / "show-next-start", "old content");
  show_on_next_start(app.ctx);
  show_on_next_start(app.ctx);
  EXPECT_EQ(sorvik::testing::read_file(data / "show-next-start"), "");

  sorvik::testing::TestApp nowhere(data.path() / "missing" / "folder");
  show_on_next_start(nowhere.ctx);  // no folder: silently nothing
  EXPECT_FALSE(std::filesystem::exists(data.path() / "missing"));
}

TEST(GeneralCommands, IsElevatedAsksThePrivilegesTest) {
  privileges::set_elevated_for_testing(false);
  EXPECT_FALSE(is_elevated_command());
  privileges::set_elevated_for_testing(true);
  EXPECT_TRUE(is_elevated_command());
  // The forced answer would outlast this test, so it is cleared at the end. The checks above are
  // EXPECTs, which do not return early, so this line runs even when one fails.
  privileges::set_elevated_for_testing(std::nullopt);
}

}  // namespace
}  // namespace sorvik
