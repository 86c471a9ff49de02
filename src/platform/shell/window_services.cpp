// The shell's window services for file commands: the record of picked folders and the
// forwarding of dialogs, clipboard, drag and menu to the running form of the shell.
#include <memory>

#include "platform/shell/shell_impl.h"

namespace sorvik::shell {

namespace {

// Lets file commands reach the shell's dialogs, clipboard, drag, menu and record of picked folders
// without keeping the shell alive. Each call locks the weak pointer and holds the result until it
// returns, which keeps the raw Impl pointer valid meanwhile. Once the shell is gone, calls fail
// with one shared error, or give an empty or false answer where the return type has no room for an
// error.
AppError shell_gone() { return AppError::shell("the window is closed"); }

class ShellWindowServices final : public WindowServices {
 public:
  explicit ShellWindowServices(std::weak_ptr<Shell> shell, Shell::Impl* impl) : shell_(std::move(shell)), impl_(impl) {}

  std::optional<std::size_t> message_dialog(const MessageDialog& dialog) override {
    auto s = shell_.lock();
    if (!s) return std::nullopt;
    return impl_->backend->message_dialog(dialog);
  }
  Result<std::optional<std::string>> save_dialog(const SaveDialog& dialog) override {
    auto s = shell_.lock();
    if (!s) return fail(shell_gone());
    return impl_->backend->save_dialog(dialog);
  }
  bool folder_was_picked(std::string_view path) const override {
    auto s = shell_.lock();
    return s && impl_->picked.contains(path);
  }
  Status set_clipboard_files(const std::vector<std::string>& uris) override {
    auto s = shell_.lock();
    if (!s) return fail(shell_gone());
    return impl_->backend->set_clipboard_files(uris);
  }
  Status start_file_drag(const std::vector<std::string>& uris) override {
    auto s = shell_.lock();
    if (!s) return fail(shell_gone());
    return impl_->backend->start_file_drag(uris);
  }
  Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                    std::function<void(std::size_t)> chosen) override {
    auto s = shell_.lock();
    if (!s) return fail(shell_gone());
    return impl_->backend->popup_menu(labels, x, y, std::move(chosen));
  }

 private:
  std::weak_ptr<Shell> shell_;
  Shell::Impl* impl_;  // valid while shell_ can be locked
};

}  // namespace

void PickedFolders::add(std::string path) {
  std::lock_guard lock(mu_);
  paths_.insert(std::move(path));
}

bool PickedFolders::contains(std::string_view path) const {
  std::lock_guard lock(mu_);
  // The set's transparent comparison finds a string_view without building a string. Only the exact
  // text matches: after adding "/a", neither "/a/" nor "/a/b" is found.
  return paths_.find(path) != paths_.end();
}

std::shared_ptr<WindowServices> Shell::window_services() {
  // weak_from_this() needs a Shell already owned by a shared_ptr, which create() provides.
  return std::make_shared<ShellWindowServices>(weak_from_this(), impl_.get());
}

}  // namespace sorvik::shell
