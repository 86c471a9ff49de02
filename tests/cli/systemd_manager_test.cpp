// The systemd service manager against a stand-in systemctl (a script that records its arguments
// and answers from files), with the unit folder in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/service_manager/service_manager.h"
#include "support/testing.h"

namespace sorvik::service_manager {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Steers the systemd-backed manager through files. The script written in SetUp appends each
// argument line to "calls", answers the load and active queries by printing files that the test
// must write first, and fails a start when "start-fails" exists. Tests then read the unit folder,
// the call log or the returned result. The script has to be written and made executable before the
// manager makes its first call.
class SystemdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell takes the first pattern that matches the whole argument line, and calls that match
    // none succeed without output. Only {0} is filled in by the formatter, so a literal brace
    // added to the script would have to be doubled.
    write_file(dir_ / "bin/systemctl",
               fmt::format("#!/bin/sh\n"
                           "echo \"$*\" >> '{0}/calls'\n"
                           "case \"$*\" in\n"
                           "  *LoadState*) cat '{0}/load' ;;\n"
                           "  *ActiveState*) cat '{0}/active' ;;\n"
                           "  *start*) if [ -f '{0}/start-fails' ]; then echo 'Job failed.' >&2; exit 1; fi ;;\n"
                           "esac\n",
                           dir_.path().string()));
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
    fs::create_directories(dir_ / "units");
    manager_ = make_systemd_manager(dir_ / "units", (dir_ / "bin/systemctl").string());
  }
  std::string calls() { return read_file(dir_ / "calls"); }

  TempDir dir_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(SystemdManagerTest, CreateWritesTheUnitAndEnablesIt) {
  const ServiceSpec spec{"Sorvik 드라이브 색인", "/opt/sorvik-service/sorvik-service", {"--service"}};
  ASSERT_TRUE(manager_->create(spec));
  const std::string unit = read_file(dir_ / "units/sorvik-service.service");
  EXPECT_NE(unit.find("Description=Sorvik 드라이브 색인\n"), std::string::npos) << unit;
  // Program and arguments are quoted one by one, so a path with a blank in it would remain a
  // single word for systemd.
  EXPECT_NE(unit.find("ExecStart=\"/opt/sorvik-service/sorvik-service\" \"--service\"\n"), std::string::npos);
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_NE(unit.find("LimitNOFILE=65536\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  ASSERT_TRUE(manager_->set_description(DESCRIPTION));
  // The description goes into a drop-in file. systemd reads drop-ins after the unit, so this
  // Description replaces the one written by create.
  EXPECT_EQ(read_file(dir_ / "units/sorvik-service.service.d/description.conf"),
            fmt::format("[Unit]\nDescription={}\n", DESCRIPTION));
  // systemd sees changed unit files only after a reload, so one reload comes before enable and
  // another follows the drop-in. The log is read before remove, whose calls are not checked.
  EXPECT_EQ(calls(),
            "--no-ask-password daemon-reload\n"
            "--no-ask-password enable sorvik-service.service\n"
            "--no-ask-password daemon-reload\n");

  ASSERT_TRUE(manager_->remove());
  EXPECT_FALSE(fs::exists(dir_ / "units/sorvik-service.service"));
  EXPECT_FALSE(fs::exists(dir_ / "units/sorvik-service.service.d"));
}

TEST_F(SystemdManagerTest, OpenAndStateFollowSystemctl) {
  write_file(dir_ / "load", "not-found\n");
  EXPECT_FALSE(manager_->open());
  write_file(dir_ / "load", "loaded\n");
  EXPECT_TRUE(manager_->open());

  // A failed unit counts as stopped, and a word outside the known ones gives 0 instead of an
  // error. The answers end with a line break, which must not spoil the comparison.
  const std::pair<const char*, int> states[] = {
      {"inactive", STOPPED}, {"failed", STOPPED},      {"activating", START_PENDING},
      {"active", RUNNING},   {"deactivating", STOP_PENDING}, {"maintenance", 0},
  };
  for (const auto& [text, state] : states) {
    write_file(dir_ / "active", std::string(text) + "\n");
    auto r = manager_->query_state();
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, state) << text;
  }
}

TEST_F(SystemdManagerTest, FailureCarriesSystemctlsText) {
  write_file(dir_ / "start-fails", "");
  auto r = manager_->start();
  ASSERT_FALSE(r);
  // The error text is what systemctl wrote to its error stream, without the closing line break.
  EXPECT_EQ(r.error().text(), "Job failed.");

  // A program that cannot be started must also come back as a failed result.
  auto missing = make_systemd_manager(dir_ / "units", (dir_ / "no-such-systemctl").string());
  EXPECT_FALSE(missing->stop());
}

}  // namespace
}  // namespace sorvik::service_manager
