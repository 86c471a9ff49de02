// A share picked from a server's share list, added the way the page adds it: signed in, listed
// with "browse_smb" from the real Samba server, connected with "connect_smb" (which opens its
// "smb://" address and waits for the mount), then registered with "add_folder" by the folder it
// is mounted on and indexed as a network folder. The desktop's mounting is stood in for as gvfs
// does it: a folder "smb-share:port=...,server=...,share=..." appears inside the gvfs FUSE mount
// (here filled with the share's files, fetched from the Samba server by smbclient), and the
// gvfs mount is in the mount table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "indexer/command_fixture.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "platform/spawn/spawn.h"
#include "smb/addresses.h"
#include "smb/connections.h"
#include "smb/shares.h"
#include "smb/sign_in.h"

namespace sorvik::smb {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class AddListedShare : public indexer::test::CommandTest {
 protected:
  void SetUp() override {
    if (!from_env("SORVIK_TEST_SMB_SKIP").empty())
      GTEST_SKIP() << "no Samba server: " << from_env("SORVIK_TEST_SMB_SKIP");
    if (host_.empty()) GTEST_SKIP() << "no Samba server: run through tests/fixtures/services/with-services.sh --smbd";
    CommandTest::SetUp();
    sign_ins().clear();
    fs::create_directories(gvfs_);
    set_share_opener_for_testing([this](const std::string& uri) { return mount_as_gvfs(uri); });
    set_mount_reader_for_testing([this] { return table(); });
    set_network_mount_reader_for_testing([this] { return table(); });
  }
  void TearDown() override {
    if (IsSkipped()) return;
    set_share_opener_for_testing(nullptr);
    set_mount_reader_for_testing(nullptr);
    set_network_mount_reader_for_testing(nullptr);
    CommandTest::TearDown();
    sign_ins().clear();
  }

  // What the desktop does with an "smb://" address: the share appears as a folder inside the
  // gvfs mount, its files read from the server.
  Status mount_as_gvfs(const std::string& uri) {
    opened_.push_back(uri);
    auto target = parse_share_url(uri);
    if (!target) return fail(target.error());
    const HostPort hp = split_host_port(target->host);
    const std::string port = hp.port ? "port=" + std::to_string(*hp.port) + "," : "";
    const fs::path at = gvfs_ / ("smb-share:" + port + "server=" + hp.name + ",share=" + target->share);
    fs::create_directories(at);
    std::vector<std::string> args = {"//" + hp.name + "/" + target->share, "-U",
                                     from_env("SORVIK_TEST_SMB_USER") + "%" + from_env("SORVIK_TEST_SMB_PASS"), "-c",
                                     "lcd \"" + at.string() + "\"; prompt OFF; recurse ON; mget *"};
    if (hp.port) args.insert(args.begin() + 1, {"-p", std::to_string(*hp.port)});
    auto fetched = spawn::run_program("smbclient", args, {std::chrono::seconds(30), spawn::AtTimeout::Kill, true});
    if (!fetched) return fail(fetched.error());
    if (fetched->exit_code != 0) return fail(AppError::msg("smbclient failed: " + fetched->err + fetched->out));
    return {};
  }

  // The mount table as it reads with the desktop's gvfs mount: the real table and the gvfs
  // FUSE mount.
  std::vector<mounts::MountEntry> table() const {
    auto t = mounts::read_mount_table();
    mounts::MountEntry fuse;
    fuse.mount_point = gvfs_.string();
    fuse.fs_type = "fuse.gvfsd-fuse";
    fuse.source = "gvfsd-fuse";
    t.push_back(fuse);
    return t;
  }

  std::string host_ = from_env("SORVIK_TEST_SMB_HOST");
  fs::path gvfs_ = dir_.path() / "run" / "gvfs";
  std::vector<std::string> opened_;
};

TEST_F(AddListedShare, IsMountedThenIndexedAsANetworkFolder) {
  const Json sign_in = {{"host", host_},
                        {"user", from_env("SORVIK_TEST_SMB_USER")},
                        {"pass", from_env("SORVIK_TEST_SMB_PASS")},
                        {"remember", false},
                        {"force", false}};
  ASSERT_TRUE(call("smb_authenticate", sign_in).ok);
  const Reply listed = call("browse_smb", {{"host", host_}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  const std::string address = "//" + host_ + "/public";
  const auto row =
      std::find_if(listed.value.begin(), listed.value.end(), [&](const auto& s) { return s["path"] == address; });
  ASSERT_NE(row, listed.value.end()) << listed.value.dump();
  ASSERT_EQ((*row)["accessible"], true);

  // "+ Add folder" on the listed share: connected by its address, which mounts it.
  const Reply connected = call("connect_smb", {{"url", "smb:" + address}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  EXPECT_EQ(opened_, std::vector<std::string>{"smb://" + host_ + "/public"});
  const std::string folder = connected.value.get<std::string>();
  EXPECT_EQ(folder, (gvfs_ / "smb-share:port=4450,server=127.0.0.1,share=public").string());

  // Then registered by that folder, and indexed as a network folder.
  const Reply added = call("add_folder", {{"path", folder}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  EXPECT_EQ(added.value["is_network"], true);
  runtime_->drain();
  const Reply folders = call("list_folders");
  ASSERT_TRUE(folders.ok);
  ASSERT_EQ(folders.value.size(), 1u) << folders.value.dump();
  EXPECT_EQ(folders.value[0]["path"], folder);
  EXPECT_EQ(folders.value[0]["is_network"], true);
  EXPECT_EQ(folders.value[0]["needs_reindex"], false);  // the job ended without errors
  // A network folder is indexed by its names (its files' text is not read over the network).
  const Reply found = call("search", {{"args",
                                       {{"query", "readme"},
                                        {"sort", "relevance"},
                                        {"mode", "all"},
                                        {"folder_id", nullptr},
                                        {"limit", 100},
                                        {"offset", 0}}}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  ASSERT_EQ(found.value.size(), 1u) << found.value.dump();
  EXPECT_EQ(found.value[0]["path"], folder + "/readme.txt");
}

}  // namespace
}  // namespace sorvik::smb
