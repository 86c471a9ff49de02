// A word of one letter finds the same names on both roads: a plain folder (its names in the
// content database) and a drive (a loop-mounted ext4 volume, its names in a name store) holding
// the same files, both added with the page's "add_folder", both asked with the page's "search"
// and "search_count" requests, alone and with the page's type and size filters. Both must find
// what a brute force over the names finds: the names (a file's without its extension) that hold
// the letter, wherever it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "core/command_request.h"
#include "indexer/names_collector.h"
#include "indexer_fixture.h"
#include "mounted_volume.h"
#include "names/db_link.h"
#include "text/text.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct Entry {
  const char* path;  // relative; a trailing "/" makes a folder
  std::size_t size;
};

// Where a letter stands in a name decides whether the full-text index finds it: at the start of
// a word ("report"), at the end of a run of letters ("paper", "보고가"), in the middle ("care"),
// after a digit ("q1r"), in capitals ("README"), only in the extension ("a.rar", which must not
// match), in a folder's name ("archive").
const Entry kEntries[] = {
    {"report.pdf", 50},   {"paper.pdf", 5000},       {"care.bin", 50},       {"a.rar", 50},
    {"README", 5},        {"draft-2024.dat", 50},    {"x21.bin", 0},         {"1st.pdf", 50},
    {"보고가.pdf", 50},   {"가방.bin", 5},           {"café.dat", 50},       {"résumé.pdf", 5000},
    {"archive/", 0},      {"archive/inner.bin", 50}, {"archive/ok.dat", 50}, {"misc/", 0},
    {"misc/none.bin", 0}, {"misc/ZR.BIN", 50},       {"misc/q1r.pdf", 50},
};

struct Filter {
  const char* label;
  const char* json;  // the request's filter fields as the page sends them
  bool (*keeps)(const Entry&);
};

std::string ext_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string() : text::ascii_lowered(name.substr(dot + 1));
}
bool is_folder(const Entry& e) { return std::string_view(e.path).ends_with('/'); }
std::string name_of(const Entry& e) {
  std::string_view p = e.path;
  if (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
}

const Filter kFilters[] = {
    {"none", "", [](const Entry&) { return true; }},
    {"type pdf", R"(,"ext_filter":["pdf"])",
     [](const Entry& e) { return !is_folder(e) && ext_of(name_of(e)) == "pdf"; }},
    {"size 10 to 1000", R"(,"size_min":10,"size_max":1000)",
     [](const Entry& e) { return !is_folder(e) && e.size >= 10 && e.size <= 1000; }},
};

// The brute force: the folded name of a folder, or of a file without its last extension,
// holds the folded word.
std::set<std::string> brute_force(const std::string& word, const Filter& f) {
  std::set<std::string> out;
  for (const auto& e : kEntries) {
    std::string name = name_of(e);
    if (!is_folder(e)) {
      const auto dot = name.rfind('.');
      if (dot != std::string::npos && dot != 0) name.resize(dot);
    }
    if (text::fold_text(name).find(text::fold_text(word)) == std::string::npos || !f.keeps(e)) continue;
    std::string rel = e.path;
    if (rel.ends_with('/')) rel.pop_back();
    out.insert(rel);
  }
  return out;
}

class OneLetterTest : public DriveTest {
 protected:
  OJson call(const std::string& name, const Json& args) {
    auto reply = std::make_shared<std::pair<bool, OJson>>();
    CommandRequest req{name, args, [reply](bool ok, OJson v) { *reply = {ok, std::move(v)}; }};
    EXPECT_TRUE(command_dispatcher(ctx_, std::move(req))) << name;
    runtime_->drain();
    EXPECT_TRUE(reply->first) << name << ": " << reply->second.dump();
    return reply->second;
  }

  static void write_tree(const fs::path& root) {
    for (const auto& e : kEntries) {
      if (is_folder(e)) {
        fs::create_directories(root / e.path);
      } else {
        write_file(root / e.path, std::string(e.size, '\0'));
      }
    }
  }

  // The request record of the page for a word in one registered folder.
  static Json request(const std::string& word, std::int64_t folder, const Filter& f) {
    return Json::parse(fmt::format(R"({{"args":{{"query":{},"sort":"relevance","mode":"all","folder_id":{},)"
                                   R"("limit":1000,"offset":0{}}}}})",
                                   Json(word).dump(), folder, f.json));
  }

  // What "search" lists, relative to the folder's path, and what "search_count" counts.
  std::pair<std::set<std::string>, std::int64_t> ask(const std::string& word, std::int64_t folder, const fs::path& root,
                                                     const Filter& f) {
    const Json args = request(word, folder, f);
    std::set<std::string> listed;
    for (const auto& hit : call("search", args)) {
      const std::string path = hit["path"].get<std::string>();
      const std::string prefix = root.string() + "/";
      EXPECT_TRUE(path.starts_with(prefix)) << path;
      if (path.starts_with(prefix)) listed.insert(path.substr(prefix.size()));
    }
    return {listed, call("search_count", args).get<std::int64_t>()};
  }

};

TEST_F(OneLetterTest, BothRoadsFindTheNamesThatHoldTheLetter) {
  if (!mount(Volume::Ext4)) GTEST_SKIP() << volume_->reason();
  fs::remove_all(root() / "lost+found");
  const fs::path plain = dir_.path() / "plain";
  write_tree(root());
  write_tree(plain);

  const auto drive = call("add_folder", Json{{"path", root_text() + "/"}});
  const auto folder = call("add_folder", Json{{"path", plain.string()}});
  ASSERT_TRUE(drive.is_object() && folder.is_object());
  const std::int64_t drive_id = drive["folder_id"].get<std::int64_t>();
  const std::int64_t folder_id = folder["folder_id"].get<std::int64_t>();
  ASSERT_TRUE(names::name_index_by_folder(drive_id));
  ASSERT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE folder_id = " + std::to_string(folder_id)),
            static_cast<std::int64_t>(std::size(kEntries)));

  for (const std::string word : {"r", "R", "1", "가", "é"}) {
    for (const auto& f : kFilters) {
      SCOPED_TRACE(fmt::format("word {}, filter {}", word, f.label));
      const auto truth = brute_force(word, f);
      ASSERT_FALSE(truth.empty());
      const auto [store_rows, store_count] = ask(word, drive_id, root(), f);
      const auto [folder_rows, folder_count] = ask(word, folder_id, plain, f);
      EXPECT_EQ(store_rows, truth);
      EXPECT_EQ(folder_rows, truth);
      EXPECT_EQ(store_count, static_cast<std::int64_t>(truth.size()));
      EXPECT_EQ(folder_count, static_cast<std::int64_t>(truth.size()));
    }
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
