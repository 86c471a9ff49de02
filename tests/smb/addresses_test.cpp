// The texts of the SMB commands: typed hosts and share addresses, nmblookup's node status, the
// desktop's share folders and kernel share mounts in the mount table, and the sign-in texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/language.h"
#include "smb/addresses.h"
#include "smb/connections.h"
#include "smb/sign_in.h"
#include "support/testing.h"

namespace sorvik::smb {
namespace {

TEST(SmbAddresses, TypedHosts) {
  EXPECT_EQ(clean_auth_host("  //nas/docs  "), "nas");
  EXPECT_EQ(clean_auth_host("smb://127.0.0.1:4450/docs"), "127.0.0.1:4450");
  EXPECT_EQ(clean_auth_host(" \t "), "");
  EXPECT_EQ(clean_browse_host("smb://smb://kim:pw@nas/docs"), "nas");
  EXPECT_EQ(clean_browse_host("kim@nas"), "kim@nas");  // a user without a password stays
  // A single slash is not a prefix to strip, so cutting the path at it leaves an empty host.
  EXPECT_EQ(clean_browse_host("/nas"), "");
  for (const char* good : {"nas", "nas.local", "10.0.0.5:4450", "[::1]", "[fe80::1]:445", "my_nas-2"}) {
    EXPECT_TRUE(is_valid_host(good)) << good;
  }
  // Ports must lie in 1 to 65535, brackets must hold an IPv6 address, and empty labels fail, which
  // covers "..", ".nas" and "nas.".
  for (const char* bad : {"", "-oProxy", "nas/x", "a b", "nas:0", "nas:99999", "kim@nas", "nas?x", "[::1", "[]", ".",
                          "..", ".:445", "..:445", "nas..local", ".nas", "nas.", "[::1::2]", "[nas]"}) {
    EXPECT_FALSE(is_valid_host(bad)) << bad;
  }
  // DNS limits (NetBIOS names, at most 15 characters, fit within them): 253 in all, 63 a label.
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192, plus 61 gives 253. The last label has room for
  // one more character, so adding "b" below breaks only the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(is_valid_host(name253));
  // The port does not count towards the 253.
  EXPECT_TRUE(is_valid_host(name253 + ":4450"));
  EXPECT_FALSE(is_valid_host(name253 + "b"));
  EXPECT_TRUE(is_valid_host(label63));
  EXPECT_FALSE(is_valid_host(label63 + "a"));
  EXPECT_FALSE(is_valid_host(std::string(2'000'000, 'a')));
  // The brackets only keep the address's colons apart from the port's, so the name comes back
  // without them.
  EXPECT_EQ(split_host_port("[::1]:445").name, "::1");
  EXPECT_EQ(split_host_port("nas:4450").port, 4450);
  // An unescaped "#" would start a URL fragment and cut the share name short; the port's colon
  // stays as it is.
  EXPECT_EQ(smb_url("nas:4450", "My Docs#1"), "smb://nas:4450/My%20Docs%231");
  EXPECT_EQ(address_url("//nas/My Docs/a/회의 #1.pdf"), "smb://nas/My%20Docs/a/%ED%9A%8C%EC%9D%98%20%231.pdf");
  EXPECT_EQ(address_url("//nas/share"), "smb://nas/share");
  // A path without the leading "//" names no server, so there is no URL to build.
  EXPECT_EQ(address_url("/local/path"), "");
}

TEST(SmbAddresses, ShareUrlsOfConnect) {
  // The language is shared by the whole process, so each test that changes it ends by setting 0
  // again.
  exchange_ui_language(1);
  struct Case {
    std::string url, host, share, error;
  };
  const std::vector<Case> cases = {
      {"smb://nas/docs/a/b", "nas", "docs", ""},
      {"smb://kim@nas/docs", "nas", "docs", ""},
      {"smb://kim:pw@x@nas:4450/docs", "nas:4450", "docs", ""},
      {"//kim:pw@nas/docs", "nas", "docs", ""},
      {"  //nas/docs/  ", "nas", "docs", ""},
      {"//kim@nas/docs", "", "", "Invalid format. Example: smb://192.168.0.10/share"},
      {"SMB://nas/docs", "", "", "Invalid format. Example: smb://192.168.0.10/share"},
      {"\\\\nas\\docs", "", "", "Invalid format. Example: smb://192.168.0.10/share"},
      {"   ", "", "", "Empty URL"},
      {"smb:///docs", "", "", "Missing host"},
      {"smb://nas", "", "", "Missing share name"},
      {"smb://nas/", "", "", "Missing share name"},
  };
  for (const auto& c : cases) {
    auto t = parse_share_url(c.url);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(t) << c.url << ": " << t.error().text();
      EXPECT_EQ(t->host, c.host) << c.url;
      EXPECT_EQ(t->share, c.share) << c.url;
    } else {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error().text(), c.error) << c.url;
    }
  }
  exchange_ui_language(0);
  EXPECT_EQ(parse_share_url("smb://nas").error().text(), "공유 이름 누락");
}

TEST(SmbAddresses, NodeStatusNames) {
  const std::string out =
      "Looking up status of 192.168.0.10\n"
      "\tNAS             <00> -         B <ACTIVE> \n"
      "\tnas             <20> -         B <ACTIVE> \n"
      "\tWORKGROUP       <00> - <GROUP> B <ACTIVE> \n"
      "\tOTHER           <03> -         B <CONFLICT> \n"
      "\n\tMAC Address = 00-00-00-00-00-00\n";
  // The group name and the conflicting entry are left out; "nas" repeats "NAS" in another case,
  // and the first spelling is kept.
  EXPECT_EQ(parse_node_status(out), (std::vector<std::string>{"NAS"}));
  EXPECT_TRUE(parse_node_status("No reply from 192.168.0.10\n").empty());
}

TEST(SmbAddresses, SignInTexts) {
  // The library's errno as the Windows network error code the messages and the page know.
  const std::vector<std::pair<int, int>> codes = {
      {EACCES, 1326}, {EPERM, 5},   {ECONNREFUSED, 53}, {EHOSTUNREACH, 53}, {ETIMEDOUT, 53},
      {ENOENT, 53},   {EINVAL, 53}, {ECONNRESET, 64},   {ENOMEM, 8},        {EIO, 59},
  };
  for (const auto& [err, code] : codes) EXPECT_EQ(smb_error_code_of_errno(err), code) << err;

  exchange_ui_language(1);
  EXPECT_EQ(smb_error_text(1326), "Login failed: Check your username/password (error 1326)");
  // Shares its advice with 1326, so only the number tells the two apart.
  EXPECT_EQ(smb_error_text(86), "Login failed: Check your username/password (error 86)");
  EXPECT_EQ(smb_error_text(1909), "Login failed: Account locked. Contact your NAS administrator (error 1909)");
  exchange_ui_language(2);  // the Japanese row inside the English frame
  EXPECT_EQ(smb_error_text(53),
            "Login failed: NAS が見つかりません。アドレスとネットワーク接続を確認してください (error 53)");
  exchange_ui_language(0);
  EXPECT_EQ(smb_error_text(59), "로그인 실패: 시스템 오류 (오류 59)");
}

TEST(SmbConnections, KernelAndDesktopMounts) {
  // The desktop's shares are read as folders inside the gvfs mount, so these must exist on disk;
  // the sftp one must be ignored.
  sorvik::testing::TempDir gvfs;
  std::filesystem::create_directory(gvfs / "smb-share:port=4450,server=10.0.0.5,share=team%20docs,user=kim");
  std::filesystem::create_directory(gvfs / "smb-share:server=nas,share=Photos");
  std::filesystem::create_directory(gvfs / "sftp:host=nas");
  // In mountinfo a space within a path is written as octal \040. The ext4 and nfs4 rows must not
  // be listed.
  const std::string table =
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 0:40 / /mnt/nas rw - cifs //nas/archive rw,vers=3.0\n"
      "31 21 0:41 / /mnt/n\\040two rw - smb3 //NAS2/b rw\n"
      "32 21 0:42 / /mnt/nfs rw - nfs4 nas:/export rw\n"
      "33 21 0:43 / " +
      gvfs.path().string() + " rw - fuse.gvfsd-fuse gvfsd-fuse rw\n";
  const auto list = connections_of(mounts::parse_mountinfo(table));
  // Two kernel mounts and two gvfs folders, expected in byte order of their names, capitals first:
  // Photos, archive, b, team docs.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (NetConnection{(gvfs / "smb-share:server=nas,share=Photos").string(), "Photos", "//nas/Photos"}));
  EXPECT_EQ(list[1], (NetConnection{"/mnt/nas", "archive", "//nas/archive"}));
  EXPECT_EQ(list[2], (NetConnection{"/mnt/n two", "b", "//NAS2/b"}));
  // Port and share come from the folder's name, with %20 decoded.
  EXPECT_EQ(list[3].address, "//10.0.0.5:4450/team docs");
  // Host and share match regardless of case, but as a pair: "b" exists only on NAS2, so asking
  // "nas" for it finds nothing.
  EXPECT_EQ(find_connection(list, "nas2", "B")->path, "/mnt/n two");
  EXPECT_FALSE(find_connection(list, "nas", "b"));
  EXPECT_EQ(net_connection_json(list[1]).dump(), R"({"path":"/mnt/nas","name":"archive","address":"//nas/archive"})");

  // A remote hit's address is opened through the folder its share is mounted on.
  EXPECT_EQ(local_path_of_address(list, "//NAS/archive/2024/a.pdf"), "/mnt/nas/2024/a.pdf");
  EXPECT_EQ(local_path_of_address(list, "//nas/archive"), "/mnt/nas");
  // Joined to the mount folder, this would resolve to /etc, outside the share.
  EXPECT_EQ(local_path_of_address(list, "//nas/archive/../../etc"), std::nullopt);
  EXPECT_EQ(local_path_of_address(list, "//nas/elsewhere/a"), std::nullopt);
}

}  // namespace
}  // namespace sorvik::smb
