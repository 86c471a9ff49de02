// The drive-reading service's socket server: accepts connections on its Unix socket, checks
// each peer (SO_PEERCRED: root and the users the service was installed for), reads one request
// line with a time-out, answers it and closes the connection. At most two SCAN or USN requests
// hold a slot at once, and one scan or catch-up runs at a time (slots first, then the lock). An
// EVENTS request holds its connection: the volume's file events are streamed, in batches, until
// the client hangs up or the service stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/scan_types.h"
#include "platform/fs_watch/tree_watcher.h"
#include "service/protocol.h"
#include "volumes/volumes.h"

namespace sorvik::service {

// What the service does for a request. The real work reads the volumes; tests substitute.
struct ServiceWork {
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> journal_position;
  std::function<std::optional<std::vector<volumes::ScanEntry>>(const std::string& root, bool include_all)>
      scan_entries;
  std::function<std::expected<volumes::CatchUp, volumes::CatchUpError>(const std::string& root, std::uint64_t,
                                                                         std::int64_t)>
      usn_catch_up;
  // The root is the mount point of a local volume (anything else is refused as unavailable).
  std::function<bool(const std::string& root)> is_drive_root;
  // Starts the volume's file events (file-system-wide events) with their batches to the sink.
  std::function<Result<std::unique_ptr<fs_watch::EventSource>>(const std::string& root, fs_watch::TreeWatcher::Sink)>
      watch_events;
};
ServiceWork system_work();

// The file listing the uids the service serves besides root, one decimal uid per line.
inline constexpr const char* INSTALLED_USERS_FILE = "/opt/sorvik-service/users";
// The uids of a users file; empty when it is missing, unreadable, or writable by anyone but
// its root owner (a file anyone could change must not decide who is served).
std::vector<uid_t> read_installed_users(const std::filesystem::path& file = INSTALLED_USERS_FILE);
// Adds the uid to the users file (created mode 0644), keeping each uid once.
Status record_installed_user(uid_t uid, const std::filesystem::path& file = INSTALLED_USERS_FILE);

// Whether the user (with the groups the user database gives) may list the folder: root always;
// otherwise read and search rights on it by its mode bits.
bool user_can_list(uid_t uid, const std::string& folder);

struct ServerOptions {
  std::filesystem::path socket_path = SERVICE_SOCKET;
  // Root is always served; this decides for everyone else. Default: the installed users.
  std::function<bool(uid_t)> peer_allowed;
  // Whether a served user may have the folder listed. Default: user_can_list.
  std::function<bool(uid_t, const std::string&)> may_list;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{60000};
  // An idle event stream sends an empty batch this often (the client's reads time out).
  std::chrono::milliseconds events_keepalive{30000};
  ServiceWork work = system_work();
};

class Server {
 public:
  // Binds the socket (mode 0666: every peer is checked on connection) and starts accepting.
  // Fails when another process already answers on the socket, or it cannot be bound.
  static Result<std::unique_ptr<Server>> start(ServerOptions options);
  // Stops accepting, removes the socket and waits for the connections being answered.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The answer to one request line, written to `fd` (a connection, or any descriptor in tests)
  // on behalf of the peer uid.
  void answer(int fd, uid_t peer, std::string_view line);

 private:
  explicit Server(ServerOptions options);
  void accept_loop();
  void handle_client(int fd);
  void answer_scan(int fd, uid_t peer, const ScanRequest& request);
  void answer_usn(int fd, uid_t peer, const UsnRequest& request);
  void answer_events(int fd, uid_t peer, const EventsRequest& request);
  void take_slot();
  void give_slot();

  ServerOptions options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread accept_thread_;

  std::mutex slots_mu_;  // guards slots_ and clients_
  std::condition_variable slots_cv_;
  unsigned slots_ = 0;    // SCAN and USN requests holding a slot (at most 2)
  unsigned clients_ = 0;  // connections being answered
  std::mutex scan_lock_;  // one scan or catch-up at a time; always taken after a slot
};

// The service mode ("--service") as systemd runs it: serves the socket until SIGTERM or SIGINT,
// then ends the process with 0; 1 when not started by systemd (silently) or when the socket
// cannot be served (another server owns it).
int run_service_main();

}  // namespace sorvik::service
