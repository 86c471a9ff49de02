// The desktop's secret store through libsecret, against a real keyring (gnome-keyring in a
// private D-Bus session, started by tests/fixtures/services), and the two NAS token commands
// that keep the page's tokens there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/secrets/secrets.h"
#include "remote/tokens.h"

namespace sorvik {
namespace {

// Stores, finds, replaces and clears items by their attributes, first directly and then through
// the NAS token commands, which are checked to write to the same store. The keyring outlives each
// test, so the tests depend on what it holds when they start. Without the environment variable the
// fixture fails instead of skipping, so a keyring that did not start cannot pass unnoticed.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* up = std::getenv("SORVIK_TEST_KEYRING");
    ASSERT_TRUE(up != nullptr && std::string(up) == "1")
        << "run through tests/fixtures/services/with-services.sh: the keyring did not start";
  }
};

TEST_F(Keyring, StoreFindReplaceAndClear) {
  // Both items share the kind and differ in server and user, so a search by part of the attributes
  // can be told from one that takes every item of the kind.
  const secrets::Attributes nas = {{"kind", "smb-password"}, {"server", "nas"}, {"user", "kim"}};
  const secrets::Attributes other = {{"kind", "smb-password"}, {"server", "other"}, {"user", "lee"}};
  ASSERT_TRUE(secrets::store(nas, "test", "first"));
  ASSERT_TRUE(secrets::store(nas, "test", "second"));  // the same attributes: replaced
  ASSERT_TRUE(secrets::store(other, "test", "x"));

  auto found = secrets::find_item({{"kind", "smb-password"}, {"server", "nas"}});
  // The outer result reports an error, the inner one whether an item matched.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->secret, "second");
  // The user was not part of the search, so it must come from the stored item.
  EXPECT_NE(std::find((*found)->attributes.begin(), (*found)->attributes.end(),
                      std::pair<std::string, std::string>{"user", "kim"}),
            (*found)->attributes.end());

  auto removed = secrets::clear({{"kind", "smb-password"}, {"server", "nas"}});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(*secrets::lookup({{"kind", "smb-password"}, {"server", "nas"}}), std::nullopt);
  EXPECT_EQ(*secrets::lookup({{"kind", "smb-password"}, {"server", "other"}}), "x");
  // Clearing what is already gone succeeds and reports false.
  EXPECT_FALSE(*secrets::clear({{"kind", "smb-password"}, {"server", "nas"}}));
  // Removes the remaining item by its kind alone.
  ASSERT_TRUE(secrets::clear({{"kind", "smb-password"}}));
}

TEST_F(Keyring, NasTokensLiveOnlyInTheSecretStore) {
  EXPECT_EQ(*remote::nas_token_get("sorvik_nas_session_token"), std::nullopt);
  ASSERT_TRUE(remote::nas_token_set("sorvik_nas_session_token", "S-1"));
  ASSERT_TRUE(remote::nas_token_set("sorvik_remote_token", "A-1"));
  ASSERT_TRUE(remote::nas_token_set("sorvik_nas_session_token", "S-2"));
  EXPECT_EQ(*remote::nas_token_get("sorvik_nas_session_token"), "S-2");
  EXPECT_EQ(*remote::nas_token_get("sorvik_remote_token"), "A-1");
  // Reads the token around the command, which pins the attributes it is stored under.
  EXPECT_EQ(*secrets::lookup({{"kind", "nas-token"}, {"name", "sorvik_remote_token"}}), "A-1");

  // Setting no value deletes this token.
  ASSERT_TRUE(remote::nas_token_set("sorvik_nas_session_token", std::nullopt));
  EXPECT_EQ(*remote::nas_token_get("sorvik_nas_session_token"), std::nullopt);
  EXPECT_TRUE(remote::nas_token_set("sorvik_nas_session_token", std::nullopt));  // already gone: fine

  // The commands are no general secret store for the page.
  EXPECT_EQ(remote::nas_token_get("sorvik_theme").error().text(), "unknown token name: sorvik_theme");
  // Even the name of a kind the store does use is refused.
  EXPECT_FALSE(remote::nas_token_set("smb-password", "x"));
}

}  // namespace
}  // namespace sorvik
