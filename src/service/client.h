// The client of the drive-reading service: one request per connection to its socket, after
// checking that the server is the installed service running as root; the PING, POS, USN, SCAN
// and EVENTS requests as the program sends them; and the service status the page asks for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/scan_types.h"
#include "platform/fs_watch/tree_watcher.h"
#include "service/protocol.h"
#include "volumes/scan_listing.h"
#include "volumes/volumes.h"

namespace sorvik::service {

// Where the client looks for the service and what it accepts as the service.
struct ClientOptions {
  std::filesystem::path socket_path = SERVICE_SOCKET;
  uid_t server_uid = 0;
  // The program the serving process must run (/proc/PID/exe of the peer, where this process
  // may read it: a user other than root may not, and then the server's uid decides).
  std::filesystem::path server_exe = "/opt/sorvik-service/sorvik-service";
  // Limit of every read of an answer; a scan of a large volume answers after minutes.
  std::chrono::seconds answer_timeout{600};
};

// The options every request of this process uses. Tests point them at their own server.
ClientOptions client_options();
void set_client_options_for_testing(std::optional<ClientOptions> options);

// An open connection after its first answer line; the rest of the answer is read from `lines`.
class ServiceAnswer {
 public:
  // Takes over the connected descriptor.
  explicit ServiceAnswer(int fd);
  ~ServiceAnswer();
  ServiceAnswer(const ServiceAnswer&) = delete;
  ServiceAnswer& operator=(const ServiceAnswer&) = delete;

  // Reads the first line; false on a read error (a time-out among them).
  bool read_first_line();
  const std::string& first_line() const { return first_; }
  int fd() const { return fd_; }
  volumes::FdLineReader& lines() { return reader_; }

 private:
  int fd_;
  std::string first_;
  volumes::FdLineReader reader_;
};

// Sends one request (without its line end) and reads the first answer line, its trailing white
// space removed. Connecting is retried every 200 ms while the server's queue is full, until
// `timeout_seconds` have passed. None when no service listens, the server is not the installed
// service ("[service] ..." on standard error), or a write or read fails or times out.
std::unique_ptr<ServiceAnswer> pipe_request(std::string_view request, int timeout_seconds,
                                            const ClientOptions& options = client_options());

// The waits before asking again a service that answered "ERR busy" (its slot for this user,
// its scan lock or this user's connections were taken): 1 s, doubled after each busy answer,
// at most 60 s.
inline constexpr std::chrono::seconds BUSY_FIRST_WAIT{1};
inline constexpr std::chrono::seconds BUSY_LONGEST_WAIT{60};
// The wait after `busy_answers` busy answers in a row (1 or more).
std::chrono::seconds busy_wait(unsigned busy_answers);

// pipe_request, asked again after the wait of busy_wait while the service answers "ERR busy",
// until it answers otherwise or fails, or the program closes (then none).
std::unique_ptr<ServiceAnswer> pipe_request_when_free(std::string_view request, int timeout_seconds,
                                                      const ClientOptions& options = client_options());

// "PING" with a 3-second time-out: the first answer line, or none.
std::optional<std::string> service_ping();

// "ok" (the service answers with this version or a newer one), "outdated" (an older one),
// "none" (no answer, or an answer of another form).
std::string service_status_of(const std::optional<std::string>& ping_answer);

// "POS {drive}": the volume's journal position as the service reads it; none on any failure.
std::optional<volumes::JournalPosition> service_position(const std::string& root);

// "USN {drive} {id} {usn}": the changes since the position, Lost for "ERR lost", Unavailable
// for every other failure (a body that breaks its grammar is not applied in part).
std::expected<volumes::CatchUp, volumes::CatchUpError> service_catch_up(const std::string& root,
                                                                        std::uint64_t journal_id,
                                                                        std::int64_t next_usn);
// The body of a USN answer after its "OK" line; none when it breaks the grammar or ends early.
std::optional<volumes::CatchUp> read_usn_body(const volumes::LineSource& next_line);

// "SCAN {drive}[ ALL]" with a 120-second time-out: the service's listing of the volume, asked
// again while the service is busy (pipe_request_when_free); none on any other failure.
std::optional<volumes::ScanListing> service_scan(const std::string& root, bool include_all);

// "EVENTS {drive}": the volume's file events as the service sees them (for a process without
// the right to watch a whole file system), handed to the sink batch by batch on a thread of the
// source's own. A stream that ends or breaks its grammar while the source lives is reported as
// lost events. Fails when the service does not answer "OK".
Result<std::unique_ptr<fs_watch::EventSource>> service_events(const std::string& root, fs_watch::TreeWatcher::Sink sink);

// Reads the batches of an event stream after its "OK" line, each handed to the sink, until the
// stream ends (true) or breaks its grammar (false). Empty batches (the keep-alive) are skipped.
bool read_event_stream(const volumes::LineSource& next_line, const fs_watch::TreeWatcher::Sink& sink);

}  // namespace sorvik::service
