// The NAS tokens in the secret store.
#include "remote/tokens.h"

#include <fmt/format.h>

#include "platform/secrets/secrets.h"

namespace sorvik::remote {
namespace {

// Get and set both build their attributes here, so a name other than the two known ones fails
// before the secret store is touched, and a lookup uses the same kind and name pair the token was
// stored under.
Result<secrets::Attributes> token_attributes(std::string_view name) {
  if (name != kApiTokenName && name != kSessionTokenName) {
    return fail(AppError::msg(fmt::format("unknown token name: {}", name)));
  }
  return secrets::Attributes{{"kind", "nas-token"}, {"name", std::string(name)}};
}

}  // namespace

Result<std::optional<std::string>> nas_token_get(std::string_view name) {
  auto attributes = token_attributes(name);
  if (!attributes) return fail(attributes.error());
  return secrets::lookup(*attributes);
}

Status nas_token_set(std::string_view name, const std::optional<std::string>& value) {
  auto attributes = token_attributes(name);
  if (!attributes) return fail(attributes.error());
  // Only none takes the removal path; an empty string is still a value and goes on to the store
  // call.
  if (!value) {
    auto removed = secrets::clear(*attributes);
    if (!removed) return fail(removed.error());
    return {};
  }
  const std::string_view label = name == kApiTokenName ? "Sorvik NAS server API token" : "Sorvik NAS sign-in session";
  return secrets::store(*attributes, label, *value);
}

}  // namespace sorvik::remote
