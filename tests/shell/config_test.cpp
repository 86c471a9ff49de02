// The build-time configuration, the capability check of plug-in commands, and the security
// policy and asset hashes of the served page.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <brotli/encode.h>
#include <sodium.h>

#include "platform/shell/config.h"
#include "platform/shell/embedded.h"
#include "platform/shell/page_server.h"
#include "platform/shell/shell.h"

namespace sorvik::shell {
namespace {

// Returns by value, so a test may change its own copy, as the placeholder test does when it swaps
// the assets.
ShellConfig context() {
  auto c = build_context();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return *c;
}

// Builds a source expression as a Content-Security-Policy writes it: the quoted algorithm name and
// the digest in standard base64 with padding. The 32 digest bytes become 44 characters plus the
// terminating NUL, so 64 bytes of buffer are enough.
std::string sha256_source(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Cuts the value of one directive out of a policy. The name has to stand at the start or after ";
// ", so it cannot match the tail of a longer name, and the value runs to the next semicolon. From
// "default-src 'self'; img-src 'self' data:" the name img-src yields "'self' data:". A missing
// directive yields an empty string.
std::string directive(const std::string& policy, const std::string& name) {
  std::smatch m;
  if (std::regex_search(policy, m, std::regex("(^|; )" + name + " ([^;]*)"))) return m[2];
  return {};
}

TEST(ShellConfig, WindowIdentityAndPlugins) {
  auto c = context();
  EXPECT_EQ(c.version, "9.34.5");
  EXPECT_EQ(c.identifier, "app.sorvik");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 820);
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_FALSE(c.window.visible);
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"][0], "sorvik");
  const auto& updater = c.plugins["updater"];
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  // Four bytes for each of 32 by 32 pixels, 4096 in all.
  EXPECT_EQ(c.icon_rgba.size(), 32u * 32u * 4u);
}

TEST(ShellCapabilities, ResolvedGrantsOfTheMainWindow) {
  auto c = context();
  // The same 98 is the sum of the counts per plug-in below, so a permission added or removed
  // changes both places.
  EXPECT_EQ(c.capabilities.grants.size(), 98u);
  EXPECT_EQ(c.capabilities.grants.at("plugin:process|restart").size(), 2u);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : c.capabilities.grants) {
    // "plugin:" takes 7 characters and the name ends at the bar: in "plugin:dialog|open" the bar
    // is at index 13, which leaves the 6 characters "dialog".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    if (name != "plugin:process|restart") {
      EXPECT_EQ(grants.size(), 1u) << name;
    }
  }
  std::map<std::string, int> expected{{"app", 7},  {"deep-link", 1}, {"dialog", 3}, {"event", 4},
                                      {"image", 5}, {"menu", 22},     {"path", 8},   {"process", 2},
                                      {"resources", 1}, {"tray", 11}, {"updater", 4}, {"webview", 4},
                                      {"window", 26}};
  // Comparing whole maps also catches a plug-in that is missing from the grants or was not
  // expected there.
  EXPECT_EQ(per_plugin, expected);
}

TEST(ShellCapabilities, CheckOfPluginCommands) {
  auto c = context();
  struct Case { std::string command, window; bool local, allowed; };
  // The last two cases repeat the first with one thing changed, the window label or the local
  // origin, so each is shown to be enough for a refusal on its own.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:window|is_visible", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:dialog|open", "second", true, false},
      {"plugin:dialog|open", "main", false, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.capabilities.allows(k.command, k.window, k.local), k.allowed)
        << k.command << " from " << k.window << (k.local ? "" : " (remote)");
}

TEST(ShellCapabilities, FaultyCatalogueFailsToResolve) {
  auto catalogue = nlohmann::json::parse(embedded::permissions_json());
  // Each entry is the sole permission of its capability, so a single one that cannot be resolved
  // must fail the whole set instead of being skipped.
  for (const char* bad : {"dialog:allow-nothing", "nosuch:default", "dialog:deny-open", "plain"}) {
    nlohmann::json cap = {{"windows", {"main"}}, {"permissions", {bad}}};
    EXPECT_FALSE(resolve_capabilities(catalogue, cap).has_value()) << bad;
  }
  nlohmann::json aliases = {{"windows", {"main"}}, {"permissions", {"dialog:allow-ask"}}};
  auto set = resolve_capabilities(catalogue, aliases);
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->grants.size(), 1u);
  // Grants are keyed by the command, not by the permission: allow-ask ends up as the command
  // "message".
  EXPECT_TRUE(set->grants.contains("plugin:dialog|message"));
}

TEST(ShellPage, ScriptHashesMatchTheServedModules) {
  auto c = context();
  std::set<std::string> listed(c.assets->script_hashes.begin(), c.assets->script_hashes.end());
  std::size_t scripts = 0;
  for (const auto& asset : c.assets->assets) {
    if (!asset.path.ends_with(".js")) continue;
    ++scripts;
    auto served = serve_page_file(c, asset.path);
    ASSERT_EQ(served.status, 200) << asset.path;
    EXPECT_EQ(served.mime, "text/javascript; charset=utf-8");
    EXPECT_TRUE(served.csp.empty()) << "only HTML carries the policy";
    // The hash is taken over the body as served, because a browser hashes the script text it
    // receives and not the stored form.
    EXPECT_TRUE(listed.contains(sha256_source(served.body))) << asset.path;
  }
  // The loop proves that every script is listed; equal counts add that no listed hash lacks a
  // script. Two script files with identical bytes would count once in the set but twice in
  // scripts.
  EXPECT_EQ(listed.size(), scripts);
  EXPECT_EQ(serve_page_file(c, "/assets/missing.js").status, 404);
}

TEST(ShellPage, PolicyOfIndexHasOneFreshStyleNonce) {
  auto c = context();
  auto first = serve_page_file(c, "/");
  auto second = serve_page_file(c, "/index.html?x=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.mime, "text/html; charset=utf-8");
  EXPECT_EQ(first.body.find(kStyleNoncePlaceholder), std::string::npos);

  auto style = directive(first.csp, "style-src");
  std::smatch m;
  // The match holds iterators into style, so style has to stay a named string for as long as m is
  // read.
  ASSERT_TRUE(std::regex_search(style, m, std::regex("'nonce-([0-9a-f]{32})'"))) << first.csp;
  // Searching from one character past the first match keeps it from finding itself.
  EXPECT_EQ(style.find("'nonce-", m.position(0) + 1), std::string::npos) << "one nonce only";
  // The nonce in the header must be the very one written into the page, or the browser would not
  // match the style element to it.
  EXPECT_NE(first.body.find("nonce=\"" + m[1].str() + "\""), std::string::npos);
  EXPECT_NE(first.csp, second.csp) << "a fresh nonce per load";

  auto script = directive(first.csp, "script-src");
  EXPECT_TRUE(script.starts_with("'self'"));
  EXPECT_EQ(script.find("nonce"), std::string::npos);
  // Scripts are admitted by hash, so every listed hash has to appear in the directive.
  for (auto h : c.assets->script_hashes) EXPECT_NE(script.find(h), std::string::npos);
  EXPECT_EQ(directive(first.csp, "default-src"), "'self'");
  EXPECT_EQ(directive(first.csp, "img-src"), "'self' data:");
  EXPECT_EQ(directive(first.csp, "object-src"), "'none'");
  EXPECT_EQ(directive(first.csp, "connect-src"), "ipc: http://ipc.localhost");
  // The optional third argument is an extra origin for connect-src, appended after the fixed ones.
  EXPECT_EQ(directive(serve_page_file(c, "/", "http://127.0.0.1:9").csp, "connect-src"),
            "ipc: http://ipc.localhost http://127.0.0.1:9");
  // The page needs an entry even though its list is empty: no inline script of index.html is
  // hashed.
  ASSERT_TRUE(c.assets->inline_script_hashes.contains("/index.html"));
  EXPECT_TRUE(c.assets->inline_script_hashes.at("/index.html").empty());
}

TEST(ShellPage, EveryPlaceholderGetsItsOwnNonceInItsDirective) {
  // A made-up page with two style placeholders and one script placeholder, to give the counts 2
  // and 1 below.
  std::string html = "<style nonce=\"__SORVIK_STYLE_NONCE__\"></style><script nonce=\"__SORVIK_SCRIPT_NONCE__\">"
                     "</script><style nonce=\"__SORVIK_STYLE_NONCE__\"></style>";
  std::string packed(BrotliEncoderMaxCompressedSize(html.size()), '\0');
  // Goes in as the capacity of the buffer and comes out as the compressed length, which then
  // bounds the asset's bytes.
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                                    reinterpret_cast<const uint8_t*>(html.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  // The asset only points into packed, and the configuration below only points to the table, so
  // these locals must outlive the request.
  const Asset assets[] = {{"/index.html", {reinterpret_cast<const uint8_t*>(packed.data()), size}}};
  AssetTable table{assets, {}, {}};
  auto c = context();
  c.assets = &table;
  auto page = serve_page_file(c, "/");
  ASSERT_EQ(page.status, 200);
  std::regex nonce("'nonce-[0-9a-f]{32}'");
  // Counts matches by walking the regex iterator to its end. A temporary passed as d lives until
  // the call returns, which is long enough for the iterators.
  auto count = [&](const std::string& d) {
    return std::distance(std::sregex_iterator(d.begin(), d.end(), nonce), std::sregex_iterator());
  };
  EXPECT_EQ(count(directive(page.csp, "style-src")), 2);
  EXPECT_EQ(count(directive(page.csp, "script-src")), 1);
  // Both placeholders begin with this prefix, so one search shows that neither kind is left.
  EXPECT_EQ(page.body.find("__SORVIK_"), std::string::npos);
}

TEST(ShellMode, ChosenFromTheEnvironment) {
  struct Case { const char* display; const char* wayland; const char* forced; ShellMode mode; };
  // Either display variable is enough for the window, an empty value counts as unset, and
  // SORVIK_SHELL overrides a display that is present.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, ShellMode::Headless}, {":1", nullptr, nullptr, ShellMode::Gui},
      {nullptr, "wayland-0", nullptr, ShellMode::Gui},  {"", "", nullptr, ShellMode::Headless},
      {":1", nullptr, "headless", ShellMode::Headless}, {":1", nullptr, "gui", ShellMode::Gui},
  };
  auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
  // The values are copied because the pointer from getenv may not survive a later setenv; had
  // tells an unset variable from an empty one.
  std::string saved[3];
  const char* keys[] = {"DISPLAY", "WAYLAND_DISPLAY", "SORVIK_SHELL"};
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(keys[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  for (const auto& k : cases) {
    set("DISPLAY", k.display);
    set("WAYLAND_DISPLAY", k.wayland);
    set("SORVIK_SHELL", k.forced);
    EXPECT_EQ(choose_mode(), k.mode) << (k.display ? k.display : "-") << " " << (k.wayland ? k.wayland : "-");
  }
  // The environment belongs to the whole process, so later tests must find it as it was. The loop
  // above uses EXPECT, so a failed case still gets here.
  for (int i = 0; i < 3; ++i) set(keys[i], had[i] ? saved[i].c_str() : nullptr);
}

}  // namespace
}  // namespace sorvik::shell
