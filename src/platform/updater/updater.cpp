// Release manifest, HTTPS downloads and the verified install.
#include "platform/updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "platform/updater/minisign.h"
#include "core/fd_io.h"

namespace sorvik::updater {

namespace fs = std::filesystem;

namespace {

// Finds a newer release in a JSON manifest, fetches its package over HTTPS and swaps it in for the
// program file. A check takes the first manifest it can fetch and compares versions, and the
// service stores a newer release under a number. An install looks that number up, downloads the
// package into memory, verifies the signature and only then writes to disk, so a rejected package
// leaves the target untouched. The service's mutex guards the number counter and the stored
// releases, and is not held during network or disk work.
constexpr std::size_t kManifestMax = 1 << 20;
// Bodies are collected in memory, so these limits bound memory use as well: 1 MiB for a manifest,
// 512 MiB for a package.
constexpr std::size_t kPackageMax = std::size_t{512} << 20;

// Tried in this order, so an entry for the exact architecture wins over the general one.
constexpr std::string_view kPlatformKeys[] = {"linux-x86_64", "linux"};

AppError update_error(std::string text) { return AppError::msg(std::move(text)); }

struct Version {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;
};

// "v1.2.0-rc.1+b7" gives the core 1, 2, 0 and the pre-release parts "rc" and "1". Fails unless the
// core is exactly three numbers that fit 64 bits, and on an empty part in either half.
Result<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Cut before the search for '-', so that a dash in the build metadata, as in "1.0.0+a-b", does
  // not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      v.pre.emplace_back(pre.substr(0, dot));
      if (v.pre.back().empty()) return fail(update_error(fmt::format("not a version: {}", s)));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  while (true) {
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit without an error, so the end pointer has to be
    // checked too: "3x" would otherwise pass as 3.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) {
      return fail(update_error(fmt::format("not a version: {}", s)));
    }
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (v.core.size() != 3) return fail(update_error(fmt::format("not a version: {}", s)));
  return v;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// No pre-release parts rank above having some. Otherwise parts are compared pairwise, numbers
// below words, and a list that is the beginning of the other is lower: alpha, alpha.1, beta, then
// the release itself.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Numbers stay text, so their size cannot overflow. Without leading zeros the longer one is
      // larger, which puts "9" before "10"; at equal length the text comparison below agrees with
      // numeric order.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    }
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_big = false;
};

// libcurl calls this for each chunk received. Returning less than n makes it abort the transfer,
// so the body never grows beyond max; exactly max bytes are still accepted.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->body.size() + n > sink->max) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(ptr, n);
  return n;
}

void curl_global() {
  // The static initialiser runs the global set-up once, even when several threads make their first
  // request together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Writes `bytes` next to `target` and renames it over it, keeping an executable mode.
Status replace_file(const fs::path& target, std::string_view bytes) {
  // Being in the target's folder keeps both names on one file system, which rename requires. The
  // process id separates updates by different processes: "app" in process 77 gives
  // ".app.update77".
  const fs::path tmp = target.parent_path() / fmt::format(".{}.update{}", target.filename().string(), ::getpid());
  // fs-gate: own our own executable, replaced by the update
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) {
    return fail(update_error(fmt::format("Can't install the update in {}: {}",
                                         target.parent_path().string(), std::strerror(errno))));
  }
  // The data is flushed before the rename, so the target's name is not given to contents that have
  // yet to reach the disk.
  const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved because close may change errno; a failed rename reports its own errno instead.
  const int err = errno;
  ::close(fd);
  // rename runs only after a complete write. It swaps the directory entry, so a process running
  // from the old file keeps that file, whereas opening a running executable for writing fails on
  // Linux.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {  // fs-gate: own our own executable, replaced by the update
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());  // fs-gate: own our own executable, replaced by the update
    return fail(update_error(fmt::format("Can't install the update: {}", std::strerror(e))));
  }
  return {};
}

}  // namespace

// Missing keys and values of the wrong type are skipped without an error. An empty endpoint list
// is reported by the check, an empty key by the install.
UpdaterConfig config_from_plugin_settings(const nlohmann::json& settings, std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  if (!settings.is_object()) return c;
  if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) c.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) {
    c.pubkey = it->get<std::string>();
  }
  return c;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return fail(va.error());
  auto vb = parse_version(b);
  if (!vb) return fail(vb.error());
  // parse_version accepts exactly three core numbers, so this bound stays in range.
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  return compare_pre(va->pre, vb->pre);
}

Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view current_version) {
  // The false argument turns exceptions off; malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(update_error("the release manifest is not valid JSON"));
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) {
    return fail(update_error("the release manifest has no version"));
  }
  auto cmp = compare_versions(version->get<std::string>(), current_version);
  if (!cmp) return fail(cmp.error());
  // Decided before the package entries are read, so a manifest of the same or an older version
  // means no update even when its platforms are missing.
  if (*cmp <= 0) return std::optional<Release>{};

  Release r;
  r.version = version->get<std::string>();
  if (!r.version.empty() && (r.version[0] == 'v' || r.version[0] == 'V')) r.version.erase(0, 1);
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = j.find("pub_date"); d != j.end() && d->is_string()) r.date = d->get<std::string>();
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) {
    return fail(update_error("the release manifest lists no platforms"));
  }
  for (std::string_view key : kPlatformKeys) {
    auto p = platforms->find(std::string(key));
    if (p == platforms->end() || !p->is_object()) continue;
    auto url = p->find("url");
    auto sig = p->find("signature");
    // A platform entry without a URL or signature fails the manifest; only an absent or non-object
    // entry lets the next key be tried.
    if (url == p->end() || !url->is_string() || sig == p->end() || !sig->is_string()) {
      return fail(update_error("the release manifest's package entry is incomplete"));
    }
    r.url = url->get<std::string>();
    r.signature = sig->get<std::string>();
    // url and sig are iterators into j, so their strings are copied out before j is moved.
    r.raw = std::move(j);
    return std::optional<Release>(std::move(r));
  }
  return fail(update_error("the release has no package for this platform"));
}

Result<std::string> https_get(const std::string& url, std::size_t max_bytes,
                              const std::optional<fs::path>& ca_file) {
  curl_global();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(update_error("the HTTP client could not start"));
  Sink sink;
  sink.max = max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have a protocol list of their own, without which an HTTPS address could lead on to
  // plain HTTP.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  // Together with the next option, gives up when less than 1 byte per second arrives for 60
  // seconds. A slow download may take as long as it needs, but a stalled one ends.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for timeouts, which is a hazard in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Sorvik-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the stop made by on_data also shows up there as a write error that
  // would hide the cause.
  if (sink.too_big) return fail(update_error(fmt::format("{} is larger than expected", url)));
  if (rc != CURLE_OK) {
    return fail(update_error(fmt::format("Could not fetch {}: {}", url,
                                         errbuf[0] ? errbuf : curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error page counts as a successful transfer for libcurl, so the status needs its own
  // check. After redirects it is that of the last response.
  if (status != 200) return fail(update_error(fmt::format("Could not fetch {}: HTTP status {}", url, status)));
  return std::move(sink.body);
}

Result<std::optional<Release>> check_for_release(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail(update_error("no update endpoint is configured"));
  AppError last = update_error("no update endpoint is configured");
  for (const auto& endpoint : config.endpoints) {
    auto body = https_get(endpoint, kManifestMax, config.ca_file);
    if (!body) {
      last = body.error();
      continue;
    }
    // The first endpoint that can be fetched decides. Later ones are tried only after a failed
    // fetch, not after an invalid manifest or one with nothing newer.
    return parse_manifest(*body, config.current_version);
  }
  return fail(last);
}

Status download_and_install(const UpdaterConfig& config, const Release& release) {
  // Parsed first, so an unusable key fails before anything is downloaded.
  auto key = parse_public_key(config.pubkey);
  if (!key) return fail(key.error());
  auto package = https_get(release.url, kPackageMax, config.ca_file);
  if (!package) return fail(package.error());
  if (auto ok = verify_signature(*package, release.signature, *key); !ok) return fail(ok.error());
  fs::path target;
  if (config.install_target) {
    target = *config.install_target;
  } else {
    std::error_code ec;
    target = fs::read_symlink("/proc/self/exe", ec);  // fs-gate: system /proc/self/exe
    if (ec) return fail(update_error(fmt::format("Can't find the installed program: {}", ec.message())));
  }
  return replace_file(target, *package);
}

// Each release found gets a new number, even when an earlier check found the same version. Entries
// are not removed here, so numbers handed out before still work.
Result<nlohmann::json> UpdaterService::check() {
  auto release = check_for_release(config_);
  if (!release) return fail(release.error());
  if (!*release) return nlohmann::json(nullptr);
  std::lock_guard lock(mu_);
  const std::int64_t rid = next_rid_++;
  // The release has been moved into the map, so the reply is built from the stored entry.
  const Release& r = releases_.emplace(rid, std::move(**release)).first->second;
  return nlohmann::json{{"rid", rid},
                        {"currentVersion", config_.current_version},
                        {"version", r.version},
                        {"date", r.date},
                        {"body", r.notes},
                        {"rawJson", r.raw}};
}

Status UpdaterService::download_and_install(std::int64_t rid) {
  Release release;
  {
    std::lock_guard lock(mu_);
    auto it = releases_.find(rid);
    if (it == releases_.end()) return fail(update_error("unknown update resource"));
    // Copied, so that the install does not depend on the map once the lock is released.
    release = it->second;
  }
  // Qualified to reach the free function; the bare name would find this member.
  return updater::download_and_install(config_, release);
}

}  // namespace sorvik::updater
