// Request rules, failure texts and the active-client test of the NAS client.
#include "remote/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/language.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::remote {
namespace {

// Turns a configured address into requests, and their outcomes into JSON or errors. Construction
// normalizes the address once; send then puts each path behind it, with the credential headers
// read at that moment. Copies of a client share the session token, the authenticated flag, the
// federate hosts and the HTTP agent, so a sign-in or a 401 seen through one copy shows in the
// others. check_remote_auth and read_response_text make the error of a failed outcome, and
// reply_json parses a reply's body.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (text::ascii_istarts_with(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::string normalized_address(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string out;
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos && is_scheme(url.substr(0, sep))) {
    for (char c : url.substr(0, sep + 3)) out += text::ascii_lower(c);
    rest = url.substr(sep + 3);
  }
  // The search for "@" ends at the first "/", since an "@" in the path belongs to no user part.
  // The last one counts, so a password that itself holds "@" is dropped whole.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest;
  return out;
}

std::string host_of_address(std::string_view base_url) {
  std::string_view s = strip_repeated(base_url, "http://");
  s = strip_repeated(s, "https://");
  s = s.substr(0, s.find('/'));
  s = s.substr(0, s.find(':'));
  return std::string(s);
}

RemoteClient::RemoteClient(std::string_view url, std::optional<std::string> api_token, HttpSettings settings)
    : base_url_(normalized_address(url)),
      host_(host_of_address(base_url_)),
      api_token_(std::move(api_token)),
      shared_(std::make_shared<SharedParts>(settings)) {}

std::optional<std::string> RemoteClient::session() const {
  std::shared_lock lock(shared_->session_mu);
  return shared_->session;
}

void RemoteClient::set_session(std::optional<std::string> token) const {
  std::unique_lock lock(shared_->session_mu);
  shared_->session = std::move(token);
}

std::vector<std::string> RemoteClient::federate_hosts() const {
  std::shared_lock lock(shared_->federate_mu);
  return shared_->federate_hosts;
}

void RemoteClient::set_federate_hosts(std::vector<std::string> hosts) const {
  std::unique_lock lock(shared_->federate_mu);
  shared_->federate_hosts = std::move(hosts);
}

bool RemoteClient::is_active() const {
  if (session()) return true;
  return api_token_.has_value() && authenticated();
}

std::vector<Header> auth_headers(const RemoteClient& client) {
  std::vector<Header> out;
  if (client.api_token()) out.emplace_back("Authorization", "Bearer " + *client.api_token());
  if (auto token = client.session()) out.emplace_back("X-Session-Token", std::move(*token));
  return out;
}

HttpOutcome RemoteClient::send(std::string_view method, std::string_view path, const std::optional<Json>& body,
                               const ReplyBound& bound) const {
  HttpRequest request;
  request.max_body = bound.max_bytes;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  request.credentials = auth_headers(*this);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return shared_->agent.send(request);
}

AppError read_response_text(const HttpOutcome& failure) {
  if (!failure) return AppError::msg(fmt::format("transport: {}", failure.error().text));
  return AppError::msg(fmt::format("HTTP {}: {}", failure->status, text::to_valid_utf8(failure->body)));
}

AppError check_remote_auth(const RemoteClient& client, const HttpOutcome& failure) {
  // A transport failure has no status and so leaves the sign-in alone. After a 401, is_active
  // gives false on every copy until the session or the flag is set again.
  if (failure && failure->status == 401) {
    client.set_session(std::nullopt);
    client.set_authenticated(false);
    clear_remote_open_paths();
    return AppError::auth_expired();
  }
  return read_response_text(failure);
}

Result<Json> reply_json(const HttpOutcome& reply, const ReplyBound& bound) {
  // The status is not looked at here, so a caller must test succeeded first; a 500 with a JSON
  // body would otherwise come back as a value.
  if (!reply) {
    // Reading the body of a reply that had begun timed out: the time-out text alone.
    if (reply.error().timed_out_in_body) return fail(AppError::msg(fmt::format("io: {}", reply.error().text)));
    return fail(read_response_text(reply));
  }
  auto parsed = parse_json(reply->body, bound.json);
  if (!parsed) return fail(json_read_error(parsed.error()));
  return std::move(*parsed);
}

std::optional<RemoteClient> current_remote_client(const AppState& state) {
  if (!state.remote) return std::nullopt;
  std::shared_lock lock(state.remote->mu);
  const auto& client = state.remote->client;
  if (!client || !client->is_active()) return std::nullopt;
  // The copy still shares the session and the agent with the stored client, so a 401 met through
  // it also ends the stored client's sign-in.
  return *client;
}

void RemoteOpenSet::add_batch(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  // The size is tested before the insert, so the set can end above kLimit: with 50,000 entries a
  // batch of 100 new paths leaves 50,100, and the next batch starts from an empty set.
  if (paths_.size() > kLimit) paths_.clear();
  paths_.insert(paths.begin(), paths.end());
}

bool RemoteOpenSet::contains(std::string_view path) const {
  std::lock_guard lock(mu_);
  return paths_.contains(std::string(path));
}

void RemoteOpenSet::clear() {
  std::lock_guard lock(mu_);
  paths_.clear();
}

std::size_t RemoteOpenSet::size() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

RemoteOpenSet& remote_open_set() {
  static RemoteOpenSet set;
  return set;
}

AppError not_connected_error() {
  return AppError::msg3("NAS 서버 미연결", "Not connected to the NAS server", "NAS サーバーに接続していません");
}

}  // namespace sorvik::remote
