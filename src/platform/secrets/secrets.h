// The desktop's secret store (the Secret Service, through libsecret): Sorvik's passwords and
// tokens are kept there and nowhere else. Every item carries the attribute "kind" and a few
// attributes of its own ("server", "user", "name"); items are found and removed by them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace sorvik::secrets {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Stores (or replaces) the item with exactly these attributes in the default collection.
Status store(const Attributes& attributes, std::string_view label, std::string_view secret);
// The secret of the first item whose attributes include all of these, or none.
Result<std::optional<std::string>> lookup(const Attributes& attributes);
struct Item {
  Attributes attributes;
  std::string secret;
};
// The first item whose attributes include all of these, with all its attributes, or none.
Result<std::optional<Item>> find_item(const Attributes& attributes);
// Removes every item whose attributes include all of these; true when one was removed.
Result<bool> clear(const Attributes& attributes);

}  // namespace sorvik::secrets
