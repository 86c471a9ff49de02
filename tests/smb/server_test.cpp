// SMB sign-in, browsing, the remembered password and the reset against a real Samba server on
// 127.0.0.1:4450 with a test user and three shares (one the user may list, one it may not, one
// hidden), and the desktop's keyring; both are started by tests/fixtures/services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/dispatcher.h"
#include "core/context.h"
#include "core/language.h"
#include "core/runtime.h"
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

  // The page's smb_authenticate through the command dispatcher: null, or the error's text.
  std::optional<std::string> sign_in(const std::string& host, const std::string& user, const std::string& pass) {
    AppContext ctx;
    ctx.shell = std::make_shared<NullShell>();
    ctx.runtime = runtime_;
    std::promise<std::pair<bool, nlohmann::ordered_json>> done;
    auto reply = done.get_future();
    const nlohmann::json args = {{"host", host}, {"user", user}, {"pass", pass}, {"remember", false}, {"force", false}};
    CommandRequest req{"smb_authenticate", args, [&done](bool ok, nlohmann::ordered_json v) {
                         done.set_value({ok, std::move(v)});
                       }};
    EXPECT_TRUE(command_dispatcher(ctx, std::move(req)));
    auto [ok, value] = reply.get();
    if (ok) {
      EXPECT_EQ(value, nullptr);
      return std::nullopt;
    }
    return value.get<std::string>();
  }

  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
  std::string host_ = env("SORVIK_TEST_SMB_HOST");
  std::string user_ = env("SORVIK_TEST_SMB_USER");
  std::string pass_ = env("SORVIK_TEST_SMB_PASS");
};

TEST_F(SambaServer, SignInChecksThePassword) {
  // The texts the page reads, with the Windows codes its matcher knows (1326: sign in again).
  EXPECT_EQ(sign_in(host_, user_, "not-the-password"), "Login failed: Check your username/password (error 1326)");
  EXPECT_FALSE(sign_ins().find(host_));
  EXPECT_EQ(sign_in("127.0.0.1:1", user_, pass_),
            "Login failed: NAS not found. Check the address and network connection (error 53)");
  exchange_ui_language(0);
  EXPECT_EQ(sign_in(host_, user_, "not-the-password"), "로그인 실패: 아이디/비밀번호를 확인하세요 (오류 1326)");
  exchange_ui_language(1);
  EXPECT_EQ(sign_in("..", user_, pass_), "Invalid host: ..");
  EXPECT_EQ(sign_in(std::string(254, 'a'), user_, pass_), "Invalid host: " + std::string(254, 'a'));
  EXPECT_EQ(sign_in(host_, user_, pass_), std::nullopt);
  sign_ins().clear();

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
