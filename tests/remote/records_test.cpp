// The pure rules of the NAS client: strict reading of reply records, the host of an address,
// which redirects credentials may follow, and the mapping of server paths to share addresses.
#include <gtest/gtest.h>

#include "remote/admin_stats.h"
#include "remote/client.h"
#include "remote/http_agent.h"
#include "remote/remote_search.h"
#include "remote/server_mode.h"
#include "remote/session.h"

namespace sorvik::remote {
namespace {

Json parsed(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Ok when the reader accepts the text; otherwise the reader's message must contain `error`.
struct RecordCase {
  std::string text;
  std::string error;  // empty: accepted
};

TEST(RemoteRecords, LoginReplyReadingRules) {
  const std::vector<RecordCase> cases = {
      {R"({"token":"t","user":"u","nas_ip":"10.0.0.2","allowed_share_count":3,"extra":{"x":1}})", ""},
      {R"(["t","u","10.0.0.2",3])", ""},
      {R"({"token":"t","user":"u","nas_ip":"n"})", "missing field `allowed_share_count`"},
      {R"({"token":"t","token":"t2","user":"u","nas_ip":"n","allowed_share_count":1})", "duplicate field `token`"},
      {R"({"token":"t","user":"u","nas_ip":"n","allowed_share_count":-1})", "allowed_share_count"},
      {R"({"token":"t","user":"u","nas_ip":"n","allowed_share_count":1.5})", "allowed_share_count"},
      {R"(["t","u","n"])", "struct LoginResp with 4 elements"},
      {R"("t")", "struct LoginResp"},
  };
  for (const auto& c : cases) {
    auto r = read_login_resp(parsed(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->token, "t");
      EXPECT_EQ(r->allowed_share_count, 3u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // A repeated member of an unknown name is no error.
  EXPECT_TRUE(read_whoami_resp(parsed(R"({"x":1,"x":2,"user":"u","nas_ip":"n","allowed_share_count":0})")));
}

TEST(RemoteRecords, HealthHitAndStatisticsReplies) {
  auto h = read_health(parsed(R"({"status":"ok","version":"2.1","indexed_count":9,"auth_mode":null})"));
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(h->auth_mode);
  EXPECT_TRUE(h->federate_hosts.empty());
  EXPECT_FALSE(read_health(parsed(R"({"status":"ok","version":"2","indexed_count":9,"federate_hosts":null})")));
  EXPECT_FALSE(read_health(parsed(R"({"status":"ok","version":"2","indexed_count":9223372036854775808})")));
  EXPECT_TRUE(read_health(parsed(R"(["ok","2",9,"token",["b"]])")));

  // A hit as an array needs its nine leading values; the last three are optional.
  auto hit = read_hit(parsed(R"([4,"/volume1/s/a","txt",true,"",1.5,2,3,4])"));
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_FALSE(hit->is_dir);
  EXPECT_FALSE(hit->host);
  auto full = read_hit(parsed(R"({"id":1,"path":"p","ext":"","has_content":false,"snippet":"","score":0,)"
                              R"("mtime":0,"ctime":0,"size":0,"is_dir":true,"run_count":7,"host":"h"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->host, "h");
  EXPECT_EQ(full->run_count, 7);
  auto short_hit = read_hit(parsed(R"([4,"p","txt",true,"",1.5,2,3])"));
  ASSERT_FALSE(short_hit);
  EXPECT_NE(short_hit.error().find("struct Hit with 12 elements"), std::string::npos);

  auto stats = read_admin_stats(parsed(R"({"total_indexed":-1,"search_count_7d":2,"search_count_30d":1,)"
                                       R"("top_queries_7d":[],"top_users_7d":[["kim",3]],"folder_content":[]})"));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->top_users_7d[0].user, "kim");
  EXPECT_FALSE(read_admin_stats(parsed(R"({"total_indexed":1,"search_count_7d":2,"search_count_30d":1,)"
                                       R"("top_queries_7d":[{"query":"a","count":1.5}],"top_users_7d":[],"folder_content":[]})")));
}

TEST(RemoteRecords, SnippetMapKeepsTheLastTextOfAnId) {
  auto m = read_snippet_map(parsed(R"({"12":"first","-3":"neg","12":"second","12":"third"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at(12), "third");
  EXPECT_EQ(m->at(-3), "neg");
  EXPECT_FALSE(read_snippet_map(parsed(R"({"a1":"x"})")));
  EXPECT_FALSE(read_snippet_map(parsed(R"({"1":null})")));
  EXPECT_FALSE(read_snippet_map(parsed(R"({"":"x"})")));
}

TEST(RemoteClientRules, HostAndBaseAddress) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://nas.local:8080/", "http://nas.local:8080", "nas.local"},
      {"https://nas.local/search///", "https://nas.local/search", "nas.local"},
      {"https://nas.local:8443", "https://nas.local:8443", "nas.local"},
      {"10.0.0.5:9000", "10.0.0.5:9000", "10.0.0.5"},
      {"HTTP://nas", "HTTP://nas", "HTTP"},
      {"http://http://nas", "http://http://nas", "nas"},
      {"///", "", ""},
  };
  for (const auto& [given, base, host] : cases) {
    RemoteClient c(given, std::nullopt);
    EXPECT_EQ(c.base_url(), base) << given;
    EXPECT_EQ(c.host(), host) << given;
  }
}

TEST(RemoteClientRules, CredentialsFollowOnlyToTheSameHostWithoutDowngrade) {
  EXPECT_TRUE(credentials_may_follow("http://nas:8080/api/x", "http://NAS:9090/other"));
  EXPECT_TRUE(credentials_may_follow("http://nas/api/x", "https://nas/api/x"));
  EXPECT_TRUE(credentials_may_follow("nas:8080/api/x", "https://nas/api/x"));  // no scheme is https
  EXPECT_FALSE(credentials_may_follow("https://nas/api/x", "http://nas/api/x"));
  EXPECT_FALSE(credentials_may_follow("nas/api/x", "http://nas/api/x"));
  EXPECT_FALSE(credentials_may_follow("https://nas/api/x", "https://nas.evil/api/x"));
  EXPECT_FALSE(credentials_may_follow("https://nas/api/x", "not a url at all"));
}

TEST(RemotePaths, ServerPathsMapToShareAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/volume1/docs/a/b.txt", "//H/docs/a/b.txt"},
      {"/volume12/docs/", "//H/docs/"},
      {"/volume1/docs", "/volume1/docs"},
      {"/volume/docs/a", "/volume/docs/a"},
      {"/volume1a/docs/a", "/volume1a/docs/a"},
      {"/volume1//a", "//H//a"},
      {"/srv/docs/a", "/srv/docs/a"},
  };
  for (const auto& [server, mapped] : cases) EXPECT_EQ(map_server_path(server, "H"), mapped) << server;

  const std::vector<std::string> federate = {"", "Backup"};
  EXPECT_EQ(resolve_hit_host(std::nullopt, "nas", federate), "nas");
  EXPECT_EQ(resolve_hit_host("NAS", "nas", federate), "nas");
  EXPECT_EQ(resolve_hit_host("backup", "nas", federate), "Backup");
  EXPECT_EQ(resolve_hit_host("other", "nas", federate), std::nullopt);
  EXPECT_EQ(resolve_hit_host("", "nas", federate), std::nullopt);

  EXPECT_TRUE(remote_unc_allowed("//NAS/docs/a.txt", "nas", federate));
  EXPECT_TRUE(remote_unc_allowed("//backup/docs/a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//nas/admin$/a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//nas/docs/../../etc", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//nas//a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//other/docs/a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("/volume1/docs", "nas", federate));
}

}  // namespace
}  // namespace sorvik::remote
