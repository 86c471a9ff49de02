// The name index's implementation of the database's link.
#include "names/db_link.h"

#include <mutex>
#include <shared_mutex>

#include "db/name_index_link.h"
#include "names/edit.h"
#include "names/registry.h"

namespace sorvik::names {
namespace {

// Lets the database layer ask about and change the loaded name stores without holding any store
// itself. Each call looks its store up afresh in the registry, by path or by folder id, so the
// object keeps no state between calls. When no store is found the answer is an empty value or
// false. The database reaches this object once install_db_link has run.
class NamesLink final : public db::NameIndexLink {
 public:
  std::optional<std::int64_t> covering_folder(std::string_view path) override {
    auto idx = name_index_for_path(path);
    if (!idx) return std::nullopt;
    return idx->folder_id;
  }
  // The names:: prefix is needed: a plain call would find this member first and recurse without
  // end.
  std::uint64_t remove_path_from_names(std::string_view path) override { return names::remove_path_from_names(path); }
  void register_nested_folder(std::string_view path, std::int64_t folder_id) override {
    names::register_nested_folder(path, folder_id);
  }
  std::optional<std::int64_t> indexed_file_folder(std::string_view path) override {
    auto idx = name_index_for_path(path);
    if (!idx) return std::nullopt;
    const auto store = idx->read_store();
    const auto e = find_path(*store, path, false);
    // Being covered by a store is not enough here: a path with no entry, or with one that is not
    // live, gives none.
    if (!e || !store->is_live(*e)) return std::nullopt;
    return idx->folder_id;
  }
  LoadedJournal loaded_journal(std::int64_t folder_id) override {
    auto idx = name_index_by_folder(folder_id);
    if (!idx) return {};
    return {true, idx->journal_position()};
  }
  bool update_loaded_journal(std::int64_t folder_id, const std::optional<JournalPosition>& expected,
                             const std::optional<JournalPosition>& next) override {
    // False means that no store is loaded for the folder; true does not say whether the position
    // moved.
    auto idx = name_index_by_folder(folder_id);
    if (!idx) return false;
    idx->advance_journal(expected, next);  // a position moved by another update is kept
    return true;
  }
  std::vector<std::int64_t> name_index_folder_ids() override { return names::name_index_folder_ids(); }
  void remove_name_index(std::int64_t folder_id) override { names::remove_name_index(folder_id); }
};

}  // namespace

void install_db_link() { db::set_name_index_link(std::make_shared<NamesLink>()); }

}  // namespace sorvik::names
