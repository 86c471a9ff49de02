// One running instance per user. The first start listens on a Unix socket in $XDG_RUNTIME_DIR
// (or the data folder); a later start connects, hands over its arguments and working folder,
// and exits. Only peers of the same user are answered.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace sorvik::single_instance {

// What a later start hands to the running instance.
struct Message {
  std::vector<std::string> args;  // its whole command line, program path first
  std::string cwd;                // its working folder
};

// The socket: $XDG_RUNTIME_DIR/sorvik-instance.sock, else "instance.sock" in `fallback_dir`.
std::filesystem::path socket_path(const std::filesystem::path& fallback_dir);

// The listening side, owned by the first instance. Destroying it stops the listener and removes
// the socket.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the thread that accepts later starts; each message goes to `on_message` on that
  // thread (hand it to the event loop yourself). Call once.
  void start(std::function<void(Message)> on_message);

  // From now on later starts are told that this instance is closing (their message is not
  // taken): they wait for it to end instead of handing over to it. Any thread.
  void mark_closing();

  // Removes the socket file while it is still this listener's, so that no later start reaches
  // this instance again. Any thread, any number of times; the listener thread is left alone.
  void withdraw();

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The message was handed to the instance already running.
struct Forwarded {};
// The running instance is closing: the message was not taken. Wait for the instance to end
// (its data folder's lock is let go) and acquire again.
struct InstanceClosing {};

// Becomes the instance (a Listener) or forwards `message` to the running one. A stale socket
// left by a crashed instance is replaced. Fails when the socket can be neither reached nor
// created, or the instance there does not answer.
Result<std::variant<std::unique_ptr<Listener>, Forwarded, InstanceClosing>> acquire(const std::filesystem::path& socket,
                                                                                    const Message& message);

// The message as sent on the socket (one JSON line) and back; nullopt for malformed input.
std::string encode_message(const Message& message);
std::optional<Message> decode_message(std::string_view line);

}  // namespace sorvik::single_instance
