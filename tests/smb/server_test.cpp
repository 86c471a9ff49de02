// SMB sign-in, browsing, the remembered password and the reset against a real Samba server on
// 127.0.0.1:4450 with a test user and three shares (one the user may list, one it may not, one
// hidden), and the desktop's keyring; both are started by tests/fixtures/services.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/language.h"
#include "platform/secrets/secrets.h"
#include "smb/reset.h"
#include "smb/shares.h"
#include "smb/sign_in.h"

namespace sorvik::smb {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class SambaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("SORVIK_TEST_SMB_SKIP").empty()) GTEST_SKIP() << "no Samba server: " << env("SORVIK_TEST_SMB_SKIP");
    if (host_.empty()) GTEST_SKIP() << "no Samba server: run through tests/fixtures/services/with-services.sh --smbd";
    ASSERT_EQ(env("SORVIK_TEST_KEYRING"), "1") << "the keyring did not start";
    exchange_ui_language(1);
    sign_ins().clear();
  }
  void TearDown() override {
    sign_ins().clear();
    (void)secrets::clear(password_attributes(host_));
    exchange_ui_language(0);
  }

  std::string host_ = env("SORVIK_TEST_SMB_HOST");
  std::string user_ = env("SORVIK_TEST_SMB_USER");
  std::string pass_ = env("SORVIK_TEST_SMB_PASS");
};

TEST_F(SambaServer, SignInChecksThePassword) {
  auto wrong = smb_authenticate(host_, user_, "not-the-password", false, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Login failed: Check your username/password (error 13)");
  EXPECT_FALSE(sign_ins().find(host_));

  // Typed as an address with a share and surrounding blanks; the user is trimmed, the
  // password is not.
  ASSERT_TRUE(smb_authenticate("  smb://" + host_ + "/public ", " " + user_ + " ", pass_, false, false));
  ASSERT_TRUE(sign_ins().find(host_));
  EXPECT_EQ(sign_ins().find(host_)->user, user_);

  EXPECT_EQ(smb_authenticate("  ", user_, pass_, false, false).error().text(), "Missing host");
  EXPECT_EQ(smb_authenticate(host_, " ", pass_, false, false).error().text(), "Enter a username.");

  // The same machine by another name replaces the sign-in; force drops every one first.
  const std::string by_name = "localhost:4450";
  ASSERT_TRUE(smb_authenticate(by_name, user_, pass_, false, false));
  EXPECT_FALSE(sign_ins().find(host_));
  EXPECT_TRUE(sign_ins().find(by_name));
}

TEST_F(SambaServer, BrowsingListsFileSharesWithTheirAccess) {
  auto anonymous = browse_smb(host_);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().text().find("If sign-in is required"), std::string::npos) << anonymous.error().text();

  ASSERT_TRUE(smb_authenticate(host_, user_, pass_, false, false));
  auto shares = browse_smb("smb://" + host_ + "/public");
  ASSERT_TRUE(shares) << shares.error().text();
  ASSERT_EQ(shares->size(), 2u);  // IPC$ and the hidden share are not offered
  std::map<std::string, bool> access;
  for (const auto& s : *shares) access[s.path] = s.accessible;
  EXPECT_TRUE(access.at("//" + host_ + "/public"));
  EXPECT_FALSE(access.at("//" + host_ + "/private"));

  EXPECT_EQ(browse_smb("/nas").error().text(), "Missing host");
  EXPECT_EQ(browse_smb("\\\\nas").error().text(), "Invalid host: \\\\nas");  // "\\" separates nothing here
}

TEST_F(SambaServer, RememberedPasswordIsInTheKeyringUntilTheReset) {
  ASSERT_TRUE(smb_authenticate(host_, user_, pass_, true, false));
  auto item = secrets::find_item(password_attributes(host_));
  ASSERT_TRUE(item && *item) << (item ? "not stored" : item.error().text());
  EXPECT_EQ((*item)->secret, pass_);
  const auto& attrs = (*item)->attributes;
  EXPECT_NE(std::find(attrs.begin(), attrs.end(), std::pair<std::string, std::string>{"user", user_}), attrs.end());

  // A later run browses with the remembered password.
  sign_ins().clear();
  ASSERT_TRUE(browse_smb(host_));

  reset_connections(std::nullopt);
  auto gone = secrets::find_item(password_attributes(host_));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(sign_ins().hosts().empty());
  EXPECT_FALSE(browse_smb(host_));
}

}  // namespace
}  // namespace sorvik::smb
