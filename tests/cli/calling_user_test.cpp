// The user an elevated run acts for: PKEXEC_UID and SUDO_UID as pkexec and sudo set them, read
// as strict user ids (digits only, in range); anything else is passed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/privileges/privileges.h"

namespace sorvik::privileges {
namespace {

TEST(UserIds, OnlyPlainDigitsInRangeAreUserIds) {
  struct Case {
    std::string text;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"1002", 1002},
      {"0", 0},
      {"01002", 1002},
      {"4294967294", 4294967294u},
      {" 1002", std::nullopt},
      {"1002 ", std::nullopt},
      {"\t1002", std::nullopt},
      {"1002\n", std::nullopt},
      {"+1002", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"4294967295", std::nullopt},  // (uid_t)-1: no user
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x3ea", std::nullopt},
      {"1e3", std::nullopt},
      {"10 02", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_id(c.text), c.uid) << "'" << c.text << "'";
}

// As root (the tests' user) the variables decide; one that is not a strict id is passed over
// for the next, and without any the real user is the answer.
TEST(UserIds, TheCallingUserComesFromAStrictVariable) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables count only for an elevated run";
  struct Case {
    const char* pkexec;  // nullptr: unset
    const char* sudo;
    uid_t expected;
  };
  const Case cases[] = {
      {"1002", nullptr, 1002}, {" 1002", nullptr, ::getuid()}, {" 1002", "1003", 1003},
      {"1002", "1003", 1002},  {"+1002", " 1003", ::getuid()}, {nullptr, "1003x", ::getuid()},
  };
  for (const auto& c : cases) {
    c.pkexec ? ::setenv("PKEXEC_UID", c.pkexec, 1) : ::unsetenv("PKEXEC_UID");
    c.sudo ? ::setenv("SUDO_UID", c.sudo, 1) : ::unsetenv("SUDO_UID");
    EXPECT_EQ(calling_user(), c.expected) << (c.pkexec ? c.pkexec : "-") << " / " << (c.sudo ? c.sudo : "-");
  }
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace sorvik::privileges
