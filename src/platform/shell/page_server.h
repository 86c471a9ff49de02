// Serving the page from the asset table: decompression, content types, and the security
// policy sent with an HTML page (script hashes, and a fresh nonce for each placeholder).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "platform/shell/shell.h"

namespace sorvik::shell {

// The placeholders the page's HTML carries where the shell puts a nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__SORVIK_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__SORVIK_SCRIPT_NONCE__";

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::string csp;  // set for HTML pages only
};

// The answer to a GET of a URL path ("/" is "/index.html"; a query string is ignored).
// extra_connect is added to "connect-src" (the headless shell's own origin).
PageResponse serve_page_file(const ShellConfig& config, std::string_view url_path,
                             std::string_view extra_connect = {});

// The policy for one HTML page with the nonces given to its placeholders.
std::string page_policy(const ShellConfig& config, std::string_view page,
                        const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, std::string_view extra_connect);

// 16 random bytes as 32 hexadecimal characters (nonces, tokens).
std::string random_hex16();

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data);
std::string_view mime_for(std::string_view path);

}  // namespace sorvik::shell
