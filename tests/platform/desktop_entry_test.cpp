// Start at login and the URL-scheme handler as real desktop-entry files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/autostart/desktop_entry.h"
#include "support/testing.h"

namespace sorvik::autostart {
namespace {

using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// The R"(...)" texts are the exact characters of the entry's Exec value, outer quotes included.
TEST(DesktopEntry, ExecLineKeepsOddPathsOneArgument) {
  EXPECT_EQ(*exec_line("/opt/sorvik/sorvik", {"--hidden"}), R"("/opt/sorvik/sorvik" "--hidden")");
  // The %u stays unquoted and its percent sign single, unlike the one in the path below: it is a
  // field code, which the launcher replaces with the URL.
  EXPECT_EQ(*exec_line("/home/u/My Apps/sorvik", {"%u"}), R"("/home/u/My Apps/sorvik" %u)");
  // '$', '"' and '\' are escaped for the Exec rules and then for the string value; '%' doubled.
  EXPECT_EQ(*exec_line("/a$b\"c\\d%e", {}), R"("/a\\$b\\"c\\\\d%%e")");
  // A line break would end the Exec value early, so such a path gives no line at all.
  EXPECT_FALSE(exec_line("/a\nb", {}));
}

TEST(Autostart, EnableDisableAndSwitchedOffEntries) {
  TempDir dir;
  Autostart a(dir / "autostart" / "sorvik.desktop", "/opt/sorvik/sorvik", {"--hidden"});
  EXPECT_EQ(a.is_enabled(), false);
  // The autostart folder does not exist yet, so enabling has to create it as well.
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  const std::string text = read_file(a.entry_path());
  EXPECT_NE(text.find("Exec=\"/opt/sorvik/sorvik\" \"--hidden\"\n"), std::string::npos) << text;
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());  // already off

  // The file is there again, but Hidden=true counts as if it were deleted, so its presence alone
  // must not read as enabled.
  write_file(a.entry_path(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(a.is_enabled(), false);

  // A plain file stands where the entry's folder would go, so enable() cannot write and has to
  // report it.
  write_file(dir / "blocked", "");
  Autostart blocked(dir / "blocked" / "sorvik.desktop", "/opt/sorvik/sorvik", {"--hidden"});
  EXPECT_FALSE(blocked.enable());
}

TEST(UrlScheme, RegistersTheHandlerOnceAndRewritesOnlyOnChange) {
  TempDir dir;
  ASSERT_TRUE(register_url_scheme(dir.path(), "/opt/sorvik/sorvik"));
  const auto path = dir / std::string(kSchemeEntryName);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/sorvik;\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/sorvik/sorvik\" %u\n"), std::string::npos);
  // A file replaced through a rename gets another inode, so equal numbers show that the second,
  // identical registration left the entry in place.
  struct stat first {};
  ::stat(path.c_str(), &first);
  ASSERT_TRUE(register_url_scheme(dir.path(), "/opt/sorvik/sorvik"));
  struct stat second {};
  ::stat(path.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);
  ASSERT_TRUE(register_url_scheme(dir.path(), "/usr/local/bin/sorvik"));
  EXPECT_NE(read_file(path).find("/usr/local/bin/sorvik"), std::string::npos);
}

}  // namespace
}  // namespace sorvik::autostart
