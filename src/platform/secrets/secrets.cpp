// libsecret's synchronous calls with Sorvik's schema; each runs its own main loop, so any
// thread may call them.
#include "platform/secrets/secrets.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace sorvik::secrets {
namespace {

// Attribute names are fixed by the schema; values are free text.
const SecretSchema* schema() {
  // Static because libsecret is handed a pointer to it on each call. The null name ends the
  // attribute list, and SECRET_SCHEMA_NONE makes searches match the schema's name as well as the
  // attributes.
  static const SecretSchema s = {"app.sorvik.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A GHashTable view of the attributes for one libsecret call. It borrows the strings, so the
// Attributes must outlive it and stay unchanged.
struct Table {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Table(const Attributes& attributes) {
    // The casts only satisfy GLib's signature. If a name occurs twice, the later value replaces
    // the earlier one.
    for (const auto& [k, v] : attributes) g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  }
  ~Table() { g_hash_table_unref(table); }
};

// Takes ownership of the GError: its message is copied into the AppError before it is freed, so
// callers must not touch it afterwards.
AppError secret_error(GError* error) {
  AppError e = AppError::msg(fmt::format("Secret Service: {}", error != nullptr ? error->message : "unknown error"));
  if (error != nullptr) g_error_free(error);
  return e;
}

}  // namespace

Status store(const Attributes& attributes, std::string_view label, std::string_view secret) {
  Table t(attributes);
  GError* error = nullptr;
  // A string_view need not end in a null byte, which the C call relies on; these copies add it.
  const std::string l(label);
  const std::string s(secret);
  if (!secret_password_storev_sync(schema(), t.table, SECRET_COLLECTION_DEFAULT, l.c_str(), s.c_str(), nullptr, &error)) {
    return fail(secret_error(error));
  }
  return {};
}

Result<std::optional<std::string>> lookup(const Attributes& attributes) {
  Table t(attributes);
  GError* error = nullptr;
  gchar* found = secret_password_lookupv_sync(schema(), t.table, nullptr, &error);
  // A null result means either failure or no match, so the error has to be checked first.
  if (error != nullptr) return fail(secret_error(error));
  if (found == nullptr) return std::optional<std::string>{};
  std::optional<std::string> out(found);
  // The result is libsecret's own allocation; this call wipes it before release, while out keeps
  // its own copy.
  secret_password_free(found);
  return out;
}

Result<std::optional<Item>> find_item(const Attributes& attributes) {
  Table t(attributes);
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL the search yields at most one item. UNLOCK lets it unlock a locked
  // match, and LOAD_SECRETS fetches the secret along with it.
  GList* found = secret_password_searchv_sync(
      schema(), t.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  if (error != nullptr) return fail(secret_error(error));
  std::optional<Item> out;
  if (found != nullptr) {
    auto* item = static_cast<SecretRetrievable*>(found->data);
    Item it;
    if (GHashTable* attrs = secret_retrievable_get_attributes(item)) {
      GHashTableIter iter;
      gpointer key = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&iter, attrs);
      while (g_hash_table_iter_next(&iter, &key, &value)) {
        it.attributes.emplace_back(static_cast<const char*>(key), static_cast<const char*>(value));
      }
      g_hash_table_unref(attrs);
    }
    // Text is null for a value that is not valid text; it.secret then stays empty and the item is
    // still returned.
    if (SecretValue* v = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr)) {
      if (const gchar* text = secret_value_get_text(v)) it.secret = text;
      secret_value_unref(v);
    }
    out = std::move(it);
  }
  // Drops the list and its item references, which is why everything kept was copied out above. An
  // empty search leaves a null list, which is valid here.
  g_list_free_full(found, g_object_unref);
  return out;
}

Result<bool> clear(const Attributes& attributes) {
  Table t(attributes);
  GError* error = nullptr;
  const bool removed = secret_password_clearv_sync(schema(), t.table, nullptr, &error);
  // False alone is no failure, since it also means that nothing matched; only the error tells them
  // apart.
  if (error != nullptr) return fail(secret_error(error));
  return removed;
}

}  // namespace sorvik::secrets
