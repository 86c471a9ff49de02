// The drive-reading service's socket server: accepts connections on its Unix socket, checks
// each peer (SO_PEERCRED: root and the users the service was installed for) and caps each
// user's connections before giving one a thread, reads one request line within a time limit,
// answers it within a deadline and closes the connection. Each user's SCAN or USN holds that
// user's one slot, and one scan or catch-up runs at a time; a request that cannot get either in
// time is answered "ERR busy". What a user is shown is what the kernel would let that user list.
// An EVENTS request holds its connection: the volume's file events, from one event group per
// volume shared by all streams, are streamed in batches until the client hangs up or the
// service stops; a user is shown an event by the folder it happened in as that folder was when
// the event was read (its handle, service/event_folders.h), never by its path. What the
// service may hold open is planned from its descriptor limit (service/descriptors.h): a user's
// streams judge one round at a time, and an event that cannot be judged reaches its stream as
// lost events ("O"), never as silence.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/scan_types.h"
#include "platform/fs_watch/tree_watcher.h"
#include "platform/user_access/user_access.h"
#include "service/deadlines.h"
#include "service/descriptors.h"
#include "service/event_folders.h"
#include "service/event_hub.h"
#include "service/protocol.h"
#include "volumes/volumes.h"

namespace sorvik::service {

// What the service does for a request. The real work reads the volumes; tests substitute.
struct ServiceWork {
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> journal_position;
  std::function<std::optional<std::vector<volumes::ScanEntry>>(const std::string& root, bool include_all)> scan_entries;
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

struct ServerOptions {
  std::filesystem::path socket_path = SERVICE_SOCKET;
  // Root is always served; this decides for everyone else. Default: the installed users.
  std::function<bool(uid_t)> peer_allowed;
  // A stand-in for the kernel's judgement of whether a user may list a folder (tests). Unset,
  // the folders are checked on a thread that carries the peer's own credentials.
  std::function<bool(uid_t, const std::string&)> may_list;
  // The whole request line must arrive within this.
  std::chrono::milliseconds read_timeout{5000};
  // A short answer, or one event batch, must be written within this.
  std::chrono::milliseconds write_timeout{30000};
  // A SCAN or USN answer must be written within this once its work is done.
  std::chrono::milliseconds answer_deadline{300000};
  // How long a request waits for its user's slot, and for the scan lock, before "ERR busy".
  std::chrono::milliseconds slot_wait{10000};
  std::chrono::milliseconds scan_lock_wait{300000};
  // Connections each user other than root may have open at once (event streams included);
  // all users together have at most what the descriptor plan gives connections.
  unsigned connections_per_user = 16;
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
  // on behalf of the peer.
  void answer(int fd, const user_access::Credentials& peer, std::string_view line);

  // Connections being answered, and volumes with a running event group.
  unsigned connections() const;
  std::size_t event_groups() const { return events_.volumes(); }

 private:
  using FolderCheck = std::function<bool(const std::string& folder)>;
  explicit Server(ServerOptions options);
  void accept_loop();
  void admit(int fd);
  void handle_client(int fd, const user_access::Credentials& peer);
  bool as_peer(const user_access::Credentials& peer, const std::function<void(const FolderCheck&)>& work);
  bool may_use_root(const user_access::Credentials& peer, const std::string& root);
  void answer_scan(int fd, const user_access::Credentials& peer, const ScanRequest& request);
  void answer_usn(int fd, const user_access::Credentials& peer, const UsnRequest& request);
  void answer_events(int fd, const user_access::Credentials& peer, const EventsRequest& request);
  std::string visible_events(const user_access::Credentials& peer, const std::string& root,
                             const std::vector<fs_watch::WatchBatch>& batches);
  // Runs `work` with the peer's rights on opened folders (the stand-in's, or the kernel's on a
  // thread with the peer's credentials); false when they could not be taken.
  bool with_folder_rights(const user_access::Credentials& peer, const std::function<void(const FolderRights&)>& work);
  bool take_slot(uid_t uid);
  void give_slot(uid_t uid);
  bool write_within(int fd, std::string_view text, std::chrono::milliseconds limit);

  ServerOptions options_;
  const DescriptorPlan plan_;  // from the descriptor limit at start
  JudgingRounds rounds_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread accept_thread_;
  Deadlines deadlines_;
  EventHub events_;

  mutable std::mutex mu_;  // guards slot_holders_, per_user_, users_clients_ and clients_
  std::condition_variable cv_;
  std::set<uid_t> slot_holders_;        // users whose SCAN or USN holds their one slot
  std::map<uid_t, unsigned> per_user_;  // open connections by user (root not counted)
  std::size_t users_clients_ = 0;       // the same, all users together
  unsigned clients_ = 0;                // connections being answered
  std::timed_mutex scan_lock_;          // one scan or catch-up at a time; taken after a slot
};

// The service mode ("--service") as systemd runs it: serves the socket until SIGTERM or SIGINT,
// then ends the process with 0; 1 when not started by systemd (silently) or when the socket
// cannot be served (another server owns it).
int run_service_main();

}  // namespace sorvik::service
