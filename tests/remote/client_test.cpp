// The request rules of the NAS client against a real HTTP server on 127.0.0.1: the URL and
// credential headers of every request, failure texts, a server that never answers, redirects
// that would carry the credentials elsewhere, and the 401 rule that ends a sign-in.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "nas_server.h"
#include "remote/client.h"
#include "remote/remote_search.h"

namespace sorvik::remote {
namespace {

using testing::NasServer;
using testing::Reply;

HttpSettings quick() {
  HttpSettings s;
  // A reply must be complete within both bounds together; loopback connects at once.
  s.connect_timeout = std::chrono::milliseconds(500);
  s.read_timeout = std::chrono::milliseconds(300);
  return s;
}

TEST(RemoteRequests, UrlHeadersAndBodies) {
  NasServer server;
  server.script("POST", "/api/auth/logout", 204, "");
  server.script("GET", "/api/health", 200, "{}");
  RemoteClient client(server.url() + "///", std::string(), quick());
  client.set_session("s-1");

  ASSERT_TRUE(succeeded(client.send("GET", "/api/health")));
  ASSERT_TRUE(succeeded(client.send("POST", "/api/auth/logout")));
  (void)client.send("POST", "/api/search", Json{{"query", "q"}, {"limit", 2}});

  const auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].path, "/api/health");  // one "/" between the address and "api"
  // An empty token is still sent; the receiver drops the blank after "Bearer" as white space.
  EXPECT_EQ(r[0].header("Authorization"), "Bearer");
  EXPECT_EQ(r[0].header("X-Session-Token"), "s-1");
  EXPECT_EQ(r[0].headers.count("Authorization"), 1u);
  EXPECT_TRUE(r[0].body.empty());
  EXPECT_FALSE(r[0].has("Content-Type"));
  EXPECT_TRUE(r[1].body.empty());
  EXPECT_FALSE(r[1].has("Content-Type"));
  EXPECT_EQ(r[2].body, R"({"limit":2,"query":"q"})");
  EXPECT_EQ(r[2].header("Content-Type"), "application/json");

  RemoteClient bare(server.url(), std::nullopt, quick());
  server.clear_requests();
  (void)bare.send("GET", "/api/health");
  EXPECT_FALSE(server.requests()[0].has("Authorization"));
  EXPECT_FALSE(server.requests()[0].has("X-Session-Token"));
}

TEST(RemoteRequests, FailureTexts) {
  NasServer server;
  server.script("GET", "/big", 500, std::string(20 * 1024 * 1024, 'x'));
  server.script("GET", "/bad", 418, "no \xff tea");
  server.script("GET", "/hang", Reply{200, "", {}, true});
  server.script("GET", "/notjson", 200, "{nope");
  RemoteClient client(server.url(), std::nullopt);
  RemoteClient impatient(server.url(), std::nullopt, quick());

  EXPECT_EQ(read_response_text(client.send("GET", "/big")).text(), "HTTP 500: ");
  EXPECT_EQ(read_response_text(client.send("GET", "/bad")).text(), "HTTP 418: no \xEF\xBF\xBD tea");
  const auto hung = impatient.send("GET", "/hang");
  ASSERT_FALSE(hung);  // bounded by the read time-out, a transport failure
  EXPECT_TRUE(read_response_text(hung).text().starts_with("transport: ")) << read_response_text(hung).text();
  auto body = reply_json(client.send("GET", "/notjson"), reply_bound::unread());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text().starts_with("io: Failed to read JSON: ")) << body.error().text();

  RemoteClient nowhere("http://127.0.0.1:" + std::to_string(testing::refused_port()), std::nullopt, quick());
  EXPECT_TRUE(read_response_text(nowhere.send("GET", "/api/health")).text().starts_with("transport: "));

  // Plain http only when typed: an address without a scheme speaks TLS, which this server
  // does not, and nothing reaches it as a request.
  server.clear_requests();
  RemoteClient schemeless("127.0.0.1:" + std::to_string(server.port()), std::string("secret"), quick());
  EXPECT_FALSE(schemeless.send("GET", "/api/health"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(RemoteRequests, CredentialsFollowARedirectOnlyToTheSameOrigin) {
  // Another host by name ("localhost"), and the same host on another port.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    NasServer elsewhere;
    elsewhere.script("GET", "/landing", 200, "{}");
    elsewhere.script("POST", "/landing", 200, "{}");
    NasServer server;
    const std::string target = elsewhere.url(host) + "/landing";
    server.script("GET", "/api/health", Reply{302, "", {{"Location", target}}, false});
    server.script("POST", "/api/auth/login", Reply{307, "", {{"Location", target}}, false});
    server.script("POST", "/api/auth/logout", Reply{308, "", {{"Location", target}}, false});
    server.script("GET", "/same", Reply{301, "", {{"Location", server.url() + "/api/moved"}}, false});
    server.script("GET", "/api/moved", 200, "{}");
    RemoteClient client(server.url(), std::string("api-secret"), quick());
    client.set_session("session-secret");

    ASSERT_TRUE(succeeded(client.send("GET", "/api/health"))) << host;
    // A body (a password) is never sent on; nor is a request that carries credentials only.
    EXPECT_FALSE(client.send("POST", "/api/auth/login", Json{{"pass", "pw"}, {"user", "u"}})) << host;
    ASSERT_TRUE(succeeded(client.send("GET", "/same"))) << host;

    const auto landed = elsewhere.requests();
    ASSERT_EQ(landed.size(), 1u) << host;
    EXPECT_EQ(landed[0].method, "GET");
    EXPECT_FALSE(landed[0].has("Authorization")) << host;
    EXPECT_FALSE(landed[0].has("X-Session-Token")) << host;
    const auto moved = server.requests_to("/api/moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].header("X-Session-Token"), "session-secret");  // same origin: kept
    EXPECT_FALSE(moved[0].has("Authorization"));                      // the API token: never on
  }

  NasServer server;
  RemoteClient client(server.url(), std::string("api-secret"), quick());
  server.script("GET", "/loop", Reply{302, "", {{"Location", server.url() + "/loop"}}, false});
  const auto loop = client.send("GET", "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(server.requests_to("/loop").size(), 6u);  // the first request and 5 redirects
}

TEST(RemoteRequests, A401EndsTheSessionOfEveryCopy) {
  NasServer server;
  server.script("POST", "/api/search", 401, "expired");
  AppState state;
  auto stored = std::make_shared<RemoteClient>(server.url(), std::nullopt, quick());
  stored->set_session("tok");
  state.remote->client = stored;
  remote_open_set().add_batch({"//nas/docs/a"});

  auto copy = current_remote_client(state);
  ASSERT_TRUE(copy);
  query::SearchArgs args;
  args.query = "x";
  auto r = remote_search(*copy, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::AuthExpired);
  EXPECT_FALSE(stored->session());
  EXPECT_EQ(remote_open_set().size(), 0u);
  EXPECT_FALSE(current_remote_client(state));

  // An API token counts only once the server accepted it.
  auto with_token = std::make_shared<RemoteClient>(server.url(), std::string("k"), quick());
  state.remote->client = with_token;
  EXPECT_FALSE(current_remote_client(state));
  with_token->set_authenticated(true);
  EXPECT_TRUE(current_remote_client(state));
}

TEST(RemoteRequests, SearchAndSnippetsRetryOnlyAfterATransportFailure) {
  NasServer server;
  RemoteClient client(server.url(), std::nullopt);
  client.set_session("tok");
  query::SearchArgs args;
  args.query = "q";

  // The first request ends in a refused connection (sent on to a closed port), the repeat
  // is answered 401.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/";
  server.script("POST", "/api/search", Reply{302, "", {{"Location", closed}}, false});
  server.then("POST", "/api/search", Reply{401, "expired", {}, false});
  ::testing::internal::CaptureStderr();
  auto expired = remote_search(client, args);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[remote] transport error, retrying once: "),
            std::string::npos);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), AppError::Kind::AuthExpired);
  EXPECT_EQ(server.requests_to("/api/search").size(), 2u);

  client.set_session("tok");
  server.clear_requests();
  server.script("POST", "/api/snippets", 503, "busy");
  auto busy = remote_snippets(client, {1}, "q");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "HTTP 503: busy");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(client.session());  // only a 401 ends the session
}

TEST(RemoteOpenSetBound, EmptiedOnlyWhenPastTheLimit) {
  RemoteOpenSet set;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < RemoteOpenSet::kLimit; ++i) many.push_back("//h/s/" + std::to_string(i));
  set.add_batch(many);
  set.add_batch({"//h/s/next"});
  EXPECT_EQ(set.size(), RemoteOpenSet::kLimit + 1);  // 50,000 before the batch: kept
  set.add_batch({"//h/s/last", "//h/s/last"});
  EXPECT_EQ(set.size(), 1u);  // 50,001 before the batch: emptied first
  EXPECT_TRUE(set.contains("//h/s/last"));
  EXPECT_FALSE(set.contains("//H/s/last"));
}

}  // namespace
}  // namespace sorvik::remote
