// Writing and reading the program's XDG desktop entries.
#include "platform/autostart/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/private_files.h"
#include "platform/desktop_dirs/desktop_dirs.h"

namespace sorvik::autostart {

namespace fs = std::filesystem;

namespace {

// One argument in the quoting of the Exec key: double quotes around it, backslash before
// '"', '`', '$' and '\'; then the string-value escape of '\' and the field-code escape of '%'.
std::string quote_arg(std::string_view arg) {
  // The two passes must run in this order, since the second also doubles the backslashes the first
  // one added. The argument a$b becomes "a\$b" and then "a\\$b"; a single backslash ends up as
  // four, and 50% as "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// A line break inside a value would end the Exec line and let the rest be read as further keys of
// the entry.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Takes exec already quoted and puts extra in as it is, so extra has to bring its own line ends.
std::string entry_text(std::string_view exec, std::string_view extra) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Sorvik\nExec={}\nTerminal=false\n{}", exec, extra);
}

Result<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);  // fs-gate: own our autostart entry
  // A failed open need not leave an errno behind; ENOENT stands in so that the error never carries
  // 0.
  if (!in) return fail(AppError::io_errno(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);  // fs-gate: system /proc/self/exe
  if (ec) return fail(AppError::io(ec));
  return p;
}

Result<std::string> exec_line(const fs::path& program, const std::vector<std::string>& args) {
  if (has_line_break(program.string())) return fail(AppError::io("program path holds a line break"));
  std::string line = quote_arg(program.string());
  for (const auto& a : args) {
    if (has_line_break(a)) return fail(AppError::io("argument holds a line break"));
    // Field codes such as %u are written as they are.
    line += ' ';
    // Quoting would double the percent sign and turn %u into a literal text. The test takes any
    // two-character argument that starts with '%', so such an argument cannot be passed literally
    // through here.
    line += (a.size() == 2 && a[0] == '%') ? a : quote_arg(a);
  }
  return line;
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  // The process id keeps two running instances from writing to the same temporary file; process
  // 412 uses .sorvik.desktop.tmp412 for the autostart entry.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp{}", path.filename().string(), ::getpid());
  return private_files::write_private_file(path, content, {.temp = tmp, .sync = true, .create_folders = true});
}

Autostart::Autostart(fs::path entry, fs::path program, std::vector<std::string> args)
    : entry_(std::move(entry)), program_(std::move(program)), args_(std::move(args)) {}

Result<Autostart> Autostart::for_current_user() {
  auto config = desktop_dirs::config_home();
  if (!config) return fail(AppError::io("no configuration folder (HOME is not set)"));
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return Autostart(*config / "autostart" / "sorvik.desktop", *exe, {"--hidden"});
}

Result<bool> Autostart::is_enabled() const {
  struct stat st {};
  // stat follows links, so an entry that is a link to a regular file counts, while a dangling link
  // gives ENOENT and reads as off.
  if (::stat(entry_.c_str(), &st) != 0) {  // fs-gate: own our autostart entry
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(AppError::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  auto text = read_text(entry_);
  if (!text) return fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // One such line anywhere is enough, whatever the other lines say.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Status Autostart::enable() const {
  auto exec = exec_line(program_, args_);
  if (!exec) return fail(exec.error());
  // The file is replaced rather than edited, so a Hidden=true left in the old entry goes away with
  // it.
  return write_file_atomic(entry_, entry_text(*exec, "X-GNOME-Autostart-enabled=true\n"));
}

// An entry that is already gone counts as success, so calling this twice is fine.
Status Autostart::disable() const {
  // fs-gate: own our autostart entry
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_errno(errno));
  return {};
}

Status register_url_scheme(const fs::path& applications_dir, const fs::path& program) {
  auto exec = exec_line(program, {"%u"});
  if (!exec) return fail(exec.error());
  const std::string wanted =
      entry_text(*exec, "NoDisplay=true\nMimeType=x-scheme-handler/sorvik;\n");
  const fs::path path = applications_dir / std::string(kSchemeEntryName);
  // The whole text is compared, program path included, so a program that has moved gets its entry
  // rewritten. A failed read, such as on the first run, also leads to the write.
  if (auto current = read_text(path); current && *current == wanted) return {};
  return write_file_atomic(path, wanted);
}

}  // namespace sorvik::autostart
