// The drive-reading service: the request grammar, a real server on a Unix socket answering the
// client's PING, POS, SCAN and USN, the peer check (another uid is refused), the server check of
// the client, the slots that let PING through during a scan, and the status and body rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "service/client.h"
#include "service/commands.h"
#include "service/elevated.h"
#include "service/protocol.h"
#include "service/server.h"
#include "support/testing.h"

namespace sorvik::service::test {
namespace {

using sorvik::testing::TempDir;
using volumes::CatchUpError;
using volumes::JournalPosition;
using volumes::ScanEntry;
using volumes::UsnChangeKind;

// Checks the service's protocol at two levels. The parsers of requests, status answers and USN
// bodies are given fixed texts directly, while the ServiceTest fixture runs a real Server inside
// the test process, with callbacks in place of the drive reading, so that the answers are known in
// advance. Requests reach it through the client functions, which use the client options set by the
// fixture, or through raw, which bypasses the client and shows the exact bytes. Tests that need
// another uid fork a child, which reports through its exit status, and are skipped without root.
TEST(Grammar, RequestsAsTheClientsSendThemAndNothingElse) {
  struct Case {
    const char* line;
    std::optional<PipeRequest> want;
  };
  // nullopt means the line is refused. In these literals "\\040" is the four characters \040, an
  // octal escape: 040 is 32, a space, and 134 is 92, the backslash, and both are accepted. 141 is
  // 97, a plain "a" that needs no escape, so that spelling is refused. Of USN's two numbers only
  // the second may be negative, and 18446744073709551616 is 2^64, one more than 64 unsigned bits
  // hold.
  const Case cases[] = {
      {"PING", PingRequest{}},
      {"PING ", std::nullopt},
      {"ping", std::nullopt},
      {"PING x", std::nullopt},
      {"SCAN /mnt/data/", ScanRequest{"/mnt/data/", false}},
      {"SCAN /mnt/data/ ALL", ScanRequest{"/mnt/data/", true}},
      {"SCAN /mnt/my\\040disk/", ScanRequest{"/mnt/my disk/", false}},
      {"SCAN /mnt/data/ all", std::nullopt},
      {"SCAN /mnt/data", std::nullopt},    // a drive ends with "/"
      {"SCAN mnt/data/", std::nullopt},    // and is absolute
      {"SCAN  /mnt/data/", std::nullopt},  // an empty token
      // One spelling per mount point: no ".", ".." or empty component, no needless escape.
      {"SCAN /mnt/data/../data/", std::nullopt},
      {"SCAN /mnt/./data/", std::nullopt},
      {"SCAN /../", std::nullopt},
      {"POS /mnt//data/", std::nullopt},
      {"EVENTS /mnt/data/./", std::nullopt},
      {"SCAN /mnt\\057data/", std::nullopt},  // decodes to "/mnt/data/"
      {"SCAN /mnt/d\\141ta/", std::nullopt},
      {"SCAN /mnt/back\\134slash/", ScanRequest{"/mnt/back\\slash/", false}},
      {"USN / 7 -3", UsnRequest{"/", 7, -3}},
      {"USN / +7 +3", UsnRequest{"/", 7, 3}},
      {"USN / -7 3", std::nullopt},
      {"USN / 7", std::nullopt},
      {"USN / 18446744073709551616 0", std::nullopt},
      {"USN / 7 -", std::nullopt},
      {"POS /", PosRequest{"/"}},
      {"POS / x", std::nullopt},
      {"EVENTS /mnt/my\\040disk/", EventsRequest{"/mnt/my disk/"}},
      {"EVENTS /mnt/data", std::nullopt},
      {"EVENTS / ALL", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pipe_request(c.line), c.want) << c.line;
  // The client's side of the same grammar: the missing last "/" is added and the space escaped,
  // which gives a token the parser above accepts.
  EXPECT_EQ(drive_spec_of("/mnt/my disk"), "/mnt/my\\040disk/");
  EXPECT_EQ(drive_spec_of("relative/"), std::nullopt);
}

// A newer version than 9.34.4 still counts as ok. A version that does not parse, such as "9.x", is
// outdated rather than none, because something did answer OK; a bare OK without a version is none.
TEST(Status, VersionsOfTheAnswer) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"OK 9.34.4", "ok"},         {"OK 9.35.0", "ok"}, {"OK 9.34.3", "outdated"}, {"OK 9.x", "outdated"},
      {"ERR bad request", "none"}, {"OK", "none"},      {std::nullopt, "none"},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(service_status_of(answer), want) << answer.value_or("(none)");
}

TEST(UsnBody, AGrammarBreakAppliesNothing) {
  // Feeds a text to read_usn_body line by line, then reports the end of input. Each text has to
  // finish with a line end, as the position moves on from the one just found.
  auto body = [](const std::string& text) {
    std::size_t at = 0;
    return read_usn_body([&]() {
      if (at >= text.size()) return volumes::LineRead{volumes::LineRead::Status::End, {}};
      const auto nl = text.find('\n', at);
      volumes::LineRead r{volumes::LineRead::Status::Line, text.substr(at, nl - at)};
      at = nl + 1;
      return r;
    });
  };
  // The first line is the position, journal 3 at 9; then come the changes, and "." closes the
  // body. Kind and path are split at the tab, so the space in "/v/a b" belongs to the path.
  const auto good = body("3 9\nU\t/v/a b\nR\t/v/c\n.\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->position, (JournalPosition{3, 9}));
  ASSERT_EQ(good->changes.size(), 2u);
  EXPECT_EQ(good->changes[0].path, "/v/a b");
  EXPECT_EQ(good->changes[1].kind, UsnChangeKind::Remove);
  // In turn: no closing ".", an unknown kind, a space where the tab belongs, and a journal id that
  // is not a number. The first one holds a well-formed change, yet it is not handed over, because
  // without the "." the body may have been cut short.
  for (const char* bad : {"3 9\nU\t/v/a\n", "3 9\nX\t/v/a\n.\n", "3 9\nU /v/a\n.\n", "x 9\n.\n"}) {
    EXPECT_FALSE(body(bad)) << bad;
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.socket_path = socket_path();
    // The tests run under this uid, so their own requests pass, while a child that changed its uid
    // does not.
    options.peer_allowed = [](uid_t uid) { return uid == ::geteuid(); };
    // Kept short because BadRequestsAndTheLineLimit has a client that sends nothing and waits this
    // long for its answer.
    options.read_timeout = std::chrono::milliseconds(500);
    // "/lost/" is a valid root whose catch-up fails with Lost; other roots, such as "/elsewhere/",
    // are not served.
    options.work.is_drive_root = [](const std::string& root) { return root == "/vol/" || root == "/lost/"; };
    options.work.journal_position = [](const std::string&) { return std::optional(JournalPosition{5, 77}); };
    // Counts the scans inside the callback and keeps the highest count, which shows whether two
    // ever overlapped. With hold_scan_ set, a scan stays in here until the test fulfils release_.
    options.work.scan_entries = [this](const std::string& root, bool all) {
      scans_running_ += 1;
      max_scans_ = std::max(max_scans_.load(), scans_running_.load());
      if (hold_scan_) released_.wait();
      scans_running_ -= 1;
      // The file's name tells the test whether the request's ALL flag arrived: "all.txt" with it,
      // "some.txt" without.
      return std::optional(std::vector<ScanEntry>{{root + (all ? "all.txt" : "some.txt"), 4, 1, 1, false}});
    };
    options.work.usn_catch_up = [](const std::string& root, std::uint64_t,
                                   std::int64_t) -> std::expected<volumes::CatchUp, CatchUpError> {
      if (root == "/lost/") return std::unexpected(CatchUpError::Lost);
      return volumes::CatchUp{{{UsnChangeKind::Upsert, "/vol/new.txt"},
                               {UsnChangeKind::Remove, "/vol/tab\there"},  // not writable as a line
                               {UsnChangeKind::Remove, "/vol/old.txt"}},
                              JournalPosition{5, 90}};
    };
    auto server = Server::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    ClientOptions client;
    client.socket_path = socket_path();
    client.server_uid = ::geteuid();
    // The server runs in this same process, so the executable the client should find at the other
    // end is the test's own.
    client.server_exe = std::filesystem::read_symlink("/proc/self/exe");
    set_client_options_for_testing(client);
  }
  void TearDown() override {
    set_client_options_for_testing(std::nullopt);
    // The scan callback uses the counters and the future, which are declared after server_ and so
    // are destroyed before it. Letting the server go here ends it while they still exist.
    server_.reset();
  }
  std::filesystem::path socket_path() const { return dir_.path() / "mft.sock"; }

  // The raw answer to a raw request line.
  std::string raw(const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of killing the
    // test with SIGPIPE.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Reads until the server closes the connection, so a returned answer also shows that the
    // server hung up after it.
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::atomic<int> scans_running_{0};
  std::atomic<int> max_scans_{0};
  // A plain bool read by the server's threads, so a test sets it before it starts any scan.
  bool hold_scan_ = false;
  std::promise<void> release_;
  // Shared, so that one set_value frees every scan that waits, and scans that come later pass
  // straight through.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(ServiceTest, AnswersPingPosScanAndUsn) {
  EXPECT_EQ(service_ping(), "OK 9.34.4");
  EXPECT_EQ(service_status(), "ok");
  EXPECT_EQ(service_position("/vol/"), (JournalPosition{5, 77}));
  EXPECT_EQ(service_position("/elsewhere/"), std::nullopt);  // not a volume's root

  const auto listing = service_scan("/vol/", true);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->position, (JournalPosition{5, 77}));
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].path, "/vol/all.txt");
  EXPECT_EQ(service_scan("/vol/", false)->entries[0].path, "/vol/some.txt");

  const auto caught = service_catch_up("/vol/", 5, 77);
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->position, (JournalPosition{5, 90}));
  // The callback gave three changes and two arrive: the path with a tab would break the line
  // format, so it is left out. The position still moves on to 90.
  const std::vector<volumes::UsnChange> want = {{UsnChangeKind::Upsert, "/vol/new.txt"},
                                                {UsnChangeKind::Remove, "/vol/old.txt"}};
  EXPECT_EQ(caught->changes, want);
  EXPECT_EQ(service_catch_up("/lost/", 5, 77).error(), CatchUpError::Lost);
  // The callback would have answered this root with changes, so Unavailable shows that the root
  // check stopped the request.
  EXPECT_EQ(service_catch_up("/elsewhere/", 5, 77).error(), CatchUpError::Unavailable);
}

TEST_F(ServiceTest, BadRequestsAndTheLineLimit) {
  // A carriage return before the line end is tolerated, although the grammar refuses a trailing
  // space.
  EXPECT_EQ(raw("PING\r\n"), "OK 9.34.4\n");
  EXPECT_EQ(raw("ping\n"), "ERR bad request\n");
  EXPECT_EQ(raw("\n"), "ERR bad request\n");
  // Cut at 256 bytes, the rest never read.
  EXPECT_EQ(raw("PING" + std::string(300, ' ')), "ERR bad request\n");
  // A drive token that names a mount point by another spelling is refused, not answered empty.
  EXPECT_EQ(raw("SCAN /vol/../vol/\n"), "ERR bad request\n");
  EXPECT_EQ(raw("EVENTS /vol/./\n"), "ERR bad request\n");
  // A client that sends nothing is answered once its read times out.
  EXPECT_EQ(raw(""), "ERR bad request\n");
}

TEST_F(ServiceTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the uid needs root";
  // The other uid must be able to pass through the folder to the socket; otherwise connect would
  // fail and the refusal under test would never be reached.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const pid_t child = ::fork();
  // Exit status 3 means the ids could not be changed, 2 that connect failed, 1 that an answer
  // came, and 0 that the connection closed without one. _exit skips the destructors, so the child
  // does not remove the folder the parent still uses.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    (void)::send(fd, "PING\n", 5, MSG_NOSIGNAL);
    char buf[64];
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 1);  // closed (or reset) unanswered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // connected, then closed without an answer
}

TEST_F(ServiceTest, AServerThatIsNotTheServiceIsNotBelieved) {
  // Each case starts from the working options and changes one of them, so the null answer has a
  // single cause.
  ClientOptions other = client_options();
  other.server_exe = "/usr/bin/true";
  EXPECT_EQ(pipe_request("PING", 3, other), nullptr);
  other = client_options();
  other.server_uid = ::geteuid() + 1;
  EXPECT_EQ(pipe_request("PING", 3, other), nullptr);
  other = client_options();
  other.socket_path = dir_.path() / "nobody.sock";
  EXPECT_EQ(pipe_request("PING", 3, other), nullptr);  // no service listens
}

TEST_F(ServiceTest, PingIsAnsweredWhileScansWaitForTheirSlotsAndTheLock) {
  hold_scan_ = true;
  std::vector<std::future<std::optional<volumes::ScanListing>>> scans;
  // Three scans compete while the first to enter the callback is held there. The loop after this
  // waits until one is inside, so the ping is sent during a running scan.
  for (int i = 0; i < 3; ++i)
    scans.push_back(std::async(std::launch::async, [] { return service_scan("/vol/", false); }));
  while (scans_running_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An EXPECT, not an ASSERT: leaving the test here would skip the release, and the futures from
  // std::async wait for their threads when destroyed.
  EXPECT_EQ(service_ping(), "OK 9.34.4");
  release_.set_value();
  // All three give a listing, so the scans that had to wait were queued and not turned away.
  for (auto& s : scans) EXPECT_TRUE(s.get());
  EXPECT_EQ(max_scans_.load(), 1);  // one scan at a time
}

TEST_F(ServiceTest, ASecondServerOnTheSameSocketIsRefused) {
  // The fixture's server is still listening on this path.
  ServerOptions options;
  options.socket_path = socket_path();
  EXPECT_FALSE(Server::start(std::move(options)));
}

// A served user's scan lists only what that user could list: entries inside a folder the user
// cannot read are left out (the folder itself stays, its parent being readable).
TEST(UserScan, LeavesOutWhatTheUserCannotList) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the uid needs root";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string vol = (dir.path() / "vol").string() + "/";
  std::filesystem::create_directories(vol + "open");
  std::filesystem::create_directories(vol + "secret");
  // No may_list is set below, so the server judges by the real folders, and this mode keeps uid
  // 65534 out of "secret".
  std::filesystem::permissions(vol + "secret", std::filesystem::perms(0700));
  ServerOptions options;
  options.socket_path = dir.path() / "mft.sock";
  options.peer_allowed = [](uid_t uid) { return uid == 65534; };
  options.work.is_drive_root = [&](const std::string& root) { return root == vol; };
  // A volume without a journal position: the scan is still expected to give its listing.
  options.work.journal_position = [](const std::string&) { return std::optional<JournalPosition>(); };
  options.work.scan_entries = [&](const std::string&, bool) {
    return std::optional(std::vector<ScanEntry>{{vol + "open", 0, 1, 1, true},
                                                {vol + "open/a.txt", 1, 1, 1, false},
                                                {vol + "secret", 0, 1, 1, true},
                                                {vol + "secret/b.txt", 1, 1, 1, false}});
  };
  auto server = Server::start(std::move(options));
  ASSERT_TRUE(server);
  ClientOptions client;
  client.socket_path = dir.path() / "mft.sock";
  client.server_exe = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t child = ::fork();
  // The fork copies only the calling thread, so the server that answers is the parent's. The
  // client options are set in the child alone and end with it. Status 3 means the ids could not be
  // changed, 2 that no listing came, and 1 that its paths or their order differ from the three
  // expected: "secret/b.txt" is the one of four left out.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    set_client_options_for_testing(client);
    const auto listing = service_scan(vol, false);
    if (!listing) ::_exit(2);
    std::vector<std::string> paths;
    for (const auto& e : listing->entries) paths.push_back(e.path);
    ::_exit(paths == std::vector<std::string>{vol + "open", vol + "open/a.txt", vol + "secret"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ElevatedScan, AFailedRunGivesNothingAndLeavesNoFile) {
  // TMPDIR points to this empty folder, so a temporary file left behind by a failed run would show
  // up in the last check.
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_FALSE(admin_helper_scan("/", false, false, std::filesystem::path("/usr/bin/false")));
  // /usr/bin/true exits with 0, so this failure does not come from the helper's exit status.
  EXPECT_FALSE(admin_helper_scan("relative", false, false, std::filesystem::path("/usr/bin/true")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace sorvik::service::test
