// The pure rules of the NAS client: strict reading of reply records, the host of an address,
// which redirects credentials may follow, and the mapping of server paths to share addresses.
#include <gtest/gtest.h>

#include "remote/admin_stats.h"
#include "remote/client.h"
#include "remote/http_agent.h"
#include "remote/remote_search.h"
#include "remote/reply_bounds.h"
#include "remote/server_mode.h"
#include "remote/session.h"

namespace sorvik::remote {
namespace {

// A bad text is reported without ending the test, because gtest's ASSERT macros cannot stand in a
// function that returns a value; the reader then gets a default Json. Repeated members have to
// survive this step, since the readers are what refuse or resolve them.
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
  // A record may arrive as an object or as an array of its fields in order. Unknown members such
  // as `extra` are skipped, while a missing or repeated known field, a negative or fractional
  // count, a short array and a bare string are refused.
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
      // These values are fixed, so an accepted row added to the table must also hold token "t" and
      // a count of 3.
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
  // An `auth_mode` of null reads as absent and a missing `federate_hosts` as an empty list, but a
  // `federate_hosts` of null is refused below: that list may be left out, not nulled.
  auto h = read_health(parsed(R"({"status":"ok","version":"2.1","indexed_count":9,"auth_mode":null})"));
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(h->auth_mode);
  EXPECT_TRUE(h->federate_hosts.empty());
  EXPECT_FALSE(read_health(parsed(R"({"status":"ok","version":"2","indexed_count":9,"federate_hosts":null})")));
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so the reader
  // must refuse it and not let it wrap.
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
  // Eight values are one too few. The message speaks of 12 elements, the full record, although
  // nine would do.
  auto short_hit = read_hit(parsed(R"([4,"p","txt",true,"",1.5,2,3])"));
  ASSERT_FALSE(short_hit);
  EXPECT_NE(short_hit.error().find("struct Hit with 12 elements"), std::string::npos);

  // A total of -1 is accepted here, unlike a negative share count in the login reply. The entry
  // ["kim",3] shows that nested records may come as arrays too.
  auto stats = read_admin_stats(parsed(R"({"total_indexed":-1,"search_count_7d":2,"search_count_30d":1,)"
                                       R"("top_queries_7d":[],"top_users_7d":[["kim",3]],"folder_content":[]})"));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->top_users_7d[0].user, "kim");
  EXPECT_FALSE(read_admin_stats(
      parsed(R"({"total_indexed":1,"search_count_7d":2,"search_count_30d":1,)"
             R"("top_queries_7d":[{"query":"a","count":1.5}],"top_users_7d":[],"folder_content":[]})")));
}

TEST(RemoteRecords, BoundsRefuseALongListBeforeBuildingIt) {
  // In order: entries of the outermost list or map, entries of a nested one, values in all,
  // nesting depth. Containers count as values, map keys do not: in the last accepted row the outer
  // list, 3 maps, 3 lists and 5 numbers make exactly 12, and one number more makes 13.
  const JsonBounds b{3, 2, 12, 3};
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"[{},{},{}]", ""},
      {"[{},{},{},{}]", "a list or map of more than 3 entries"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "a list or map of more than 3 entries"},
      {"[[1,2],[3]]", ""},
      {"[[1,2,3]]", "a list or map of more than 2 entries"},
      {R"([{"a":1,"b":2,"c":3}])", "a list or map of more than 2 entries"},
      {"[[[1]]]", ""},
      {"[[[[1]]]]", "nesting deeper than 3"},
      {"[[1,2],[1,2],[1,2]]", ""},
      {"[[1,2],[1,2],[1,2,[]]]", "a list or map of more than 2 entries"},
      {R"([{"a":[1,2]},{"a":[1,2]},{"a":[1]}])", ""},
      {R"([{"a":[1,2]},{"a":[1,2]},{"a":[1,2]}])", "more than 12 values"},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text, b);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted reply.
      EXPECT_TRUE(j) << c.text << ": " << j.error();
    } else {
      ASSERT_FALSE(j) << c.text;
      EXPECT_EQ(j.error(), "the reply holds " + c.error) << c.text;
    }
  }

  // The search reply's bound follows the rows asked for.
  const auto rows300 = reply_bound::search(300);
  // A request for 300 rows allows 300 entries. With no limit, or with 1,000,000, the bound is
  // kMaxSearchRows, so the caller's number cannot lift the cap.
  EXPECT_EQ(rows300.json.max_top, 300u);
  EXPECT_EQ(reply_bound::search(std::nullopt).json.max_top, kMaxSearchRows);
  EXPECT_EQ(reply_bound::search(1'000'000).json.max_top, kMaxSearchRows);
  EXPECT_LT(rows300.max_bytes, 4u * 1024 * 1024);

  // The server's host list: at most kMaxFederateHosts names of at most 253 bytes.
  const auto health = [](const Json& hosts) {
    // Builds the Json directly, without parse_json, so that the limits tested are the reader's own
    // and not the parser's.
    return read_health(Json{{"status", "ok"}, {"version", "1"}, {"indexed_count", 1}, {"federate_hosts", hosts}});
  };
  EXPECT_TRUE(health(std::vector<std::string>(kMaxFederateHosts, "nas")));
  EXPECT_FALSE(health(std::vector<std::string>(kMaxFederateHosts + 1, "nas")));
  EXPECT_TRUE(health(std::vector<std::string>{std::string(253, 'a')}));
  EXPECT_FALSE(health(std::vector<std::string>{std::string(254, 'a')}));
  // The same limit on the parser's side. The loop runs to kMaxFederateHosts inclusive and so
  // writes one name too many, which has to fail while parsing, before read_health is reached.
  std::string many = "{\"status\":\"ok\",\"version\":\"1\",\"indexed_count\":1,\"federate_hosts\":[";
  for (std::size_t i = 0; i <= kMaxFederateHosts; ++i) many += i == 0 ? "\"h\"" : ",\"h\"";
  many += "]}";
  auto refused = parse_json(many, reply_bound::health().json);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("more than 1024 entries"), std::string::npos) << refused.error();
}

TEST(RemoteRecords, SnippetMapKeepsTheLastTextOfAnId) {
  // Keys are ids in decimal text, a minus sign allowed. A repeated id is no error here, unlike a
  // repeated field of the login reply: the third text for 12 replaces the two before it.
  auto m = read_snippet_map(parsed(R"({"12":"first","-3":"neg","12":"second","12":"third"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at(12), "third");
  EXPECT_EQ(m->at(-3), "neg");
  // A key that is no number, a null text and an empty key each refuse the whole map.
  EXPECT_FALSE(read_snippet_map(parsed(R"({"a1":"x"})")));
  EXPECT_FALSE(read_snippet_map(parsed(R"({"1":null})")));
  EXPECT_FALSE(read_snippet_map(parsed(R"({"":"x"})")));
}

TEST(RemoteClientRules, HostAndBaseAddress) {
  // Given address, base address, host. Trailing slashes go and the path stays. The user part ends
  // at the last @ before the path, so `admin:pw@x@nas` leaves `nas`, while the @ in `/files/a@b`
  // is kept. Only the scheme is lowered; `NAS` keeps its case.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://nas.local:8080/", "http://nas.local:8080", "nas.local"},
      {"https://nas.local/search///", "https://nas.local/search", "nas.local"},
      {"https://nas.local:8443", "https://nas.local:8443", "nas.local"},
      {"10.0.0.5:9000", "10.0.0.5:9000", "10.0.0.5"},
      {"http://http://nas", "http://http://nas", "nas"},
      {"///", "", ""},
      // The scheme in any letter case; a user part is no host and never a credential.
      {"HTTP://nas", "http://nas", "nas"},
      {"Https://NAS:8443/", "https://NAS:8443", "NAS"},
      {"http://admin@nas:8080", "http://nas:8080", "nas"},
      {"https://admin:pw@x@nas/api", "https://nas/api", "nas"},
      {"admin@nas:8080", "nas:8080", "nas"},
      {"http://nas/files/a@b", "http://nas/files/a@b", "nas"},
  };
  for (const auto& [given, base, host] : cases) {
    RemoteClient c(given, std::nullopt);
    EXPECT_EQ(c.base_url(), base) << given;
    EXPECT_EQ(c.host(), host) << given;
  }
}

TEST(RemoteClientRules, CredentialsFollowOnlyToTheSameOrigin) {
  struct Case {
    std::string from, to;
    // Two separate answers: a change of port, or from http to https, stops the credentials without
    // being a downgrade. Going from https, or from no scheme, to http is a downgrade, and so is a
    // target that is no address. No row has both true.
    bool credentials, downgrade;
  };
  const std::vector<Case> cases = {
      {"http://nas:8080/api/x", "http://NAS:8080/other", true, false},   // same origin, host case aside
      {"https://nas/api/x", "https://nas:443/api/y", true, false},       // the default port written out
      {"nas:8080/api/x", "https://nas:8080/api/x", true, false},         // no scheme is https
      {"http://nas:8080/api/x", "http://nas:9090/api/x", false, false},  // same host, another port
      {"http://nas/api/x", "https://nas/api/x", false, false},           // another scheme
      {"https://nas/api/x", "http://nas/api/x", false, true},            // a downgrade
      {"nas/api/x", "http://nas/api/x", false, true},
      {"https://nas/api/x", "https://nas.evil/api/x", false, false},
      {"https://nas/api/x", "not a url at all", false, true},
      {"http://nas/api/x", "http://nas.evil/api/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentials_may_follow(c.from, c.to), c.credentials) << c.from << " -> " << c.to;
    EXPECT_EQ(is_downgrade(c.from, c.to), c.downgrade) << c.from << " -> " << c.to;
  }
}

TEST(RemotePaths, ServerPathsMapToShareAddresses) {
  // The mapping needs `/volume`, digits, and a slash after the share; other paths come back
  // unchanged, as `/volume1/docs` does. An empty share still maps, to `//H//a`; it is
  // remote_unc_allowed that refuses such an address.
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

  // The empty entry must not let a hit with an empty host resolve.
  const std::vector<std::string> federate = {"", "Backup"};
  EXPECT_EQ(resolve_hit_host(std::nullopt, "nas", federate), "nas");
  // Hosts compare with letter case aside, and the result is the configured spelling, so `backup`
  // gives `Backup`. A hit without a host belongs to the main server; an unknown host gives nothing
  // and does not fall back to it.
  EXPECT_EQ(resolve_hit_host("NAS", "nas", federate), "nas");
  EXPECT_EQ(resolve_hit_host("backup", "nas", federate), "Backup");
  EXPECT_EQ(resolve_hit_host("other", "nas", federate), std::nullopt);
  EXPECT_EQ(resolve_hit_host("", "nas", federate), std::nullopt);

  EXPECT_TRUE(remote_unc_allowed("//NAS/docs/a.txt", "nas", federate));
  EXPECT_TRUE(remote_unc_allowed("//backup/docs/a.txt", "nas", federate));
  // A known host is not enough: an `admin$` share, a `..` step and an empty share name are refused
  // too.
  EXPECT_FALSE(remote_unc_allowed("//nas/admin$/a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//nas/docs/../../etc", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//nas//a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("//other/docs/a.txt", "nas", federate));
  EXPECT_FALSE(remote_unc_allowed("/volume1/docs", "nas", federate));
}

}  // namespace
}  // namespace sorvik::remote
