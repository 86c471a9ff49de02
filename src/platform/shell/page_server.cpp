// The page's asset server, shared by the window's URI scheme and the headless HTTP server.
#include "platform/shell/page_server.h"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sodium.h>

namespace sorvik::shell {
namespace {

// Replaces every placeholder with a fresh nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  // Each placeholder gets its own nonce, and the returned list keeps the order in which they stand
  // in the page.
  for (auto pos = html.find(placeholder); pos != std::string::npos;
       pos = html.find(placeholder, pos)) {
    auto nonce = random_hex16();
    html.replace(pos, placeholder.size(), nonce);
    // Resumes the search behind the inserted text, so a nonce is not scanned again.
    pos += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

// Cuts at whichever of ? and # comes first: "/app.js?v=2#top" gives "/app.js". The result is a
// view into the argument and must not outlive it.
std::string_view strip_query(std::string_view path) {
  auto q = path.find_first_of("?#");
  return q == std::string_view::npos ? path : path.substr(0, q);
}

}  // namespace

// Exact, case-sensitive match. The pointer refers to the table's own element, so it is valid only
// while that element stays in place; null means no such path.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

std::string random_hex16() {
  // A static local, so libsodium is initialised once, on the first call, even when several threads
  // arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits for each of the 16 bytes plus the terminating zero that sodium_bin2hex writes; the
  // returned string leaves the zero out.
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 32);
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail(AppError::msg("brotli: out of memory"));
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The starting value only lets the loop run once. Input that ends too early stops it with
  // NEEDS_MORE_INPUT, which is then reported as corrupt.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Keeps just the part of the buffer that was filled: 100000 bytes of output could arrive as
    // 65536 and then 34464.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is checked, so success and failure both release it.
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail(AppError::msg("brotli: corrupt asset"));
  return out;
}

std::string_view mime_for(std::string_view path) {
  struct Entry { std::string_view ext, mime; };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".webp", "image/webp"},
  };
  for (const auto& e : kTypes)
    if (path.ends_with(e.ext)) return e.mime;
  return "application/octet-stream";
}

// Extends only directives already present in config.csp; a missing script-src, style-src or
// connect-src is not created, and its nonces or origin are then dropped.
std::string page_policy(const ShellConfig& config, std::string_view page,
                        const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, std::string_view extra_connect) {
  std::string out;
  for (const auto& [name, sources] : config.csp) {
    std::string value = sources;
    if (name == "script-src" && config.assets) {
      // Inline hashes are looked up by page path, so the keys must have the form the caller
      // passes, leading slash included.
      if (auto it = config.assets->inline_script_hashes.find(std::string(page));
          it != config.assets->inline_script_hashes.end())
        for (const auto& h : it->second) value += " " + h;
      for (auto h : config.assets->script_hashes) value += fmt::format(" {}", h);
      for (const auto& n : script_nonces) value += fmt::format(" 'nonce-{}'", n);
    }
    if (name == "style-src")
      for (const auto& n : style_nonces) value += fmt::format(" 'nonce-{}'", n);
    if (name == "connect-src" && !extra_connect.empty()) value += fmt::format(" {}", extra_connect);
    if (!out.empty()) out += "; ";
    out += name + " " + value;
  }
  return out;
}

PageResponse serve_page_file(const ShellConfig& config, std::string_view url_path,
                             std::string_view extra_connect) {
  PageResponse res;
  std::string path(strip_query(url_path));
  // Runs after the query is stripped, so "/?a=1" opens the start page too.
  if (path.empty() || path == "/") path = "/" + config.window.url;
  const Asset* asset = config.assets ? config.assets->find(path) : nullptr;
  if (!asset) {
    res.status = 404;
    res.mime = "text/plain; charset=utf-8";
    res.body = "not found";
    return res;
  }
  auto body = brotli_decompress(asset->brotli);
  if (!body) {
    res.status = 500;
    res.mime = "text/plain; charset=utf-8";
    res.body = body.error().text();
    return res;
  }
  res.mime = mime_for(path);
  res.body = std::move(*body);
  // The nonces must be in the body before the policy is built, since the policy has to list the
  // same values. For other types csp stays empty, and the headless server then sends no policy
  // header.
  if (path.ends_with(".html")) {
    auto scripts = fill_nonces(res.body, kScriptNoncePlaceholder);
    auto styles = fill_nonces(res.body, kStyleNoncePlaceholder);
    res.csp = page_policy(config, path, scripts, styles, extra_connect);
  }
  return res;
}

}  // namespace sorvik::shell
