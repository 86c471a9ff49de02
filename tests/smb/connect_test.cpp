// connect_smb: the "smb://" address handed to the desktop, the wait for the share's mount (one
// check a second, on a clock of the test's), the time-out and the texts of its failures.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/language.h"
#include "smb/connections.h"
#include "smb/shares.h"

namespace sorvik::smb {
namespace {

// Sleeps advance time at once; a hook may act at a given sleep.
class StepClock : public Clock {
 public:
  std::int64_t now_unix() const override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point steady_now() const override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override {
    now_ += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  std::chrono::steady_clock::time_point now_{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ui_language(1);
    set_clock_for_testing(&clock_);
    set_mount_reader_for_testing([this] { return mounts::parse_mountinfo(table_); });
    forget_connected_by_us();
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    set_mount_reader_for_testing(nullptr);
    forget_connected_by_us();
    exchange_ui_language(0);
  }
  ShareOpener opener() {
    return [this](const std::string& uri) -> Status {
      opened_.push_back(uri);
      return {};
    };
  }

  StepClock clock_;
  std::string table_ = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  std::vector<std::string> opened_;
};

TEST_F(Connect, WaitsForTheMountAndAnswersItsFolder) {
  clock_.on_sleep = [this](int n) {
    if (n == 3) table_ += "40 21 0:50 / /mnt/docs rw - cifs //nas/Docs rw\n";
  };
  auto folder = connect_share("smb://kim:pw@nas/docs/sub/dir", opener());
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, "/mnt/docs");
  EXPECT_EQ(opened_, (std::vector<std::string>{"smb://nas/docs"}));  // the share's root, no user part
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(connected_by_us(), (std::vector<std::string>{"//nas/Docs"}));

  // A share that was mounted before is answered, but not taken as ours.
  forget_connected_by_us();
  ASSERT_TRUE(connect_share("//nas/docs", opener()));
  EXPECT_TRUE(connected_by_us().empty());
}

TEST_F(Connect, TimeOutAndOpenerFailure) {
  auto late = connect_share("smb://nas/docs", opener());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "Timed out waiting for mount (60s). Check whether sign-in was cancelled or the path is wrong: //nas/docs");
  EXPECT_EQ(clock_.sleeps, 61);

  auto refused = connect_share("smb://nas/docs", [](const std::string&) -> Status {
    return fail(AppError::msg("no handler for smb"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to open the file manager: no handler for smb");
  EXPECT_EQ(connect_share("http://nas/docs", opener()).error().text(), "Invalid format. Example: smb://192.168.0.10/share");
}

}  // namespace
}  // namespace sorvik::smb
