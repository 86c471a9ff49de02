// Minisign signatures (Ed25519, with or without the BLAKE2b-512 prehash) checked against a
// public key: a release package is accepted only when its signature verifies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key: the two-line text ("untrusted comment: ..." and the key line), the key
// line alone, or the standard Base64 of the two-line text (the form of the configuration).
Result<PublicKey> parse_public_key(std::string_view text);

// Checks a signature file's text (or its standard Base64) over `data`: the key id must match, the
// signature over the data (prehashed for "ED") and the global signature over the signature and
// the trusted comment must both verify. Fails with a readable reason.
Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// Standard Base64 without line breaks; nullopt-like failure as an error.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace sorvik::updater
