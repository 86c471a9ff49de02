// GTK dialogs, clipboard, drag source and menu for the window services.
#include "platform/shell/gtk_actions.h"

#include <cmath>
#include <limits>
#include <memory>

#include "platform/shell/clipboard_formats.h"

namespace sorvik::shell::gtk_actions {

namespace {

// Shows GTK dialogs, offers file lists to other programs and pops up a menu, each without waiting
// for the user: the call returns and a callback brings the answer later. The GTK signal handlers
// capture nothing, so the state they need hangs on the GObject itself under a string key and is
// freed with it. Clipboard and drag share one path: a target list numbers the text forms on offer,
// and when a receiver asks for one, that number comes back and decides which text is written.
enum Target : guint { kUriList = 1, kGnomeCopied = 2 };

GtkMessageType message_type(WindowServices::MessageKind kind) {
  switch (kind) {
    case WindowServices::MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case WindowServices::MessageKind::Error: return GTK_MESSAGE_ERROR;
    case WindowServices::MessageKind::Info: return GTK_MESSAGE_INFO;
  }
  // Reached only by a value outside the three enumerators, which is shown as plain information.
  return GTK_MESSAGE_INFO;
}

// Heap data handed to GTK callbacks, freed with the object it is attached to.
template <class T>
void attach(gpointer object, const char* key, T* data) {
  // Setting a key that already holds data frees the old data first, so a repeated call replaces
  // the value without leaking it.
  g_object_set_data_full(G_OBJECT(object), key, data, [](gpointer p) { delete static_cast<T*>(p); });
}
// T must be the type given to attach under this key, since the stored pointer is untyped. Null
// when nothing is attached.
template <class T>
T* attached(gpointer object, const char* key) {
  return static_cast<T*>(g_object_get_data(G_OBJECT(object), key));
}

using MessageDone = std::function<void(std::optional<std::size_t>)>;
using SaveDone = std::function<void(std::optional<std::string>)>;
using Chosen = std::function<void(std::size_t)>;

// The file list on the clipboard or in a drag, with both forms.
struct FileList {
  std::vector<std::string> uris;
};

// Runs when a receiver asks for the data, not when it is offered. The info number is the one
// file_targets gave the requested form; anything but kGnomeCopied gets the plain URI list.
void fill_selection(GtkSelectionData* data, guint info, const FileList& list) {
  const std::string text = info == kGnomeCopied ? gnome_copied_files_text(list.uris) : uri_list_text(list.uris);
  // The 8 is the bits per unit, so the length counts bytes. GTK copies the text, which may
  // therefore be a local.
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

// The caller owns the returned reference and must unref it.
GtkTargetList* file_targets(bool with_copied) {
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
  if (with_copied) gtk_target_list_add(targets, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kGnomeCopied);
  return targets;
}

int clamp_to_int(double v) {
  // Casting NaN or an out-of-range double to int is undefined behaviour, so both are handled
  // before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (r > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

// The one widget that drags files; it lives for the process.
GtkWidget* drag_source() {
  // The static initialiser runs once, so the handler is connected a single time however many drags
  // follow.
  static GtkWidget* source = [] {
    GtkWidget* w = gtk_invisible_new();
    gtk_widget_show(w);
    g_signal_connect(w, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget* self, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
                       if (auto* list = attached<FileList>(self, "sorvik-drag")) fill_selection(data, info, *list);
                     }),
                     nullptr);
    return w;
  }();
  return source;
}

}  // namespace

void show_message(const WindowServices::MessageDialog& dialog, MessageDone done) {
  // The text goes through "%s" so that a percent sign in it is not read as a format. Without
  // custom buttons GTK supplies its own OK.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                          dialog.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                          dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    // The response id is the button's index, which the response handler turns straight back into
    // the answer.
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
  if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
  const bool has_buttons = !dialog.buttons.empty();
  attach(box, "sorvik-done", new MessageDone(std::move(done)));
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer has) {
                     std::optional<std::size_t> answer;
                     // GTK's own responses are negative. With three custom buttons, the third
                     // gives 2 and the answer 2; closing the window gives a negative id and an
                     // empty answer. The built-in OK counts as button 0.
                     if (response >= 0) answer = static_cast<std::size_t>(response);
                     else if (response == GTK_RESPONSE_OK && !GPOINTER_TO_INT(has)) answer = 0;
                     (*attached<MessageDone>(d, "sorvik-done"))(answer);
                     // Comes after the callback, because the callback is owned by the dialog.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   GINT_TO_POINTER(has_buttons ? 1 : 0));
  gtk_window_present(GTK_WINDOW(box));
}

void show_save(GtkWindow* parent, const WindowServices::SaveDialog& dialog, SaveDone done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(dialog.title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  if (!dialog.folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
  // The extension comes without its dot: "pdf" gives "*.pdf".
  gtk_file_filter_add_pattern(filter, ("*." + dialog.filter_ext).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  attach(chooser, "sorvik-done", new SaveDone(std::move(done)));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     std::optional<std::string> answer;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       // Cancelling and a choice without a local path both leave the answer empty.
                       if (path) answer = std::string(path);
                       g_free(path);
                     }
                     (*attached<SaveDone>(d, "sorvik-done"))(std::move(answer));
                     // Drops the reference from the chooser's creation, which kept it alive while
                     // it was open, and with it the attached callback.
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool set_clipboard_files(const std::vector<std::string>& uris) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = file_targets(true);
  gint n = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
  // A copy, because pastes ask for the list long after this call; the clear callback deletes it
  // when the clipboard's content is replaced.
  auto* data = new FileList{uris};
  const gboolean ok = gtk_clipboard_set_with_data(
      clipboard, entries, static_cast<guint>(n),
      [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) { fill_selection(sel, info, *static_cast<FileList*>(p)); },
      [](GtkClipboard*, gpointer p) { delete static_cast<FileList*>(p); }, data);
  gtk_target_table_free(entries, n);
  gtk_target_list_unref(list);
  // On failure GTK calls neither callback, so the list is still ours to free.
  if (!ok) delete data;
  return ok;
}

Status begin_file_drag(const std::vector<std::string>& uris, GdkPixbuf* icon) {
  GtkWidget* source = drag_source();
  // Replaces the previous drag's list, and must precede the drag's start so that requests find the
  // new one.
  attach(source, "sorvik-drag", new FileList{uris});
  GtkTargetList* targets = file_targets(false);
  GdkEvent* trigger = gtk_get_current_event();
  // Button 1 holds the drag; -1, -1 gives no start position, and the event may be null.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, trigger, -1, -1);
  if (trigger) gdk_event_free(trigger);
  gtk_target_list_unref(targets);
  if (context == nullptr) return fail(AppError::shell("the window system refused the drag"));
  if (icon) gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
  return {};
}

void popup_menu(GtkWidget* window, GtkWidget* view, double zoom, const std::vector<std::string>& labels, double x,
                double y, Chosen chosen) {
  GtkWidget* menu = gtk_menu_new();
  auto* held = new Chosen(std::move(chosen));
  attach(menu, "sorvik-chosen", held);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(labels[i].c_str());
    // Index 0 is stored as a null pointer and reads back as 0, so the first item needs no special
    // case.
    g_object_set_data(G_OBJECT(item), "sorvik-index", GSIZE_TO_POINTER(i));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer m) {
                       const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(it), "sorvik-index"));
                       (*attached<Chosen>(m, "sorvik-chosen"))(index);
                     }),
                     menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // The menu goes away once closed, after its item's handler ran.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     // GTK emits "deactivate" before the chosen item's "activate"; destroying the
                     // menu right here would free the callback that handler still needs.
                     g_idle_add([](gpointer p) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(p));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  gint wx = 0;
  gint wy = 0;
  // Page coordinates are scaled, then moved from the view to the window: x = 100.3 at zoom 1.5 is
  // 150.45, rounded to 150.
  gtk_widget_translate_coordinates(view, window, clamp_to_int(x * zoom), clamp_to_int(y * zoom), &wx, &wy);
  GdkRectangle at{wx, wy, 1, 1};
  GdkEvent* trigger = gtk_get_current_event();
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window), &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  if (trigger) gdk_event_free(trigger);
}

}  // namespace sorvik::shell::gtk_actions
