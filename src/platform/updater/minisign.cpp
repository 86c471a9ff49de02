// Minisign key and signature parsing and verification with libsodium.
#include "platform/updater/minisign.h"
#include "text/text.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace sorvik::updater {

namespace {

// Decides whether a block of bytes was signed with a given Ed25519 key, reading minisign's text
// formats. Key and signature text take the same path: trimming and optional Base64 unwrapping, a
// split into lines, decoding of the payload line, then length and tag checks before bytes are read
// at fixed offsets. The parsed key supplies the id and the 32 key bytes that verification works
// with. libsodium is started on first use, so callers need no set-up call.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

AppError bad(std::string_view why) { return AppError::msg(std::string(why)); }

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// last line, so "a\r\nb\n" gives "a" and "b", but a blank line in between is kept and shifts the
// indexes the parsers use.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result means
  // failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The text itself when it starts with the untrusted comment, else its Base64 decoding.
Result<std::string> unwrap(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return fail(decoded.error());
  return *decoded;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail(bad("the crypto library could not start"));
  text = text::trim_white_space(text);
  // Four characters yield at most three bytes and the 3 extra cover rounding: the 56 characters of
  // a 42-byte key get 45 bytes of room.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  // CR and LF are skipped, so wrapped Base64 decodes too. As no end pointer is passed, libsodium
  // fails on trailing characters it can't decode instead of stopping before them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(bad("invalid Base64 text"));
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes the terminating NUL, which is cut off here: one input byte
  // reserves 5 characters and ends as 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  // Keeps the unwrapped text alive, because key_line may be a view into it until the key is
  // decoded.
  std::string owned;
  std::string_view key_line = text::trim_white_space(text);
  // The tag bytes "Ed" encode to a Base64 text starting with "RW", which tells a bare key line
  // from the forms that need unwrapping.
  if (!key_line.starts_with("RW")) {
    auto unwrapped = unwrap(text);
    if (!unwrapped) return fail(bad("the update key is not a minisign public key"));
    owned = std::move(*unwrapped);
    auto lines = lines_of(owned);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
      return fail(bad("the update key is not a minisign public key"));
    }
    key_line = text::trim_white_space(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // 2 tag bytes, 8 of key id and 32 of key make 42. The length is tested before any byte is read.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(bad("the update key is not a minisign Ed25519 public key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return fail(bad("the crypto library could not start"));
  auto text = unwrap(signature);
  if (!text) return fail(bad("the signature is not a minisign signature"));
  auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(bad("the signature is not a minisign signature"));
  }
  auto sig = base64_decode(lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E') {
    return fail(bad("the signature is not a minisign signature"));
  }
  const char alg = (*sig)[1];
  if (alg != 'd' && alg != 'D') return fail(bad("unknown minisign signature algorithm"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return fail(bad("the signature was made with another key"));
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc = 0;
  // With 'D' the signed message is the 64-byte hash of the data, with 'd' the data itself;
  // checking the other one would reject a good signature.
  if (alg == 'D') {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (rc != 0) return fail(bad("the package signature does not verify"));

  // The global signature covers the signature and the trusted comment.
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail(bad("the signature's trusted comment is not signed"));
  }
  // The signed message is the 64 signature bytes, without tag and key id, followed by the comment
  // text after its prefix. A CR at the line's end is already gone, so a file with CRLF line ends
  // gives the same message.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_part += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0) {
    return fail(bad("the signature's trusted comment does not verify"));
  }
  return {};
}

}  // namespace sorvik::updater
