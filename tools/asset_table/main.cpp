// Build-time generator of the page's asset table: compresses every file of the built page
// with Brotli, hashes its scripts with SHA-256, and writes one C++ source that also carries
// the configuration files and the default window icon. Without a built page it writes a
// small placeholder page so that the program still builds and shows something.
//
//   sorvik_asset_table --dist ui/dist --config ui/config --out compiled_assets.cpp
//                      [--update-endpoint URL] [--update-pubkey KEY] [--extra NAME=FILE]...
// An extra file (made by the build, such as the licence list) is served as /NAME.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dist, config, out;
  std::string endpoint, pubkey;
  std::vector<std::string> extras;  // "name=file": a file made by the build, served as /name
};

constexpr const char* kPlaceholderPage =
    "<!doctype html>\n<html lang=\"ko\"><head><meta charset=\"UTF-8\"><title>Sorvik</title>"
    "<style nonce=\"__SORVIK_STYLE_NONCE__\">body{font-family:sans-serif;margin:40px;color:#475569;"
    "background:#f8fafc}</style></head><body><div id=\"root\"><h1>Sorvik</h1>"
    "<p>The page was not built. Run <code>make build</code> (npm run build in ui/).</p>"
    "</div></body></html>\n";

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string brotli(const std::string& data, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "asset_table: brotli failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// "'sha256-" + Base64(SHA-256(bytes)) + "'"
std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The hashes of the inline scripts of an HTML page (script elements without "src").
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  for (size_t pos = low.find("<script"); pos != std::string::npos; pos = low.find("<script", pos + 7)) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool external = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
    if (!external) out.push_back(script_hash(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
  }
  return out;
}

void emit_bytes(std::ostream& os, const std::string& name, std::string_view bytes) {
  os << "const std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) os << " 0";
  os << "\n};\n";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A 32 x 32 RGBA icon: a blue rounded square with a white magnifier.
std::string make_icon() {
  std::string px(32 * 32 * 4, '\0');
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&px[(y * 32 + x) * 4]);
      double cx = std::clamp(x + 0.5, 6.0, 26.0), cy = std::clamp(y + 0.5, 6.0, 26.0);
      bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= 6.0;
      if (!inside) continue;
      p[0] = 0x00, p[1] = 0x66, p[2] = 0xcc, p[3] = 0xff;
      double r = std::hypot(x + 0.5 - 14.0, y + 0.5 - 14.0);
      bool ring = r >= 5.0 && r <= 7.5;
      double d = (x + 0.5 - 19.0) - (y + 0.5 - 19.0);
      bool handle = std::abs(d) <= 2.0 && x >= 18 && y >= 18 && x <= 25 && y <= 25;
      if (ring || handle) p[0] = p[1] = p[2] = 0xff;
    }
  return px;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dist")
      o.dist = v;
    else if (k == "--config")
      o.config = v;
    else if (k == "--out")
      o.out = v;
    else if (k == "--update-endpoint")
      o.endpoint = v;
    else if (k == "--update-pubkey")
      o.pubkey = v;
    else if (k == "--extra")
      o.extras.push_back(v);
    else
      return false;
  }
  return !o.config.empty() && !o.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o) || sodium_init() < 0) {
    std::fprintf(stderr,
                 "usage: sorvik_asset_table --dist DIR --config DIR --out FILE "
                 "[--update-endpoint URL] [--update-pubkey KEY] [--extra NAME=FILE]...\n");
    return 2;
  }

  // The page's files, by URL path.
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!o.dist.empty() && fs::is_regular_file(o.dist / "index.html", ec)) {
    for (auto it = fs::recursive_directory_iterator(o.dist, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto rel = fs::relative(it->path(), o.dist).generic_string();
      if (rel.starts_with(".") || rel.find("/.") != std::string::npos) continue;
      std::string bytes;
      if (!read_file(it->path(), bytes)) {
        std::fprintf(stderr, "asset_table: cannot read %s\n", it->path().c_str());
        return 1;
      }
      files["/" + rel] = std::move(bytes);
    }
  }
  bool built = !files.empty();
  if (!built) files["/index.html"] = kPlaceholderPage;
  for (const auto& extra : o.extras) {
    const auto eq = extra.find('=');
    std::string bytes;
    if (eq == std::string::npos || !read_file(extra.substr(eq + 1), bytes)) {
      std::fprintf(stderr, "asset_table: cannot read the extra file %s\n", extra.c_str());
      return 1;
    }
    files["/" + extra.substr(0, eq)] = std::move(bytes);
  }

  std::string config, capabilities, permissions;
  if (!read_file(o.config / "sorvik.conf.json", config) ||
      !read_file(o.config / "capabilities" / "main.json", capabilities) ||
      !read_file(o.config / "permissions.json", permissions)) {
    std::fprintf(stderr, "asset_table: missing configuration files in %s\n", o.config.c_str());
    return 1;
  }
  auto conf = nlohmann::json::parse(config, nullptr, false);
  if (conf.is_discarded()) {
    std::fprintf(stderr, "asset_table: sorvik.conf.json is not valid JSON\n");
    return 1;
  }
  if (!o.endpoint.empty()) conf["plugins"]["updater"]["endpoints"] = {o.endpoint};
  if (!o.pubkey.empty()) conf["plugins"]["updater"]["pubkey"] = o.pubkey;
  config = conf.dump(2);

  std::ostringstream os;
  os << "// Generated by tools/asset_table from the built page and ui/config. Do not edit.\n"
     << "#include <cstdint>\n#include <string_view>\n\n"
     << "#include \"platform/shell/embedded.h\"\n#include \"platform/shell/shell.h\"\n\n"
     << "namespace sorvik::shell {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;
  int n = 0;
  for (const auto& [path, bytes] : files) {
    bool text = path.ends_with(".js") || path.ends_with(".css") || path.ends_with(".html") || path.ends_with(".svg") ||
                path.ends_with(".json") || path.ends_with(".txt");
    emit_bytes(os, "kFile" + std::to_string(n++), brotli(bytes, text));
    if (path.ends_with(".js") || path.ends_with(".mjs")) hashes.push_back(script_hash(bytes));
    if (path.ends_with(".html")) inline_hashes[path] = inline_script_hashes(bytes);
  }
  emit_bytes(os, "kConfig", config);
  emit_bytes(os, "kCapabilities", capabilities);
  emit_bytes(os, "kPermissions", permissions);
  emit_bytes(os, "kIcon", make_icon());

  os << "\nconst Asset kAssets[] = {\n";
  n = 0;
  for (const auto& [path, _] : files) os << "  {" << cpp_string(path) << ", kFile" << n++ << "},\n";
  os << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) os << "  " << cpp_string(h) << ",\n";
  if (hashes.empty()) os << "  \"\",\n";
  os << "};\n\nstd::string_view text_of(const std::uint8_t* p, std::size_t n) {\n"
     << "  return {reinterpret_cast<const char*>(p), n};\n}\n\n}  // namespace\n\n"
     << "const AssetTable& compiled_assets() {\n  static const AssetTable table{\n"
     << "      kAssets, std::span<const std::string_view>(kScriptHashes, " << hashes.size() << "),\n      {";
  for (const auto& [page, list] : inline_hashes) {
    os << "{" << cpp_string(page) << ", {";
    for (const auto& h : list) os << cpp_string(h) << ", ";
    os << "}}, ";
  }
  os << "}};\n  return table;\n}\n\nnamespace embedded {\n"
     << "std::string_view config_json() { return text_of(kConfig, " << config.size() << "); }\n"
     << "std::string_view capabilities_json() { return text_of(kCapabilities, " << capabilities.size() << "); }\n"
     << "std::string_view permissions_json() { return text_of(kPermissions, " << permissions.size() << "); }\n"
     << "std::span<const std::uint8_t> window_icon_rgba() { return kIcon; }\n"
     << "bool page_built() { return " << (built ? "true" : "false") << "; }\n"
     << "}  // namespace embedded\n}  // namespace sorvik::shell\n";

  // Rewrite only on change, so an unchanged page does not rebuild the program.
  std::string old;
  if (read_file(o.out, old) && old == os.str()) return 0;
  fs::create_directories(o.out.parent_path(), ec);
  std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
  out << os.str();
  if (!out) {
    std::fprintf(stderr, "asset_table: cannot write %s\n", o.out.c_str());
    return 1;
  }
  std::printf("asset_table: %zu files, %zu script hashes%s\n", files.size(), hashes.size(),
              built ? "" : " (placeholder page)");
  return 0;
}
