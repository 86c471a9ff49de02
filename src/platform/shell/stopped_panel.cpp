// The panel in place of a page whose web process keeps ending.
#include "platform/shell/stopped_panel.h"

#include <string>

#include "core/language.h"

namespace sorvik::shell {
namespace {

// Shows a centred title, an explanation and a reload button in place of the page. The constructor
// builds the widgets without any text and ties the reload callback to the button; present() then
// chooses the texts for the cause and the current language, so it has to run before the panel is
// of use and may run again later.
std::string crash_text() {
  return std::string(
      pick_text("화면을 그리는 프로세스가 1분 안에 여러 번 멈췄기 때문에 더는 저절로 다시 불러오지 않습니다. "
                "폴더와 색인은 그대로입니다.",
                "The process that draws this window stopped several times within a minute, so it is not reloaded by "
                "itself again. Your folders and index are unaffected.",
                "この画面を描画するプロセスが 1 分以内に何度も停止したため、これ以上は自動で再読み込みしません。"
                "フォルダーとインデックスはそのままです。"));
}

std::string memory_text() {
  return std::string(
      pick_text("화면이 1분 안에 여러 번 메모리를 너무 많이 써서 멈췄기 때문에 더는 저절로 다시 불러오지 않습니다. "
                "폴더와 색인은 그대로입니다.",
                "The window ran out of memory several times within a minute, so it is not reloaded by itself again. "
                "Your folders and index are unaffected.",
                "画面が 1 分以内に何度もメモリを使いすぎて停止したため、これ以上は自動で再読み込みしません。"
                "フォルダーとインデックスはそのままです。"));
}

}  // namespace

StoppedPanel::StoppedPanel(std::function<void()> on_reload) {
  // A new GTK widget has a floating reference, which the container that receives the panel takes
  // over.
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(root_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(root_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(root_, 32);
  gtk_widget_set_margin_end(root_, 32);

  title_ = gtk_label_new(nullptr);
  body_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(body_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(body_), 60);
  gtk_label_set_justify(GTK_LABEL(body_), GTK_JUSTIFY_CENTER);
  button_ = gtk_button_new();
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  // Without this flag the button could not become the window's default widget in present().
  gtk_widget_set_can_default(button_, TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(button_), GTK_STYLE_CLASS_SUGGESTED_ACTION);

  // The button owns this heap copy: GTK calls the deleter when the button's data is cleared, so
  // the callback does not depend on the StoppedPanel object.
  auto* held = new std::function<void()>(std::move(on_reload));
  g_object_set_data_full(G_OBJECT(button_), "sorvik-reload", held,
                         [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // A C signal needs a plain function pointer, so the lambda captures nothing and fetches the
  // callback from the button. An empty callback is skipped.
  g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                     auto* reload =
                         static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(b), "sorvik-reload"));
                     if (reload && *reload) (*reload)();
                   }),
                   nullptr);

  gtk_box_pack_start(GTK_BOX(root_), title_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(root_), body_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(root_), button_, FALSE, FALSE, 8);
  gtk_widget_show_all(root_);
}

void StoppedPanel::present(bool memory) {
  const std::string title(
      pick_text("화면이 계속 멈춥니다", "The window keeps stopping", "画面が繰り返し停止しています"));
  // The title is escaped for markup, and the returned string belongs to the caller, hence the
  // g_free.
  char* markup = g_markup_printf_escaped("<span size='large' weight='bold'>%s</span>", title.c_str());
  gtk_label_set_markup(GTK_LABEL(title_), markup);
  g_free(markup);
  const std::string body(memory ? memory_text() : crash_text());
  gtk_label_set_text(GTK_LABEL(body_), body.c_str());
  gtk_button_set_label(GTK_BUTTON(button_), std::string(pick_text("다시 불러오기", "Reload", "再読み込み")).c_str());
  // Focus and default both act through the enclosing window, so the panel should already be placed
  // in it.
  gtk_widget_grab_focus(button_);
  gtk_widget_grab_default(button_);
}

}  // namespace sorvik::shell
