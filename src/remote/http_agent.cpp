// libcurl behind the NAS client's agent: one easy handle per request in flight, one kept idle.
#include "remote/http_agent.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "text/text.h"

namespace sorvik::remote {
namespace {

// Sends a request over libcurl and follows redirects in its own loop, one send_one call per hop.
// send takes a handle from the agent, or makes one when none is idle, and gives it back on the way
// out so that its connection can be reused. Before each further hop it compares the origins of the
// two addresses and decides whether that hop goes out, with which credentials and with which body.
// on_body fills a BodySink during the transfer, and send_one reads the sink afterwards to tell a
// cut-off reply from other failures.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // the scheme's default port when none is written
};

// Scheme, host and port of an address; an address without a scheme is https (as requests
// send it).
std::optional<UrlParts> url_parts(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string lowered(scheme);
      for (char& ch : lowered) ch = text::ascii_lower(ch);
      out = UrlParts{std::move(lowered), host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

struct BodySink {
  CURL* curl = nullptr;
  std::string data;
  std::size_t max_error_body = 0;
  std::size_t max_body = 0;
  bool error_body_dropped = false;
  bool too_large = false;
};

std::size_t on_body(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  // The two limits end differently: past max_error_body the text is dropped but the transfer runs
  // on, so that the status still reaches the caller, while past max_body the transfer is cut off.
  // Redirect replies fall under max_body. The bytes counted are those after gzip decoding.
  if (status >= 400) {
    // A failed reply's body beyond the limit reads as empty; the rest is consumed unread.
    if (sink->error_body_dropped) return n;
    if (sink->data.size() + n > sink->max_error_body) {
      sink->error_body_dropped = true;
      sink->data.clear();
      sink->data.shrink_to_fit();
      return n;
    }
  } else if (sink->data.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpAgent::Handle {
  CURL* curl = nullptr;
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

bool credentials_may_follow(std::string_view from, std::string_view to) {
  const auto a = url_parts(from);
  const auto b = url_parts(to);
  if (!a || !b) return false;
  return a->scheme == b->scheme && text::ascii_iequals(a->host, b->host) && a->port == b->port;
}

bool is_downgrade(std::string_view from, std::string_view to) {
  const auto a = url_parts(from);
  const auto b = url_parts(to);
  if (!a) return false;
  // A target that cannot be read is no safer than plain http.
  return a->scheme == "https" && (!b || b->scheme != "https");
}

HttpAgent::HttpAgent(HttpSettings settings) : settings_(settings) { init_curl_once(); }

HttpAgent::~HttpAgent() = default;

std::unique_ptr<HttpAgent::Handle> HttpAgent::take_handle() {
  {
    std::lock_guard lock(mu_);
    // Moving out leaves idle_ null, so two requests cannot get the same handle; an easy handle
    // must not be used by two threads at once.
    if (idle_) return std::move(idle_);
  }
  return std::make_unique<Handle>();
}

void HttpAgent::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  // When a handle is already idle, this one is destroyed on return and its connection closed.
  if (!idle_) idle_ = std::move(handle);
}

namespace {

struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  bool with_credentials = true;
  bool redirected = false;  // a redirect target: the API token ("Authorization") stays behind
};

HttpOutcome send_one(CURL* c, const HttpSettings& s, const HttpRequest& request, const Hop& hop,
                     std::string& redirect_to) {
  // Clears the options of the previous hop or request but keeps open connections, which is what
  // makes reusing the handle worthwhile.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.curl = c;
  sink.max_error_body = s.max_error_body;
  sink.max_body = request.max_body != 0 ? request.max_body : s.max_body;

  SList headers;
  headers.add("Expect:");                                               // no 100-continue round trip for larger bodies
  if (hop.method == "POST" && !hop.body) headers.add("Content-Type:");  // a POST without body names no type
  for (const auto& [k, v] : request.headers) headers.add(k + ": " + v);
  if (hop.with_credentials) {
    for (const auto& [k, v] : request.credentials) {
      if (!(hop.redirected && k == "Authorization")) headers.add(k + ": " + v);
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // libcurl's total limit counts connecting as well, hence the sum: 30,000 + 30,000 gives 60,000
  // ms with the defaults. Each hop has its own limit, so a chain of redirects can take longer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>((s.connect_timeout + s.read_timeout).count()));
  // An empty proxy string also turns off the proxies named in environment variables such as
  // http_proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Sorvik");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (hop.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (hop.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      // libcurl keeps this pointer without copying the body, so hop.body must stay unchanged until
      // the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before rc, because a write callback that returns 0 ends as CURLE_WRITE_ERROR, whose
  // text would hide the real reason.
  if (sink.too_large) {
    TransportError e{fmt::format("the reply is longer than {} bytes", sink.max_body)};
    e.too_large = true;
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text = fmt::format("{}: {}", text, errbuf);
    return std::unexpected(TransportError{std::move(text), rc == CURLE_OPERATION_TIMEDOUT && status != 0});
  }
  redirect_to.clear();
  if (is_redirect(status)) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // libcurl has already resolved a relative Location against the current URL. The string belongs
    // to the handle, so it is copied. Without a Location, the redirect reply itself goes back to
    // the caller as the result.
    if (location != nullptr) redirect_to = location;
  }
  return HttpReply{status, sink.error_body_dropped ? std::string() : std::move(sink.data)};
}

}  // namespace

HttpOutcome HttpAgent::send(const HttpRequest& request) {
  auto handle = take_handle();
  if (handle->curl == nullptr) return std::unexpected(TransportError{"cannot create an HTTP handle"});
  Hop hop{request.method, request.url, request.body, true, false};
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto outcome = send_one(handle->curl, settings_, request, hop, next);
    if (!outcome || next.empty()) {
      give_back(std::move(handle));
      return outcome;
    }
    // With max_redirects at 5, the counter runs from 0 to 4 for the five that are followed; the
    // sixth redirect meets 5 >= 5 and fails, so at most six requests go out.
    if (redirects >= settings_.max_redirects) {
      give_back(std::move(handle));
      return std::unexpected(TransportError{fmt::format("too many redirects (more than {})", settings_.max_redirects)});
    }
    if (is_downgrade(hop.url, next)) {
      // What comes back over plain http could be anyone's: the reply is not believed.
      give_back(std::move(handle));
      return std::unexpected(TransportError{fmt::format("redirect from https to {} refused", next)});
    }
    const long status = outcome->status;
    // Once dropped, the credentials stay dropped: after a hop from one server to another and back,
    // the last request still goes without them. A change from http to https counts as another
    // origin too.
    const bool keep = hop.with_credentials && credentials_may_follow(hop.url, next);
    if (status == 301 || status == 302 || status == 303) {
      // A redirected POST goes on as a GET for these three, while 307 and 308 keep method and
      // body. The body is cleared first, because the next line changes the method that both tests
      // read.
      if (hop.method == "POST") hop.body.reset();
      if (hop.method == "POST") hop.method = "GET";
    } else if (hop.body && !keep) {
      // A body can carry a password: it goes on only to the same origin.
      give_back(std::move(handle));
      return std::unexpected(
          TransportError{fmt::format("redirect to {} refused: the request would leave the server", next)});
    }
    hop.with_credentials = keep;
    hop.redirected = true;
    hop.url = std::move(next);
  }
}

}  // namespace sorvik::remote
