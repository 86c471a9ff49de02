// The JSON forms of the folder records.
#include "indexer/folder_view.h"

#include "core/args.h"

namespace sorvik {

namespace {

using OJson = nlohmann::ordered_json;

// Reads one record in either form. Both end in the same all-or-nothing test, so a record with one
// unusable field yields nothing instead of a view with defaults.
std::optional<FolderView> folder_view_from_json(const nlohmann::json& v) {
  FolderView f;
  if (v.is_object()) {
    auto id = args::record_field<std::int64_t>(v, "id");
    auto path = args::record_field<std::string>(v, "path");
    auto added = args::record_field<std::int64_t>(v, "added_at");
    auto net = args::record_field<bool>(v, "is_network");
    auto reindex = args::record_field<bool>(v, "needs_reindex");
    if (!id || !path || !added || !net || !reindex) return std::nullopt;
    // The last member, state, stays empty even if the object has a "state" key: it describes the
    // folder at the time of writing and may no longer hold.
    return FolderView{*id, std::move(*path), *added, *net, *reindex, {}};
  }
  // Values are told apart by position alone, so the length must match exactly: [1, "/a", 0, false]
  // has four and is refused.
  if (!v.is_array() || v.size() != 5) return std::nullopt;
  auto id = args::Decoder<std::int64_t>::decode(v[0]);
  auto path = args::Decoder<std::string>::decode(v[1]);
  auto added = args::Decoder<std::int64_t>::decode(v[2]);
  auto net = args::Decoder<bool>::decode(v[3]);
  auto reindex = args::Decoder<bool>::decode(v[4]);
  if (!id || !path || !added || !net || !reindex) return std::nullopt;
  return FolderView{*id, std::move(*path), *added, *net, *reindex, {}};
}

}  // namespace

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the text.
OJson folder_view_json(const FolderView& f) {
  OJson j = OJson::object();
  j["id"] = f.id;
  j["path"] = f.path;
  j["added_at"] = f.added_at;
  j["is_network"] = f.is_network;
  j["needs_reindex"] = f.needs_reindex;
  if (!f.state.empty()) j["state"] = f.state;
  return j;
}

std::optional<std::vector<FolderView>> parse_folder_snapshot(std::string_view text) {
  // The default parse accepts white space around the value and refuses anything else after it.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error arrives as a discarded value. "[]" passes and gives an
  // empty list, which differs from nullopt.
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<FolderView> out;
  out.reserve(doc.size());
  for (const auto& e : doc) {
    auto f = folder_view_from_json(e);
    // One bad record rejects the whole snapshot, so callers never get a partial list.
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

OJson index_report_json(const IndexReport& r) {
  OJson j = OJson::object();
  j["folder_id"] = r.folder_id;
  j["scanned"] = r.scanned;
  j["indexed"] = r.indexed;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  j["is_network"] = r.is_network;
  j["watching"] = r.watching;
  return j;
}

}  // namespace sorvik
