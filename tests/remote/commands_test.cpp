// The NAS commands end to end through the command dispatcher against the NAS test server:
// server mode with and without a token, a search in server mode whose mapped addresses the
// open guard's remote predicate admits, the expired sign-in, the fallback to the local index,
// the sign-in session, the statistics and the folder list, with the requests the server saw.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "core/app_state.h"
#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "names/registry.h"
#include "nas_server.h"
#include "remote/client.h"
#include "remote/open_trust.h"
#include "support/testing.h"

namespace sorvik::remote {
namespace {

using nlohmann::json;
using testing::NasServer;
using testing::Reply;
using testing::Stream;

// The host list matters later: a search row naming one of these hosts gets a network address, a
// row naming another host does not.
constexpr const char* kHealth = R"({"status":"ok","version":"3.2.1","indexed_count":1234,"auth_mode":"token",)"
                                R"("federate_hosts":["backup-nas"]})";

// Builds one search row as the server sends it. The host key is left out when empty, so that rows
// without it are covered too.
std::string hit(std::int64_t id, const std::string& path, const std::string& host = "") {
  json h = {{"id", id},   {"path", path}, {"ext", "txt"}, {"has_content", true}, {"snippet", ""}, {"score", 1.0},
            {"mtime", 1}, {"ctime", 1},   {"size", 3}};
  if (!host.empty()) h["host"] = host;
  return h.dump();
}

// Runs commands against a real local database and a scripted NAS server. The local index holds
// only /data/report.txt, while the server's rows lie under /volume1, so the path in a result tells
// which side answered.
class NasCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name indexes and the interface language belong to the process, not to the fixture, so
    // each test has to set them afresh.
    names::clear_name_indexes();
    exchange_ui_language(1);
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    state_->db = std::move(*opened);
    const auto folder = db::insert_folder(*state_->db, "/data/");
    ASSERT_TRUE(folder);
    db::DocEntry e;
    e.path = "/data/report.txt";
    e.title = "report.txt";
    e.ext = "txt";
    e.content = "the local report";
    e.has_content = true;
    const std::vector<db::DocEntry> docs = {e};
    ASSERT_TRUE(db::write_document_batch(*state_->db, *folder, docs));
    // The commands reach the state through the store, while the tests keep their own pointer to
    // the same object and can check it directly.
    store_->manage(state_);
    ctx_.shell = std::make_shared<NullShell>();
    ctx_.runtime = std::make_shared<Runtime>(2);
    ctx_.store = store_;
    ctx_.data_dir = dir_.path();
    // set_remote_mode asks this address before it accepts a server. Tests that need another answer
    // script it again.
    server_.script("GET", "/api/health", 200, kHealth);
  }
  void TearDown() override {
    exchange_ui_language(0);
    clear_remote_open_paths();
  }

  // Turns the callback style of the dispatcher into a plain call: the callback fulfils the promise
  // and get() blocks until then. A command that never replies would hang the test here.
  std::pair<bool, nlohmann::ordered_json> call(const std::string& name, json args = json::object()) {
    std::promise<std::pair<bool, nlohmann::ordered_json>> done;
    auto reply = done.get_future();
    CommandRequest req{name, std::move(args), [&done](bool ok, nlohmann::ordered_json v) {
                         done.set_value({ok, std::move(v)});
                       }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req)));
    return reply.get();
  }
  // A failed command is recorded but does not stop the test, and the value returned is then the
  // error itself.
  nlohmann::ordered_json ok(const std::string& name, json args = json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << value;
    return value;
  }
  // An error that is not a string is returned as its JSON text, so a comparison fails with
  // readable output instead of throwing.
  std::string error(const std::string& name, json args = json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << value;
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // The added slash makes the callers check that the stored address comes back without it. A
  // missing token is sent as an explicit null.
  void set_mode(const std::optional<std::string>& token = std::nullopt) {
    json a = {{"url", server_.url() + "/"}, {"token", token ? json(*token) : json()}};
    ok("set_remote_mode", {{"args", a}});
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the state
  // whose database lies in it.
  sorvik::testing::TempDir dir_;
  NasServer server_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<StateStore> store_ = std::make_shared<StateStore>();
  AppContext ctx_;
};

TEST_F(NasCommands, ServerModeWithAndWithoutToken) {
  // With server mode off the keys are still present, as nulls.
  EXPECT_EQ(ok("get_remote_mode").dump(), R"({"enabled":false,"url":null,"indexed_count":null,"server_version":null})");

  set_mode();
  auto status = ok("get_remote_mode");
  EXPECT_EQ(status.dump(),
            R"({"enabled":true,"url":")" + server_.url() + R"(","indexed_count":1234,"server_version":"3.2.1"})");
  EXPECT_TRUE(server_.requests_to("/api/search").empty());  // no token, no probe
  EXPECT_FALSE(current_remote_client(*state_));             // reachable, but not signed in

  server_.script("POST", "/api/search", 200, "[]");
  set_mode("k-1");
  // A token is tested with a search for zero rows. Only after the server answers it successfully
  // does the client count as signed in.
  const auto probes = server_.requests_to("/api/search");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].body, R"({"limit":0,"query":"__ping_auth__"})");
  EXPECT_EQ(probes[0].header("Authorization"), "Bearer k-1");
  EXPECT_TRUE(current_remote_client(*state_));

  // A probe the server did not answer for the token does not accept it.
  server_.script("POST", "/api/search", 500, "boom");
  // set_mode goes through ok(), so a probe answered 500 does not fail the command: the server is
  // stored, but its token does not count. A 401, scripted next, fails the whole command.
  set_mode("k-2");
  EXPECT_FALSE(current_remote_client(*state_));

  server_.script("POST", "/api/search", 401, "no");
  EXPECT_EQ(error("set_remote_mode", {{"args", {{"url", server_.url()}, {"token", "bad"}}}}),
            "Server connection failed: Invalid auth token (401)");
  // The language is read when the error text is made, so the same refusal gives different wording
  // after each switch.
  exchange_ui_language(2);
  EXPECT_EQ(error("set_remote_mode", {{"args", {{"url", server_.url()}, {"token", "bad"}}}}),
            "Server connection failed: 認証トークンが正しくありません (401)");
  exchange_ui_language(0);
  EXPECT_EQ(error("set_remote_mode", {{"args", {{"url", server_.url()}, {"token", "bad"}}}}),
            "서버 연결 실패: 인증 토큰이 잘못되었습니다 (401)");
  exchange_ui_language(1);
  EXPECT_EQ(ok("get_remote_mode")["url"], server_.url());  // the previous client stays

  // The reply is valid JSON, but a null host list does not decode, and the command fails with the
  // decoder's text.
  server_.script("GET", "/api/health", 200, R"({"status":"ok","version":"1","indexed_count":1,"federate_hosts":null})");
  EXPECT_TRUE(error("set_remote_mode", {{"args", {{"url", server_.url()}}}})
                  .starts_with("Server connection failed: io: Failed to read JSON: "));
  server_.script("GET", "/api/health", 503, "down");
  // The status asks the server again instead of repeating stored figures. A failing health check
  // gives a null count, not a failed command.
  EXPECT_EQ(ok("get_remote_mode")["indexed_count"], nullptr);

  // An address of blanks only switches server mode off.
  EXPECT_EQ(ok("set_remote_mode", {{"args", {{"url", "   "}, {"token", nullptr}}}})["enabled"], false);
  EXPECT_EQ(ok("get_remote_mode")["enabled"], false);
}

TEST_F(NasCommands, SignInSearchAndExpiry) {
  set_mode();
  EXPECT_EQ(ok("nas_whoami"), nullptr);  // no session: no request
  EXPECT_TRUE(server_.requests_to("/api/auth/whoami").empty());

  server_.script("POST", "/api/auth/login", 401, "wrong password");
  // At sign-in a 401 means wrong credentials, so the server's own text is shown and not the
  // message about an expired login.
  EXPECT_EQ(error("nas_login", {{"args", {{"user", "kim"}, {"pass", "bad"}}}}), "HTTP 401: wrong password");
  server_.script("POST", "/api/auth/login", 200,
                 R"({"token":"T1","user":"kim","nas_ip":"10.0.0.9","allowed_share_count":2})");
  auto login = ok("nas_login", {{"args", {{"user", "kim"}, {"pass", "pw"}}}});
  EXPECT_EQ(login.dump(), R"({"token":"T1","user":"kim","nas_ip":"10.0.0.9","allowed_share_count":2})");
  // The request is built from a plain JSON object, which sorts its keys, hence "pass" before
  // "user".
  EXPECT_EQ(server_.requests_to("/api/auth/login").back().body, R"({"pass":"pw","user":"kim"})");

  // A second sign-in sends the session it replaces.
  ok("nas_login", {{"args", {{"user", "kim"}, {"pass", "pw"}}}});
  EXPECT_EQ(server_.requests_to("/api/auth/login").back().header("X-Session-Token"), "T1");

  server_.script("GET", "/api/auth/whoami", 200, R"({"user":"kim","nas_ip":"10.0.0.9","allowed_share_count":2})");
  EXPECT_EQ(ok("nas_whoami")["user"], "kim");
  EXPECT_EQ(server_.requests_to("/api/auth/whoami").back().header("X-Session-Token"), "T1");

  server_.script("POST", "/api/search", 200,
                 "[" + hit(1, "/volume1/docs/a/b.txt") + "," + hit(2, "/volume1/docs/c.txt", "BACKUP-NAS") + "," +
                     hit(3, "/volume1/admin$/x.txt") + "," + hit(4, "/volume1/docs/y.txt", "stranger") + "]");
  // Only the keys given here may appear in the body sent on, including the empty extension list.
  const json args = {{"query", "report"}, {"limit", 50u}, {"ext_filter", json::array()}, {"mode", "all"}};
  auto rows = ok("search", {{"args", args}});
  const auto sent = server_.requests_to("/api/search").back();
  EXPECT_EQ(sent.body, R"({"ext_filter":[],"limit":50,"mode":"all","query":"report"})");
  EXPECT_EQ(sent.header("X-Session-Token"), "T1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["path"], "//127.0.0.1/docs/a/b.txt");
  EXPECT_FALSE(rows[0].contains("host"));
  // The host matches the server's list regardless of case. The address uses the lower-case name,
  // while the host field keeps the spelling of the row.
  EXPECT_EQ(rows[1]["path"], "//backup-nas/docs/c.txt");
  EXPECT_EQ(rows[1]["host"], "BACKUP-NAS");
  // "stranger" is not in the host list of the health reply, so this path is left as the server
  // sent it.
  EXPECT_EQ(rows[3]["path"], "/volume1/docs/y.txt");

  // What the open guard asks of the NAS side.
  EXPECT_TRUE(remote_path_trusted(*state_, "//127.0.0.1/docs/a/b.txt"));
  EXPECT_TRUE(remote_path_trusted(*state_, "//backup-nas/docs/c.txt"));
  // No search returned this path. Lying in an ordinary share of the connected server is enough to
  // be admitted.
  EXPECT_TRUE(remote_path_trusted(*state_, "//127.0.0.1/other/never-listed.txt"));
  // The search did return a row in this share, so being listed does not override the refusal of a
  // share whose name ends in "$".
  EXPECT_FALSE(remote_path_trusted(*state_, "//127.0.0.1/admin$/x.txt"));
  // The host and share are acceptable, but the ".." parts would lead out of the share.
  EXPECT_FALSE(remote_path_trusted(*state_, "//127.0.0.1/docs/../../etc/passwd"));
  EXPECT_FALSE(remote_path_trusted(*state_, "/volume1/docs/y.txt"));
  EXPECT_FALSE(remote_path_trusted(*state_, "//stranger/docs/y.txt"));

  server_.script("POST", "/api/snippets", 200, R"({"1":"a <mark>report</mark>"})");
  // The server answers with a map keyed by id text. The command turns it into pairs with numeric
  // ids, and id 2, which has no snippet, is left out.
  auto pairs = ok("search_snippets", {{"ids", {1, 2}}, {"query", "report"}});
  EXPECT_EQ(pairs.dump(), R"([[1,"a <mark>report</mark>"]])");
  EXPECT_EQ(server_.requests_to("/api/snippets").back().body, R"({"ids":[1,2],"query":"report"})");
  // While signed in there is no count to give, so the reply is null. After the session ends the
  // same call counts locally and gives 1.
  EXPECT_EQ(ok("search_count", {{"args", args}}), nullptr);

  // The server ends the session: the exact text, then nothing of the server is trusted.
  server_.script("POST", "/api/search", 401, "expired");
  // Unlike a transport failure, an expired session is reported to the user and not hidden behind
  // local results.
  EXPECT_EQ(error("search", {{"args", args}}), "NAS login expired. Please log in again.");
  EXPECT_FALSE(remote_path_trusted(*state_, "//127.0.0.1/docs/a/b.txt"));
  server_.clear_requests();
  // The 401 dropped the session on this side, so there is nothing left to ask the server about.
  EXPECT_EQ(ok("nas_whoami"), nullptr);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(ok("search_count", {{"args", args}}), 1);  // local again

  // Puts a known token in place without a sign-in. The logout below shows that it is the one sent.
  ok("nas_restore_session", {{"token", "T2"}});
  server_.script("POST", "/api/auth/logout", 200, "");
  EXPECT_EQ(ok("nas_logout"), nullptr);
  EXPECT_EQ(server_.requests_to("/api/auth/logout").back().header("X-Session-Token"), "T2");
  server_.clear_requests();
  EXPECT_EQ(ok("nas_logout"), nullptr);  // nothing held: nothing sent
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(NasCommands, TransportFailureFallsBackToTheLocalIndex) {
  set_mode();
  // Without a session the search would be local from the start, and the fallback would not be
  // exercised.
  ok("nas_restore_session", {{"token", "T"}});
  server_.stop();
  ::testing::internal::CaptureStderr();
  auto rows = ok("search", {{"args", {{"query", "report"}}}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "/data/report.txt");
  // The two messages show both stages: one repeat of the request, then the local search.
  EXPECT_NE(log.find("[remote] transport error, retrying once: "), std::string::npos) << log;
  EXPECT_NE(log.find("[search/remote] FAILED — fallback to local: transport: "), std::string::npos) << log;
}

TEST_F(NasCommands, StatisticsAndFolderList) {
  // These commands have no local counterpart, so without a server they fail instead of falling
  // back.
  EXPECT_EQ(error("nas_admin_stats"), "Not connected to the NAS server");
  EXPECT_EQ(error("nas_login", {{"args", {{"user", "u"}, {"pass", "p"}}}}), "Not connected to the NAS server");
  set_mode();
  server_.script(
      "GET", "/api/admin/stats", 200,
      R"({"folder_content":[{"folder_id":3,"path":"/volume1/docs","total":0,"with_content":0,"x":1}],)"
      R"("search_count_30d":9,"search_count_7d":-2,"top_queries_7d":[["q",4]],"top_users_7d":[],"total_indexed":7,"extra":true})");
  // The reply is decoded and written anew: unknown keys such as "x" and "extra" are dropped, the
  // keys get a fixed order, and the pair ["q",4] becomes an object. The negative count passes
  // through unchanged.
  EXPECT_EQ(
      ok("nas_admin_stats").dump(),
      R"({"total_indexed":7,"search_count_7d":-2,"search_count_30d":9,"top_queries_7d":[{"query":"q","count":4}],)"
      R"("top_users_7d":[],"folder_content":[{"folder_id":3,"path":"/volume1/docs","total":0,"with_content":0}]})");
  // Server mode is on but nobody has signed in, and the request is still sent, just without a
  // session header.
  EXPECT_FALSE(server_.requests_to("/api/admin/stats").back().has("X-Session-Token"));
  server_.script("GET", "/api/admin/stats", 403, "admins only");
  ok("nas_restore_session", {{"token", "T"}});
  EXPECT_EQ(error("nas_admin_stats"), "HTTP 403: admins only");
  EXPECT_TRUE(current_remote_client(*state_));  // a refusal keeps the session

  server_.script("GET", "/api/folders", 200, R"([{"id":5,"path":"/volume1/docs"}])");
  // The server gave only an id and a path. The time added and the reindex flag get defaults, and
  // the folder is marked as a network one.
  auto folders = ok("list_folders");
  EXPECT_EQ(folders.dump(),
            R"([{"id":5,"path":"/volume1/docs","added_at":0,"is_network":true,"needs_reindex":false}])");
  // A successful listing is also saved to disk.
  const auto snapshot = sorvik::testing::read_file(dir_ / "folders-snapshot.json");
  EXPECT_NE(snapshot.find("/volume1/docs"), std::string::npos);

  // A folder without a path makes the whole reply undecodable, so the command logs it and answers
  // with the local folders.
  server_.script("GET", "/api/folders", 200, R"([{"id":5}])");
  ::testing::internal::CaptureStderr();
  folders = ok("list_folders");
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("[list_folders/remote] 실패, 로컬 폴백: io: Failed to read JSON"),
      std::string::npos);
  EXPECT_EQ(folders[0]["path"], "/data/");

  server_.script("GET", "/api/folders", 401, "expired");
  // A 401 is the exception to the local fallback: the user has to learn that the login ended.
  EXPECT_EQ(error("list_folders"), "NAS login expired. Please log in again.");
  // After the local listing and the ended session, the saved list must no longer name the server's
  // folder.
  EXPECT_EQ(sorvik::testing::read_file(dir_ / "folders-snapshot.json").find("/volume1"), std::string::npos);
}

// The resident set's high-water mark after resetting it, in bytes; none where the kernel
// cannot reset it.
std::optional<std::size_t> status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name. For a line such as "VmRSS:  1234 kB",
    // stoull skips the leading white space and stops before the unit, giving 1234.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  // On Linux this sets VmHWM, the peak resident size, back to the current size.
  out << "5";
  // The write reaches the kernel only here. Without the flush, a refusal would not yet show in the
  // stream state returned below.
  out.flush();
  return static_cast<bool>(out);
}

TEST_F(NasCommands, AHugeSearchReplyIsRefusedWithinAMemoryBound) {
  set_mode();
  ok("nas_restore_session", {{"token", "T"}});
  // 120 MB of empty records: "[{},{},...,{}]".
  const Stream huge{"[", "{},", "{}]", 40'000'000};
  // With 3 bytes per repeated record, 40,000,000 records alone make 120,000,000 bytes, and the
  // opening and closing pieces push the size just past that.
  ASSERT_GT(huge.size(), 120'000'000u);
  server_.script("POST", "/api/search", Reply{200, "", {}, false, huge});

  // The peak covers the life of the process, so without a reset it could reflect earlier work
  // instead of this search.
  if (!reset_peak_rss()) GTEST_SKIP() << "the kernel cannot reset the peak resident set here";
  const auto before = status_kib("VmRSS");
  ::testing::internal::CaptureStderr();
  auto rows = ok("search", {{"args", {{"query", "report"}, {"limit", 300}}}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Read straight after the search, before the checks below can raise the peak.
  const auto peak = status_kib("VmHWM");
  ASSERT_TRUE(before && peak);
  // The values are unsigned, so the smaller one is subtracted: a peak below the starting size
  // counts as 0 growth instead of wrapping to a huge number. The bound of 64 * 1024 KiB is 64 MiB,
  // about half the reply.
  RecordProperty("peak_resident_growth_kib", std::to_string(*peak - std::min(*peak, *before)));
  // The page's request of 300 rows: the reply is cut off after a few megabytes, never parsed,
  // not asked for again, and the search answers from the local index.
  EXPECT_LT(*peak - std::min(*peak, *before), 64u * 1024) << "grew by " << (*peak - *before) << " KiB";
  EXPECT_NE(log.find("fallback to local: transport: the reply is longer than"), std::string::npos) << log;
  // The text says "transport", yet there is just one request: an overlong reply is exempt from the
  // single retry.
  EXPECT_EQ(server_.requests_to("/api/search").size(), 1u);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "/data/report.txt");

  // Within the byte bound, a reply of more rows than asked for is refused while it is read.
  std::string many = "[";
  // Three small rows answer a request for two, so only the entry bound can refuse them, not the
  // byte bound.
  for (int i = 0; i < 3; ++i) many += (i ? "," : "") + hit(i, "/volume1/docs/" + std::to_string(i) + ".txt");
  server_.script("POST", "/api/search", 200, many + "]");
  ::testing::internal::CaptureStderr();
  rows = ok("search", {{"args", {{"query", "report"}, {"limit", 2}}}});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the reply holds a list or map of more than 2 entries"),
            std::string::npos);
  EXPECT_EQ(rows[0]["path"], "/data/report.txt");
}

TEST_F(NasCommands, ASilentServerNeverHoldsUpLocalSearch) {
  NasServer silent;
  silent.script("GET", "/api/health", Reply{200, "", {}, true});
  // call() would block until the reply, so this command gets its own promise and the test goes on
  // while it is pending.
  std::promise<std::pair<bool, nlohmann::ordered_json>> done;
  auto pending = done.get_future();
  CommandRequest req{"set_remote_mode",
                     {{"args", {{"url", silent.url()}, {"token", nullptr}}}},
                     [&done](bool good, nlohmann::ordered_json v) {
                       done.set_value({good, std::move(v)});
                     }};
  // The loop that follows waits until the server has received the health request. Otherwise the
  // local commands might run before the check had begun.
  ASSERT_TRUE(command_dispatcher(ctx_, std::move(req)));
  while (silent.requests_to("/api/health").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The server check is in flight: the local commands answer meanwhile.
  const json args = {{"query", "report"}};
  EXPECT_EQ(ok("search", {{"args", args}})[0]["path"], "/data/report.txt");
  EXPECT_EQ(ok("search_count", {{"args", args}}), 1);
  EXPECT_EQ(ok("list_folders")[0]["path"], "/data/");
  EXPECT_EQ(ok("get_remote_mode")["enabled"], false);
  // A wait of zero seconds only polls. That the check is still pending proves the local commands
  // did not wait for it.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  silent.stop();  // the connection ends unanswered: the check fails and nothing is stored
  auto [good, value] = pending.get();
  EXPECT_FALSE(good);
  EXPECT_TRUE(value.get<std::string>().starts_with("Server connection failed: ")) << value;
  EXPECT_EQ(ok("get_remote_mode")["enabled"], false);
}

TEST_F(NasCommands, TheLaterOfTwoServerModeChangesStays) {
  NasServer slow;
  // This reply is held back until release() is called, which lets the test decide which of the two
  // changes finishes first.
  slow.script("GET", "/api/health", Reply{200, kHealth, {}, false, std::nullopt, true});
  std::promise<std::pair<bool, nlohmann::ordered_json>> done;
  auto pending = done.get_future();
  CommandRequest req{"set_remote_mode",
                     {{"args", {{"url", slow.url()}, {"token", nullptr}}}},
                     [&done](bool good, nlohmann::ordered_json v) {
                       done.set_value({good, std::move(v)});
                     }};
  ASSERT_TRUE(command_dispatcher(ctx_, std::move(req)));
  while (slow.requests_to("/api/health").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Started later, done first: it stays in force when the earlier one's server answers.
  set_mode();
  // The earlier change now gets a good health reply, but it must notice that another one was
  // stored meanwhile and give way.
  slow.release();
  auto [good, value] = pending.get();
  EXPECT_FALSE(good);
  EXPECT_EQ(value, "Another server mode change took effect meanwhile");
  EXPECT_EQ(ok("get_remote_mode")["url"], server_.url());
}

TEST_F(NasCommands, AnAddressInCapitalsOrWithAUserPart) {
  const std::string typed = "HTTP://admin@127.0.0.1:" + std::to_string(server_.port()) + "/";
  auto status = ok("set_remote_mode", {{"args", {{"url", typed}, {"token", nullptr}}}});
  // The stored address has a lower-case scheme and neither the user part nor the trailing slash.
  EXPECT_EQ(status["url"], server_.url());
  ok("nas_restore_session", {{"token", "T"}});
  server_.script("POST", "/api/search", 200, "[" + hit(1, "/volume1/docs/a.txt") + "]");
  auto rows = ok("search", {{"args", {{"query", "a"}}}});
  ASSERT_EQ(rows.size(), 1u);
  // Mapped paths take their host from the server address, so a user part left in it would end up
  // here and the guard would no longer match.
  EXPECT_EQ(rows[0]["path"], "//127.0.0.1/docs/a.txt");
  EXPECT_TRUE(remote_path_trusted(*state_, "//127.0.0.1/docs/a.txt"));
  // HTTP clients commonly turn a user part into an Authorization header, so each recorded request
  // is checked for one.
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.has("Authorization")) << r.path;  // no "admin" sent
}

}  // namespace
}  // namespace sorvik::remote
