// The panel the window shows in place of its page when the page's web process keeps ending:
// what happened, in the UI language, and a button that loads the page again. Plain GTK, so it
// shows whatever state the web processes are in.
#pragma once

#include <functional>

#include <gtk/gtk.h>

namespace sorvik::shell {

class StoppedPanel {
 public:
  // Builds the panel (not shown yet). `on_reload` runs on the event-loop thread when the user
  // presses the button; it lives as long as the panel's widget.
  explicit StoppedPanel(std::function<void()> on_reload);

  // The panel's top widget; its parent container owns it.
  GtkWidget* widget() const { return root_; }
  // Fills in the texts in the current UI language (`memory`: the process passed its memory
  // limit, else it crashed) and gives the button the focus, so Enter reloads.
  void present(bool memory);

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* body_ = nullptr;
  GtkWidget* button_ = nullptr;
};

}  // namespace sorvik::shell
