// Move plans, their text and the records of moves in progress.
#include "files/move_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/private_files.h"
#include "files/file_io.h"
#include "files/place_file.h"

namespace sorvik::files {

namespace fs = std::filesystem;

namespace {

// Turns a planned move into a small text record on disk and back, and tracks which records this
// process holds. encode_plan writes one line per field, and decode_plan reads them in the same
// fixed order, refusing text that is not whole. RecordedMove writes the record and by default
// removes it at its end, while take_left_moves hands out the records it finds as LeftMove objects.
// Both sides first put the record's file name into a shared busy set under one mutex, and take it
// out only once they are done with the file.
constexpr std::size_t kStemChars = 14;  // and two digits of the name's number make the 16
constexpr std::string_view kRecordExt = ".move";
constexpr std::string_view kHead = "sorvik-move 1";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Hidden state of the records; mu guards both fields.
struct Records {
  std::mutex mu;
  std::optional<fs::path> folder;
  std::set<std::string> busy;  // records this process is moving by or settling
};

Records& records() {
  static Records r;
  return r;
}

// Once the mark is gone, take_left_moves may pick the record up if its file is still there. This
// locks the mutex itself, and std::mutex is not recursive, so call it with the lock released.
void let_go(const std::string& name) {
  std::lock_guard lock(records().mu);
  records().busy.erase(name);
}

// Paths may hold any byte but NUL: the few that would break a line are written as %XX.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The percent sign is escaped too, so that unescaped can tell a real one from a code: "50%" is
    // written as "50%25".
    if (c == '%' || c == '\n' || c == '\r') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Two hex digits must follow the percent sign: "%0A" has size 3, so index 0 + 2 passes, while
    // "%0" is refused. The end pointer check below refuses "%0G", where from_chars stops after one
    // digit.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// Reads the record's lines one by one, each "key value".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Takes the next line off the text even when its key does not match, so keys must be asked for
  // in the order encode_plan writes them. A last line without its newline counts as missing.
  std::optional<std::string_view> value_of(std::string_view key) {
    const auto nl = text_.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text_.substr(0, nl);
    text_.remove_prefix(nl + 1);
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') return std::nullopt;
    return line.substr(key.size() + 1);
  }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// Takes one number off the front of the view, so repeated calls walk a list: "5 10" gives 5 and
// leaves " 10". A value that does not fit T fails.
template <typename T>
bool number_of(std::string_view& in, T& out) {
  while (in.starts_with(' ')) in.remove_prefix(1);
  const auto r = std::from_chars(in.data(), in.data() + in.size(), out);
  if (r.ec != std::errc()) return false;
  in.remove_prefix(static_cast<std::size_t>(r.ptr - in.data()));
  return true;
}

// The stem becomes part of a file name, so nothing but the length and alphabet of
// random_part_token passes; a slash or a dot does not.
bool plain_stem(std::string_view stem) {
  return stem.size() == kStemChars &&
         stem.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

}  // namespace

ItemMark ItemMark::of(const struct stat& st) {
  // Permission bits are masked off, so a chmod does not make the item look like another one.
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool ItemMark::matches(const struct stat& st) const {
  if (static_cast<mode_t>(st.st_mode & S_IFMT) != type) return false;
  // A folder's size and time change as entries come and go in it, so they cannot be held against
  // it.
  if (S_ISDIR(type)) return true;
  return st.st_size == size && st.st_mtim.tv_sec == mtime_sec && st.st_mtim.tv_nsec == mtime_nsec;
}

// The number is padded to two digits: a 14-character stem and number 3 give a 16-character token
// ending in "03", the length is_part_name expects.
std::string hidden_name(const MovePlan& plan, const std::string& dir, int number) {
  return part_path_with(dir, fmt::format("{}{:02}", plan.stem, number));
}

MovePlan plan_move(std::string from, std::string to, const struct stat& item, MovePlan::Kind kind,
                   Companion companion) {
  MovePlan plan;
  plan.kind = kind;
  plan.from = std::move(from);
  plan.to = std::move(to);
  plan.stem = random_part_token(kStemChars);
  plan.item = ItemMark::of(item);
  plan.companion = std::move(companion);
  return plan;
}

// The item's type is written in decimal: a regular file of 5 bytes with a time of 10 s and 0 ns
// gives "item 32768 5 10 0" on Linux. The stem needs no escaping, as its alphabet has no percent
// sign or line break. A change to the order of fields needs the same change in decode_plan.
std::string encode_plan(const MovePlan& plan) {
  return fmt::format("{}\nkind {}\nfrom {}\nto {}\nstem {}\nitem {} {} {} {}\ncompanion {} {}\nend\n", kHead,
                     plan.kind == MovePlan::Kind::CaseChange ? "case" : "move", escaped(plan.from), escaped(plan.to),
                     plan.stem, static_cast<unsigned>(plan.item.type), plan.item.size, plan.item.mtime_sec,
                     plan.item.mtime_nsec, plan.companion.with_to ? "to" : "from", escaped(plan.companion.path));
}

std::optional<MovePlan> decode_plan(std::string_view text) {
  // The newline is checked with the head, so that "sorvik-move 10" does not pass for "sorvik-move
  // 1".
  if (!text.starts_with(kHead) || text.size() <= kHead.size() || text[kHead.size()] != '\n') return std::nullopt;
  Lines lines(text.substr(kHead.size() + 1));
  MovePlan plan;
  const auto kind = lines.value_of("kind");
  if (!kind || (*kind != "move" && *kind != "case")) return std::nullopt;
  plan.kind = *kind == "case" ? MovePlan::Kind::CaseChange : MovePlan::Kind::Move;
  const auto from = lines.value_of("from");
  const auto to = lines.value_of("to");
  auto from_text = from ? unescaped(*from) : std::nullopt;
  auto to_text = to ? unescaped(*to) : std::nullopt;
  if (!from_text || !to_text || !from_text->starts_with('/') || !to_text->starts_with('/')) return std::nullopt;
  plan.from = std::move(*from_text);
  plan.to = std::move(*to_text);
  const auto stem = lines.value_of("stem");
  if (!stem || !plain_stem(*stem)) return std::nullopt;
  plan.stem = std::string(*stem);
  auto item = lines.value_of("item");
  unsigned type = 0;
  // Each call shortens the view, so the last test refuses a fifth value or trailing text.
  if (!item || !number_of(*item, type) || !number_of(*item, plan.item.size) || !number_of(*item, plan.item.mtime_sec) ||
      !number_of(*item, plan.item.mtime_nsec) || !item->empty()) {
    return std::nullopt;
  }
  plan.item.type = static_cast<mode_t>(type) & S_IFMT;
  auto companion = lines.value_of("companion");
  if (!companion) return std::nullopt;
  // A plan without a companion is written as "companion to " with a trailing space. The side is
  // then "to", the value is one character longer, and the path after the space is empty, which is
  // accepted. A side with no space after it is refused.
  const auto side = companion->substr(0, companion->find(' '));
  if ((side != "to" && side != "from") || companion->size() == side.size()) return std::nullopt;
  auto companion_path = unescaped(companion->substr(side.size() + 1));
  if (!companion_path || (!companion_path->empty() && !companion_path->starts_with('/'))) return std::nullopt;
  plan.companion = {std::move(*companion_path), side == "to"};
  // The last line says the record was written whole.
  if (lines.rest() != "end\n") return std::nullopt;
  return plan;
}

void record_moves_in(std::optional<fs::path> folder) {
  std::lock_guard lock(records().mu);
  records().folder = std::move(folder);
}

std::optional<fs::path> move_records_folder() {
  std::lock_guard lock(records().mu);
  return records().folder;
}

// name_ stays empty on each path that ends without a whole record, so the destructor then touches
// neither file nor busy mark. This covers a name that was already busy, whose mark belongs to its
// other holder.
RecordedMove::RecordedMove(const MovePlan& plan) {
  const std::string name = plan.stem + std::string(kRecordExt);
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(records().mu);
    folder = records().folder;
    // Busy before the file exists: a settling thread never takes a record being written.
    if (!folder || !records().busy.insert(name).second) return;
  }
  const fs::path file = *folder / name;
  int fd = -1;
  if (private_files::create_private_folders(*folder)) {
    fd = private_files::open_private(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  }
  const bool written = fd >= 0 && write_all(fd, encode_plan(plan));
  if (fd >= 0) ::close(fd);
  // A negative fd means that nothing was created here, so whatever has that name is left alone.
  if (!written) {
    // The move goes on unrecorded, as it did before records existed.
    if (fd >= 0) ::unlink(file.c_str());
    fmt::print(stderr, "[move] the record of the move of {} could not be written in {}\n", plan.from,
               private_files::shown_path(*folder).string());
    let_go(name);
    return;
  }
  name_ = (*folder / name).string();
}

RecordedMove::~RecordedMove() {
  if (name_.empty()) return;
  // The file goes before the busy mark; the other way round, take_left_moves could pick up the
  // record of a move that has ended.
  if (!keep_) ::unlink(name_.c_str());
  let_go(fs::path(name_).filename().string());
}

void RecordedMove::keep() { keep_ = true; }

LeftMove::LeftMove(std::string name, MovePlan plan) : name_(std::move(name)), plan_(std::move(plan)) {}

LeftMove::~LeftMove() {
  if (!name_.empty()) let_go(fs::path(name_).filename().string());
}

LeftMove::LeftMove(LeftMove&& other) noexcept : name_(std::move(other.name_)), plan_(std::move(other.plan_)) {
  // A moved-from string may still hold text, and the destructor of the old object would then give
  // up a mark that now belongs to the new one.
  other.name_.clear();
}

void LeftMove::settled() {
  if (name_.empty()) return;
  ::unlink(name_.c_str());
  let_go(fs::path(name_).filename().string());
  name_.clear();
}

std::vector<LeftMove> take_left_moves(const std::function<bool(const MovePlan&)>& which) {
  std::vector<LeftMove> out;
  const auto folder = move_records_folder();
  if (!folder) return out;
  DIR* d = ::opendir(folder->c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > kRecordExt.size() && name.ends_with(kRecordExt)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    {
      std::lock_guard lock(records().mu);
      if (!records().busy.insert(name).second) continue;
    }
    const fs::path file = *folder / name;
    const int fd = open_regular_file(file);
    std::string text;
    if (fd >= 0) {
      text.resize(kMaxRecordBytes);
      const ssize_t n = ::read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(fd);
    }
    // A record removed between the listing and the open gives no descriptor; it is passed over
    // without an unlink.
    auto plan = fd >= 0 ? decode_plan(text) : std::nullopt;
    if (!plan) {
      if (fd >= 0) ::unlink(file.c_str());  // cut while it was written: no step had begun
      let_go(name);
      continue;
    }
    if (!which(*plan)) {
      let_go(name);
      continue;
    }
    // The busy mark passes to the LeftMove, which gives it up when settled or destroyed.
    out.emplace_back(file.string(), std::move(*plan));
  }
  return out;
}

}  // namespace sorvik::files
