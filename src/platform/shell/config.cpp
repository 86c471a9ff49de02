// The build-time configuration: parsed once from the embedded configuration files.
#include "platform/shell/config.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/shell/embedded.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;

// "allow-emit-to" -> "emit_to".
std::string command_of(std::string_view permission_tail) {
  std::string out(permission_tail);
  // The caller has already cut "allow-", so only the dashes change here; the result has to match
  // the spelling in the catalogue's "commands" list.
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The command name the page sends for a command of a catalogue group: "core:app" -> "app".
std::string full_name(std::string_view group, std::string_view command) {
  // A group without the "core:" prefix keeps its whole name. Group "core:event" with command
  // "emit_to" gives "plugin:event|emit_to", the key under which the grant is stored and later
  // looked up.
  if (group.starts_with("core:")) group.remove_prefix(5);
  return fmt::format("plugin:{}|{}", group, command);
}

// The commands one permission of a group names.
Result<std::set<std::string>> commands_of_permission(const json& catalogue, const std::string& group,
                                                     const std::string& permission) {
  auto g = catalogue.find(group);
  if (g == catalogue.end()) return fail(AppError::msg(fmt::format("unknown permission group {}", group)));
  std::set<std::string> out;
  if (permission == "default") {
    // Entries are permission names inside the same group, written without the group, and each goes
    // back through this function. So the list may name aliases and "allow-" permissions, but not
    // "default" itself.
    for (const auto& p : g->value("default", json::array())) {
      auto sub = commands_of_permission(catalogue, group, p.get<std::string>());
      if (!sub) return fail(sub.error());
      out.insert(sub->begin(), sub->end());
    }
    return out;
  }
  // Aliases are tried before the "allow-" form, so an alias wins over a command permission of the
  // same name. Its entries are command names, used as written.
  if (auto aliases = g->find("aliases"); aliases != g->end() && aliases->contains(permission)) {
    for (const auto& c : (*aliases)[permission]) out.insert(full_name(group, c.get<std::string>()));
    return out;
  }
  // Any other kind of permission fails the whole load instead of being skipped, so a configuration
  // is never applied in part.
  if (!permission.starts_with("allow-"))
    return fail(AppError::msg(fmt::format("unsupported permission {}:{}", group, permission)));
  auto command = command_of(std::string_view(permission).substr(6));
  const auto& commands = (*g)["commands"];
  if (std::find(commands.begin(), commands.end(), command) == commands.end())
    return fail(AppError::msg(fmt::format("unknown permission {}:{}", group, permission)));
  out.insert(full_name(group, command));
  return out;
}

// A permission reference of a capability file: "core:default" is every core group's default.
Result<std::set<std::string>> resolve_reference(const json& catalogue, const std::string& ref) {
  // Handled before the split below, which would look for a group called "core".
  if (ref == "core:default") {
    std::set<std::string> out;
    for (const auto& [group, _] : catalogue.items()) {
      if (!group.starts_with("core:")) continue;
      auto sub = commands_of_permission(catalogue, group, "default");
      if (!sub) return fail(sub.error());
      out.insert(sub->begin(), sub->end());
    }
    return out;
  }
  // Group names may hold a colon themselves, so the last one separates: "core:event:allow-emit-to"
  // gives the group "core:event" and the permission "allow-emit-to".
  auto colon = ref.rfind(':');
  if (colon == std::string::npos) return fail(AppError::msg(fmt::format("bad permission {}", ref)));
  return commands_of_permission(catalogue, ref.substr(0, colon), ref.substr(colon + 1));
}

}  // namespace

bool CapabilitySet::allows(std::string_view command, std::string_view window_label,
                           bool local_page) const {
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  // One grant must pass both tests by itself; the origin of one and the window of another do not
  // add up.
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) {
    if (g.local_only && !local_page) return false;
    // Patterns are compared as whole labels, with no wildcards; a grant with an empty list matches
    // no window.
    return std::find(g.window_patterns.begin(), g.window_patterns.end(), window_label) !=
           g.window_patterns.end();
  });
}

Result<CapabilitySet> resolve_capabilities(const json& catalogue, const json& capability) {
  // Checked first because value() throws on anything but an object.
  if (!catalogue.is_object() || !capability.is_object())
    return fail(AppError::msg("capability files must be JSON objects"));
  Grant grant;
  // Without a "local" key the grant is the narrow one, for local pages only.
  grant.local_only = capability.value("local", true);
  for (const auto& w : capability.value("windows", json::array())) grant.window_patterns.push_back(w);
  CapabilitySet set;
  for (const auto& ref : capability.value("permissions", json::array())) {
    auto commands = resolve_reference(catalogue, ref.get<std::string>());
    if (!commands) return fail(commands.error());
    // Every command gets its own copy of the grant. References that overlap add equal grants,
    // which do not change what allows() answers.
    for (const auto& c : *commands) set.grants[c].push_back(grant);
  }
  return set;
}

Result<ShellConfig> parse_context(std::string_view config_text, std::string_view capability_text,
                                  std::string_view catalogue_text) {
  // With exceptions turned off, a syntax error gives a discarded value, tested below for all three
  // texts at once.
  auto config = json::parse(config_text, nullptr, false);
  auto capability = json::parse(capability_text, nullptr, false);
  auto catalogue = json::parse(catalogue_text, nullptr, false);
  if (config.is_discarded() || capability.is_discarded() || catalogue.is_discarded())
    return fail(AppError::msg("the build-time configuration is not valid JSON"));
  // at() throws on a missing key and the conversions on a wrong type, also inside
  // resolve_capabilities; the catch turns both into an error result.
  try {
    ShellConfig out;
    out.product_name = config.at("productName");
    out.version = config.at("version");
    out.identifier = config.at("identifier");
    const auto& windows = config.at("app").at("windows");
    if (windows.size() != 1) return fail(AppError::msg("the configuration must declare one window"));
    const auto& w = windows[0];
    out.window.label = w.at("label");
    out.window.url = w.at("url");
    out.window.title = w.at("title");
    out.window.width = w.at("width");
    out.window.height = w.at("height");
    out.window.min_width = w.at("minWidth");
    out.window.min_height = w.at("minHeight");
    out.window.visible = w.at("visible");
    // The policy is an array of pairs, so the directives keep their written order, which a JSON
    // object would sort by name.
    for (const auto& d : config.at("app").at("security").at("csp"))
      out.csp.emplace_back(d.at(0).get<std::string>(), d.at(1).get<std::string>());
    out.plugins = config.value("plugins", json::object());
    auto caps = resolve_capabilities(catalogue, capability);
    if (!caps) return fail(caps.error());
    out.capabilities = std::move(*caps);
    return out;
  } catch (const json::exception& e) {
    return fail(AppError::msg(fmt::format("bad build-time configuration: {}", e.what())));
  }
}

Result<ShellConfig> build_context() {
  auto out = parse_context(embedded::config_json(), embedded::capabilities_json(),
                           embedded::permissions_json());
  if (!out) return out;
  // Only the address is kept, so the assets must outlive the configuration.
  out->assets = &compiled_assets();
  out->icon_rgba = embedded::window_icon_rgba();
  return out;
}

// allows() answers false both for a command without grants and for one refused here, so its result
// alone cannot choose between these two texts.
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string command_not_allowed(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace sorvik::shell
