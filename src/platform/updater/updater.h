// The updater: asks the release manifest whether a newer release exists, downloads its package
// and installs it only when the package's minisign signature verifies against the public key of
// the build-time configuration. HTTPS only, certificates checked.
//
// The manifest ("latest.json") is one JSON object:
//   {"version": "9.35.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature>"}}}
// where the signature is the text of the package's ".minisig" file or its standard Base64. The
// package is the program file itself; installing replaces the running executable's file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace sorvik::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // minisign public key (configuration form)
  std::string current_version;
  // Extra trust anchors for the TLS check (PEM file); none = the system store only.
  std::optional<std::filesystem::path> ca_file;
  // The file replaced by an install; none = the running executable.
  std::optional<std::filesystem::path> install_target;
};

// The updater settings of the plug-in map ({"endpoints": [...], "pubkey": "..."}).
UpdaterConfig config_from_plugin_settings(const nlohmann::json& settings, std::string current_version);

struct Release {
  std::string version;
  std::string notes;  // "" when the manifest has none
  std::string date;
  std::string url;
  std::string signature;
  nlohmann::json raw;  // the whole manifest
};

// -1, 0 or 1 as a is older than, equal to or newer than b (semantic versions; a leading "v" is
// allowed). Fails on a text that is not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

// The manifest's release when it is newer than the current version; none otherwise.
Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view current_version);

// Fetches a URL over HTTPS; the body, at most `max_bytes`.
Result<std::string> https_get(const std::string& url, std::size_t max_bytes,
                              const std::optional<std::filesystem::path>& ca_file);

// Asks the endpoints for a newer release.
Result<std::optional<Release>> check_for_release(const UpdaterConfig& config);

// Downloads the release's package, verifies its signature and replaces the install target with
// it (written beside it, then renamed over it). Nothing is replaced unless the signature holds.
Status download_and_install(const UpdaterConfig& config, const Release& release);

// The page's updater commands: "check" keeps the found release under a resource id that
// "download_and_install" names. Thread-safe.
class UpdaterService {
 public:
  explicit UpdaterService(UpdaterConfig config) : config_(std::move(config)) {}
  const UpdaterConfig& config() const { return config_; }

  // null, or {rid, currentVersion, version, date, body, rawJson}.
  Result<nlohmann::json> check();
  Status download_and_install(std::int64_t rid);

 private:
  UpdaterConfig config_;
  std::mutex mu_;
  std::int64_t next_rid_ = 1;
  std::map<std::int64_t, Release> releases_;
};

}  // namespace sorvik::updater
