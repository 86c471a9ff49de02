// A NAS search server of our own for the client's tests: cpp-httplib on 127.0.0.1 (port 0),
// answering each path with scripted replies (status, body or a long streamed body, headers; a
// reply may also hold the connection without answering, or answer only when released) and recording every request with
// its headers and body.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvik::remote::testing {

// A long body sent piece by piece, so that the server holds no copy of it: head, then `count`
// times `unit`, then tail.
struct Stream {
  std::string head, unit, tail;
  std::size_t count = 0;
  std::size_t size() const { return head.size() + unit.size() * count + tail.size(); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::multimap<std::string, std::string> headers;
  bool hang = false;                            // keep the connection open without answering until the server stops
  std::optional<Stream> stream = std::nullopt;  // sent in place of body
  bool held = false;                            // answer only once release() is called
};

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class NasServer {
 public:
  explicit NasServer(const std::string& bind_host = "127.0.0.1") {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // One request per connection, so that stopping never waits for an idle client connection.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port(bind_host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~NasServer() { stop(); }

  // Stops answering; later connections to the port are refused.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Lets the held replies answer.
  void release() {
    {
      std::lock_guard lock(mu_);
      held_released_ = true;
    }
    released_.notify_all();
  }

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  // The reply of a method and path from now on (earlier scripts of it are dropped).
  void script(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    scripts_[method + " " + path] = {std::move(reply)};
  }
  // Queues a further reply: each request takes the first queued one; the last stays.
  void then(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    scripts_[method + " " + path].push_back(std::move(reply));
  }
  void script(const std::string& method, const std::string& path, int status, std::string body) {
    script(method, path, Reply{status, std::move(body), {}, false});
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  std::vector<Recorded> requests_to(const std::string& path) const {
    std::vector<Recorded> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    recorded_.clear();
  }

 private:
  // Writes the stream from `offset` on, up to about 64 KiB.
  static bool write_piece(const Stream& s, std::size_t offset, httplib::DataSink& sink) {
    std::string piece;
    std::size_t at = offset;
    if (at < s.head.size()) {
      piece = s.head.substr(at);
      at = s.head.size();
    }
    const std::size_t units_end = s.head.size() + s.unit.size() * s.count;
    while (at < units_end && piece.size() < 64 * 1024) {
      const std::size_t within = (at - s.head.size()) % s.unit.size();
      piece += s.unit.substr(within);
      at += s.unit.size() - within;
    }
    if (at >= units_end && piece.size() < 64 * 1024) piece += s.tail.substr(at - units_end);
    return sink.write(piece.data(), piece.size());
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Reply reply{404, "no script", {}, false};
    {
      std::unique_lock lock(mu_);
      recorded_.push_back({req.method, req.path, req.body, req.headers});
      auto it = scripts_.find(req.method + " " + req.path);
      if (it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      if (reply.hang) {
        released_.wait(lock, [this] { return stopping_; });
        return;
      }
      if (reply.held) {
        released_.wait(lock, [this] { return stopping_ || held_released_; });
        if (stopping_) return;
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream) {
      auto stream = std::make_shared<Stream>(*reply.stream);
      res.set_content_provider(stream->size(), "application/json",
                               [stream](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return write_piece(*stream, offset, sink);
                               });
      return;
    }
    res.set_content(reply.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards scripts_, recorded_, stopping_, held_released_
  std::condition_variable released_;
  bool stopping_ = false;
  bool held_released_ = false;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Recorded> recorded_;
};

// A port that refuses connections: bound once, then closed.
inline int refused_port() {
  NasServer s;
  const int port = s.port();
  s.stop();
  return port;
}

}  // namespace sorvik::remote::testing
