// The accelerator parser and the two shortcut services.
#include "platform/hotkey/hotkey.h"
#include "text/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>

#ifdef SORVIK_HAVE_KEYBINDER
#include <keybinder.h>
#endif

namespace sorvik::hotkey {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The characters go through unsigned char because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a name already in lower case. Several spellings share one bit: "cmdorctrl" means Control
// here, while "cmd" alone means Super.
std::optional<std::uint8_t> modifier_of(const std::string& name) {
  static const std::map<std::string, std::uint8_t, std::less<>> table = {
      {"commandorcontrol", kControl}, {"cmdorctrl", kControl}, {"commandorctrl", kControl},
      {"cmdorcontrol", kControl},     {"control", kControl},   {"ctrl", kControl},
      {"shift", kShift},              {"alt", kAlt},           {"option", kAlt},
      {"super", kSuper},              {"meta", kSuper},        {"command", kSuper},
      {"cmd", kSuper},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Turns a lower-case name into the key name that gtk_string() appends. Letters and digits stand
// for themselves; other single characters, such as "-", fall through to the table.
std::optional<std::string> key_of(const std::string& name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (std::isalnum(static_cast<unsigned char>(c))) return std::string(1, c);
  }
  // Function keys F1 to F24: "f12" gives 1, then 1 * 10 + 2 = 12. "f05" is refused for its leading
  // zero and "f25" for its range. A lone "f" was already taken as the letter above. Returning
  // early hides no table entry, since none starts with "f".
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1 && n <= 24 && name[1] != '0') return fmt::format("F{}", n);
    return std::nullopt;
  }
  // "plus" has to be spelled out, because parse_accelerator splits at every '+' sign.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"space", "space"},        {"tab", "Tab"},           {"enter", "Return"},
      {"return", "Return"},      {"escape", "Escape"},     {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},    {"del", "Delete"},
      {"insert", "Insert"},      {"home", "Home"},         {"end", "End"},
      {"pageup", "Page_Up"},     {"pagedown", "Page_Down"}, {"up", "Up"},
      {"down", "Down"},          {"left", "Left"},         {"right", "Right"},
      {"arrowup", "Up"},         {"arrowdown", "Down"},    {"arrowleft", "Left"},
      {"arrowright", "Right"},   {"plus", "plus"},         {"minus", "minus"},
      {"-", "minus"},            {"=", "equal"},           {",", "comma"},
      {".", "period"},           {"/", "slash"},           {";", "semicolon"},
      {"'", "apostrophe"},       {"[", "bracketleft"},     {"]", "bracketright"},
      {"\\", "backslash"},       {"`", "grave"},           {"printscreen", "Print"},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The modifiers come out in a fixed order whatever order they were typed in, so "Shift+Ctrl+A" and
// "ctrl+shift+a" both give "<Control><Shift>a". KeybinderShortcuts relies on this, as the string
// is its map key.
std::string Accelerator::gtk_string() const {
  std::string out;
  if (modifiers & kControl) out += "<Control>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kSuper) out += "<Super>";
  out += key;
  return out;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("\"{}\": {}", text, why));
  };
  // Checked ahead of the loop, which would otherwise report blank text as an empty part between
  // '+' signs.
  if (text::trim_white_space(text).empty()) return bad("empty shortcut");
  Accelerator accel;
  bool have_key = false;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing '+' is caught: after "Ctrl+" start is 5, the
  // size, and the empty rest is refused. Without a trailing '+', start ends at size + 1 and the
  // loop stops.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    const std::string token = lower(text::trim_white_space(text.substr(start, plus - start)));
    start = plus + 1;
    if (token.empty()) return bad("empty part between '+' signs");
    if (auto m = modifier_of(token)) {
      if (have_key) return bad("modifiers must come before the key");
      // A modifier given twice sets the same bit again and is accepted.
      accel.modifiers |= *m;
      continue;
    }
    auto key = key_of(token);
    if (!key) return bad(fmt::format("unknown key \"{}\"", token));
    if (have_key) return bad("more than one key");
    accel.key = *key;
    have_key = true;
  }
  // Reached with modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return bad("no key after the modifiers");
  return accel;
}

namespace {

// Stands in where shortcuts cannot work, so callers need no null check: registering fails with the
// stored reason, unregistering succeeds as there is nothing to undo, and a handler is dropped.
class UnavailableShortcuts final : public GlobalShortcut {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  bool is_registered(const Accelerator&) const override { return false; }
  std::expected<void, std::string> register_shortcut(const Accelerator&) override {
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> unregister_shortcut(const Accelerator&) override { return {}; }
  void set_handler(Handler) override {}

 private:
  std::string reason_;
};

#ifdef SORVIK_HAVE_KEYBINDER
// Binds shortcuts through keybinder and keeps the bound ones in registered_, keyed by their GTK
// string. The library is handed `this` with each binding, so the object must stay at one address
// while anything is bound.
class KeybinderShortcuts final : public GlobalShortcut {
 public:
  KeybinderShortcuts() { keybinder_init(); }
  ~KeybinderShortcuts() override {
    // Without this the library would go on calling on_key with a pointer to a destroyed object.
    for (const auto& [keys, accel] : registered_) keybinder_unbind(keys.c_str(), &on_key);
  }

  bool is_registered(const Accelerator& accel) const override {
    return registered_.contains(accel.gtk_string());
  }

  std::expected<void, std::string> register_shortcut(const Accelerator& accel) override {
    const std::string keys = accel.gtk_string();
    // Registering a held shortcut again succeeds without a second binding, which would call the
    // handler twice for one press.
    if (registered_.contains(keys)) return {};
    if (!keybinder_bind(keys.c_str(), &on_key, this)) {
      return std::unexpected(
          fmt::format("the shortcut {} could not be registered (another program may hold it)", keys));
    }
    // Recorded only once the bind succeeded, so the destructor and unregister_shortcut unbind
    // nothing that was refused.
    registered_.emplace(keys, accel);
    return {};
  }

  std::expected<void, std::string> unregister_shortcut(const Accelerator& accel) override {
    const std::string keys = accel.gtk_string();
    if (registered_.erase(keys) == 0) return std::unexpected(fmt::format("{} is not registered", keys));
    keybinder_unbind(keys.c_str(), &on_key);
    return {};
  }

  void set_handler(Handler handler) override { handler_ = std::move(handler); }

 private:
  // keybinder reports presses only.
  static void on_key(const char* keystring, void* user_data) {
    auto* self = static_cast<KeybinderShortcuts*>(user_data);
    // The library passes back the string that was bound, and the map turns it into the Accelerator
    // the handler expects. A press is ignored if its entry is gone or no handler is set.
    auto it = self->registered_.find(keystring);
    if (it == self->registered_.end() || !self->handler_) return;
    self->handler_(it->second, ShortcutState::Pressed);
  }

  std::map<std::string, Accelerator> registered_;
  Handler handler_;
};
#endif

}  // namespace

std::shared_ptr<GlobalShortcut> make_unavailable_shortcuts(std::string reason) {
  return std::make_shared<UnavailableShortcuts>(std::move(reason));
}

std::shared_ptr<GlobalShortcut> make_system_shortcuts() {
#ifdef SORVIK_HAVE_KEYBINDER
  // The display is tested first, so keybinder is asked only when there is one. GTK must have
  // opened its display before this call; until then the default display is null and the
  // unavailable service is returned.
  if (gdk_display_get_default() != nullptr && keybinder_supported()) {
    return std::make_shared<KeybinderShortcuts>();
  }
  return make_unavailable_shortcuts(
      "global shortcuts need an X11 session; this session has none (Wayland or no display)");
#else
  return make_unavailable_shortcuts("global shortcuts are not available in this build");
#endif
}

}  // namespace sorvik::hotkey
