// Tray, hotkey, second-start and deep-link callbacks.
#include "app/window_callbacks.h"

#include <cctype>

#include <fmt/format.h>

#include "core/log.h"

#include "app/close.h"
#include "app/desktop.h"
#include "core/language.h"

namespace sorvik {

namespace {

// Answers tray, hotkey, second-start and link events by showing, hiding or closing the main window
// and passing links on. Window work goes through host_of, which gives null when the desktop state,
// its host or the main window is absent, so the window step is then skipped. Links from a second
// start are picked by links_of_args and handed by deliver_links to a registered listener or
// straight to on_deep_link, which checks the whole list before passing each URL to the link
// handler.
std::shared_ptr<DesktopHost> host_of(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  if (!d || !d->host || !d->host->has_main_window()) return nullptr;
  return d->host;
}

// The URL scheme: letters, digits, '+', '-' and '.' up to the first ':', starting with a letter.
std::optional<std::string> scheme_of(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // The cast matters: the ctype functions are undefined for negative values, which a plain char
    // gives for non-ASCII bytes where it is signed.
    const auto c = static_cast<unsigned char>(text[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

void deliver_links(const AppContext& ctx, const std::vector<std::string>& urls) {
  auto d = desktop_of(ctx);
  if (d && d->deep_link_listener) {
    d->deep_link_listener(urls);
    return;
  }
  on_deep_link(ctx, nlohmann::json(urls));
}

}  // namespace

bool is_app_link(std::string_view text) {
  auto scheme = scheme_of(text);
  return scheme && *scheme == "sorvik";
}

std::vector<std::string> links_of_args(const std::vector<std::string>& args) {
  // Any further argument makes the result empty, even when one of them is a link.
  if (args.size() == 2 && is_app_link(args[1])) return {args[1]};
  return {};
}

void show_main_window(const AppContext& ctx) {
  auto host = host_of(ctx);
  if (!host) return;
  host->show_window();
  host->unminimize_window();
  host->focus_window();
}

std::vector<tray::MenuItem> build_tray_menu() {
  return {
      {"open", std::string(pick_text("Sorvik 열기", "Open Sorvik", "Sorvik を開く"))},
      {"quit", std::string(tr("종료", "Quit"))},
  };
}

void rebuild_tray_menu(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  if (!d || !d->tray) return;
  (void)d->tray->set_menu(build_tray_menu());
}

void on_tray_icon_event(const AppContext& ctx, const tray::IconEvent& event) {
  if (event.kind != tray::IconEvent::Kind::Click) return;
  // Acting only on the release keeps the press of the same click from showing the window a second
  // time.
  if (event.button != tray::MouseButton::Left || event.state != tray::ButtonState::Up) return;
  show_main_window(ctx);
}

void on_menu_event(const AppContext& ctx, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(ctx);
  } else if (item_id == "quit") {
    begin_close(ctx);
  }
}

void on_global_shortcut(const AppContext& ctx, hotkey::ShortcutState state) {
  if (state != hotkey::ShortcutState::Pressed) return;
  auto host = host_of(ctx);
  if (!host) return;
  // A window that is visible but behind others is not hidden; it falls through and is brought to
  // the front, so the hotkey hides only what already has the focus.
  if (host->window_visible() && host->window_focused()) {
    host->hide_window();
    return;
  }
  show_main_window(ctx);
  host->eval(SUMMON_SCRIPT);
}

void on_second_instance(const AppContext& ctx, const std::vector<std::string>& args, const std::string&) {
  // A start without a link still raises the window below.
  if (auto links = links_of_args(args); !links.empty()) deliver_links(ctx, links);
  show_main_window(ctx);
}

void on_deep_link(const AppContext& ctx, const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  // The whole list is checked before any URL is handled, so one element that isn't a string drops
  // the payload with no partial effect.
  for (const auto& item : payload) {
    if (!item.is_string()) return;
  }
  auto d = desktop_of(ctx);
  for (const auto& item : payload) {
    const std::string url = item.get<std::string>();
    diag("[deep-link] received: {}", url);
    if (auto host = host_of(ctx)) {
      host->unminimize_window();
      host->focus_window();
    }
    if (d && d->deep_link_handler) {
      d->deep_link_handler(ctx, url);
    } else {
      diag("[deep-link] ignored (no link handler): {}", url);
    }
  }
}

}  // namespace sorvik
