// The GTK form of the shell: one GtkWindow with a WebKit web view that loads the page from the
// asset table through the "sorvik-app" URI scheme, takes commands through a script message
// handler that answers with a reply, and receives events by script evaluation.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/shell/gtk_actions.h"
#include "platform/shell/page_server.h"
#include "platform/shell/shell_impl.h"
#include "platform/shell/stopped_panel.h"
#include "platform/shell/x11_focus.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kMessageHandler = "sorvik";

std::string page_origin() { return fmt::format("{}://localhost", kPageScheme); }

// Owns one GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* v) : p(v) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(Shell::Impl& impl) : impl_(impl) {}

  ~GtkBackend() override {
    if (current_ == this) current_ = nullptr;
    if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (signal_source_) g_source_remove(signal_source_);
    if (int_source_) g_source_remove(int_source_);
  }

  Status build() {
    if (!gtk_init_check(nullptr, nullptr)) return fail(AppError::shell("cannot open the display"));
    const WindowConfig& wc = impl_.config.window;

    WebKitWebContext* context = webkit_web_context_get_default();
    set_preferred_languages(context);
    current_ = this;
    if (!scheme_registered_) {
      webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &GtkBackend::on_scheme,
                                             nullptr, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
      scheme_registered_ = true;
    }

    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&GtkBackend::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kMessageHandler, nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm_, nullptr));
    g_object_unref(ucm_);  // the view holds it
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_ended), this);
    // No toolkit tooltip windows over the page: one could cover a control a popover has just put
    // under it and take its click, or stay behind as an empty box. The page draws its own.
    g_signal_connect(view, "query-tooltip", G_CALLBACK(&GtkBackend::on_query_tooltip), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon();
    // The page, or in its place the panel of a page that keeps stopping.
    stack_ = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(stack_), view, kPageChild);
    stopped_ = std::make_unique<StoppedPanel>([this] { reload_after_stop(); });
    gtk_stack_add_named(GTK_STACK(stack_), stopped_->widget(), kStoppedChild);
    gtk_widget_show(view);
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
    gtk_container_add(GTK_CONTAINER(window_), stack_);
    gtk_widget_show(stack_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkBackend::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkBackend::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), this);
    gtk_widget_realize(window_);
    if (wc.visible) show();
    return {};
  }

  void post(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          try {
            (*f)();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[shell] task failed: %s\n", e.what());
          }
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void start() override {
    signal_source_ = g_unix_signal_add(SIGTERM, &GtkBackend::on_stop_signal, this);
    int_source_ = g_unix_signal_add(SIGINT, &GtkBackend::on_stop_signal, this);
    load_page("");
  }

  void run_loop() override {
    if (!impl_.loop_ended) gtk_main();
  }

  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void show() override {
    if (!window_) return;
    gtk_widget_show(window_);
    visible_ = true;
  }
  void hide() override {
    if (!window_) return;
    gtk_widget_hide(window_);
    visible_ = false;
    focused_ = false;
  }
  void focus() override {
    if (window_ && visible_) gtk_window_present(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  // On the event-loop thread the focus is asked of the display server (see x11_focus.h);
  // elsewhere the last known answer is given.
  WindowState state() const override {
    if (window_ && g_main_context_is_owner(g_main_context_default())) {
      if (auto focus = x11_has_input_focus(window_)) focused_ = *focus && visible_;
    }
    return {visible_.load(), focused_.load()};
  }

  void deliver_event(const std::string& name, const std::string& payload_json) override {
    eval(fmt::format("window.__SORVIK__&&window.__SORVIK__.dispatch({},{})",
                     json(name).dump(-1, ' ', true, json::error_handler_t::replace), payload_json));
  }

  void eval(const std::string& script) override {
    post([this, script] {
      if (view_ && window_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
  }

  // Opens in a real folder, not the "Recent" list, so that Open is ready and a typed path is
  // taken relative to a folder.
  void pick_folder(const FolderDialog& request, ReplyFn reply) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               window_ ? GTK_WINDOW(window_) : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.folder.c_str());
    auto* held = new ReplyFn(std::move(reply));
    g_object_set_data_full(G_OBJECT(dialog), "sorvik-reply", held,
                           [](gpointer p) { delete static_cast<ReplyFn*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                       auto* r = static_cast<ReplyFn*>(g_object_get_data(G_OBJECT(d), "sorvik-reply"));
                       ojson answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (path) answer = std::string(path);
                         g_free(path);
                       }
                       (*r)(true, std::move(answer));
                       g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  std::optional<std::size_t> message_dialog(const WindowServices::MessageDialog& d) override {
    return run_and_wait<std::optional<std::size_t>>(
        [d](auto done) { gtk_actions::show_message(d, std::move(done)); }, std::nullopt);
  }

  Result<std::optional<std::string>> save_dialog(const WindowServices::SaveDialog& d) override {
    return run_and_wait<std::optional<std::string>>(
        [this, d](auto done) { gtk_actions::show_save(window_ ? GTK_WINDOW(window_) : nullptr, d, std::move(done)); },
        std::nullopt);
  }

  Status set_clipboard_files(const std::vector<std::string>& uris) override {
    const bool ok = run_and_wait<bool>([uris](auto done) { done(gtk_actions::set_clipboard_files(uris)); }, false);
    if (!ok) return fail(AppError::shell("clipboard set: the clipboard cannot be taken"));
    return {};
  }

  Status start_file_drag(const std::vector<std::string>& uris) override {
    post([this, uris] {
      GdkPixbuf* icon = drag_icon();
      auto started = gtk_actions::begin_file_drag(uris, icon);
      if (icon) g_object_unref(icon);
      if (!started) std::fprintf(stderr, "[drag] 끌기 실패: %s\n", started.error().text().c_str());
    });
    return {};
  }

  Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                    std::function<void(std::size_t)> chosen) override {
    post([this, labels, x, y, chosen = std::move(chosen)]() mutable {
      if (!window_ || !view_) {
        std::fprintf(stderr, "[shellmenu] the window is closed\n");
        return;
      }
      gtk_actions::popup_menu(window_, GTK_WIDGET(view_), webkit_web_view_get_zoom_level(view_), labels, x, y,
                              std::move(chosen));
    });
    return {};
  }

 private:
  // Runs start on the event-loop thread and waits for the answer it passes to its callback;
  // `dropped` when the loop ended before answering.
  template <class T>
  T run_and_wait(std::function<void(std::function<void(T)>)> start, T dropped) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([start = std::move(start), promise] {
      start([promise](T value) { promise->set_value(std::move(value)); });
    });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return dropped;
    }
  }

  // The page's address; `query` ("recovered=crashed") tells a reloaded page why it was reloaded.
  void load_page(std::string_view query) {
    auto url = fmt::format("{}/{}", page_origin(), impl_.config.window.url);
    if (!query.empty()) url += fmt::format("?{}", query);
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // The web process that ran the page ended (a crash, its memory limit): as a browser does,
  // the page is loaded again in a new one and told so, so that it can say what happened. A page
  // that keeps ending its process is not reloaded more than a few times a minute: the window
  // then says so and offers to reload it.
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    const char* why = memory                                 ? "exceeded its memory limit"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                             : "was ended";
    const auto now = std::chrono::steady_clock::now();
    auto& times = self->page_reloads_;
    times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return now - t > kReloadWindow; }),
                times.end());
    if (times.size() >= kReloadsPerWindow) {
      diag("[shell] the page's web process {}; not reloaded again ({} reloads within a minute)", why, times.size());
      append_app_log("webview", fmt::format("web process {}; not reloaded again", why));
      self->show_stopped(memory);
      return;
    }
    times.push_back(now);
    diag("[shell] the page's web process {}; reloading the page", why);
    append_app_log("webview", fmt::format("web process {}; page reloaded", why));
    if (self->view_) self->load_page(memory ? "recovered=memory" : "recovered=crashed");
  }

  void show_stopped(bool memory) {
    if (!stack_ || !stopped_) return;
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), kStoppedChild);
    stopped_->present(memory);
  }

  // The user's reload after the page kept stopping: a new start, with the whole allowance of
  // automatic reloads again.
  void reload_after_stop() {
    if (!view_ || !stack_) return;
    page_reloads_.clear();
    diag("[shell] the page is reloaded at the user's request");
    append_app_log("webview", "page reloaded at the user's request");
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    load_page("");
  }

  // The program's icon under the pointer while files are dragged.
  GdkPixbuf* drag_icon() const {
    auto icon = impl_.config.icon_rgba;
    if (icon.size() != 32 * 32 * 4) return nullptr;
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
  }

  // The page's language tag follows the user's language settings (LANGUAGE, LC_ALL, LANG), also
  // when the C library lacks that locale: "ko_KR.UTF-8" becomes "ko-KR".
  static void set_preferred_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
      std::string name(*n);
      if (name == "C" || name == "POSIX" || name.starts_with("C.")) continue;
      name = name.substr(0, name.find_first_of(".@"));
      std::replace(name.begin(), name.end(), '_', '-');
      if (!name.empty() && std::find(tags.begin(), tags.end(), name) == tags.end()) tags.push_back(name);
    }
    if (tags.empty()) return;
    std::vector<const gchar*> list;
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }

  void set_icon() {
    auto icon = impl_.config.icon_rgba;
    if (icon.size() != 32 * 32 * 4) return;
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }

  bool page_is_local() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(page_origin() + "/");
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    GtkBackend* self = current_;
    if (!self) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell is closed");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto page = serve_page_file(self->impl_.config, path ? path : "/");
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    auto mime = page.mime.substr(0, page.mime.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page.mime.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin().c_str());
    if (!page.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", page.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // A message {cmd, args} from the page; answered with the JSON text {ok, value}.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    char* text = jsc_value_to_json(value, 0);
    auto message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answer = [reply, ctx](bool ok, ojson v, std::string kind) {
      ojson wrapped = {{"ok", ok}, {"value", std::move(v)}};
      if (!ok) wrapped["kind"] = std::move(kind);
      auto body = wrapped.dump(-1, ' ', false, json::error_handler_t::replace);
      JSCValue* result = jsc_value_new_string(ctx, body.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      answer(false, "invalid command message", "shell");
      return TRUE;
    }
    // Replies may come from worker threads; WebKit objects are touched on the main thread only.
    ReplyFn on_main = [self, answer](bool ok, ojson v, std::string_view kind) mutable {
      self->post([answer, ok, v = std::move(v), kind = std::string(kind)]() mutable {
        answer(ok, std::move(v), std::move(kind));
      });
    };
    CommandRequest request{message["cmd"].get<std::string>(), message.value("args", json::object()),
                           std::move(on_main)};
    self->impl_.handle(std::move(request), self->impl_.config.window.label, self->page_is_local());
    return TRUE;
  }

  // The page never navigates away from its own origin.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string_view(uri).starts_with(page_origin() + "/"))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Runs before the web view's own handler and ends the query: no tooltip is shown.
  static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    return self->impl_.close_requested() ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->stack_ = nullptr;
    self->visible_ = false;
    self->focused_ = false;
    self->impl_.request_exit(std::nullopt);
  }

  // A focus change GTK reports may come from a keyboard grab (the global hotkey's own), which
  // says nothing about whether the window is in front: where the server can be asked, its
  // input focus decides.
  static gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->focused_ = x11_has_input_focus(w).value_or(true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->focused_ = x11_has_input_focus(w).value_or(false);
    return FALSE;
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<GtkBackend*>(data)->impl_.request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  Shell::Impl& impl_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* stack_ = nullptr;  // the page or the stopped panel
  std::unique_ptr<StoppedPanel> stopped_;
  static constexpr const char* kPageChild = "page";
  static constexpr const char* kStoppedChild = "stopped";
  WebKitUserContentManager* ucm_ = nullptr;
  guint signal_source_ = 0;
  guint int_source_ = 0;
  std::atomic<bool> visible_{false};
  static constexpr std::chrono::seconds kReloadWindow{60};
  static constexpr std::size_t kReloadsPerWindow = 3;
  std::vector<std::chrono::steady_clock::time_point> page_reloads_;  // after a web process ended (loop thread)
  mutable std::atomic<bool> focused_{false};  // refreshed by focus events and by state() on the loop
  // The URI scheme is registered once per process with the web context; it serves the
  // window of the shell that exists now.
  static inline bool scheme_registered_ = false;
  static inline GtkBackend* current_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Backend>> make_gtk_backend(Shell::Impl& impl) {
  auto backend = std::make_unique<GtkBackend>(impl);
  if (auto st = backend->build(); !st) return fail(st.error());
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace sorvik::shell
