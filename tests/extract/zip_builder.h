// A small ZIP writer for tests: members stored or deflated in the given order, with control
// over what the headers declare (sizes, method, encryption flag), so that damaged and hostile
// archives can be made as easily as ordinary ones.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvik::testing {

// Builds a whole ZIP archive in memory and returns it as a string. build_zip walks the members
// once, appending each local header and body to the output while gathering the matching central
// directory entries in a second string, which it appends at the end, followed by the closing
// record. The declared values of a member change only what the headers say, never the bytes
// stored, which is how an archive comes to contradict itself.
struct ZipMember {
  ZipMember(std::string n, std::string d, bool deflate_data = true, std::optional<std::uint32_t> declared = {},
            std::optional<std::uint16_t> method_id = {}, bool encrypted = false)
      : name(std::move(n)), data(std::move(d)), deflate(deflate_data), declared_size(declared), method(method_id),
        encrypted_flag(encrypted) {}
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> declared_size;  // what the headers claim (default: the truth)
  std::optional<std::uint16_t> method;         // what the headers claim (default: 8 or 0)
  bool encrypted_flag = false;
};

inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
// Low half first, so the value is little-endian on any host: 0x04034b50 becomes the bytes 50 4B 03
// 04.
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits produce a bare deflate stream without zlib's header and checksum, the
  // form ZIP method 8 expects. Data over 1 MiB uses the fastest level.
  deflateInit2(&z, data.size() > (1u << 20) ? 1 : 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, and its upper bound lets a single Z_FINISH call
  // write everything; the string is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build_zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const std::string body = m.deflate ? raw_deflate(m.data) : m.data;
    // The checksum covers the uncompressed data, so it stays true even when the declared size or
    // method does not.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                      static_cast<uInt>(m.data.size())));
    const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
    // Bit 0 only claims encryption, as the body is written unencrypted. Bit 11 (0x800) marks the
    // name as UTF-8.
    const std::uint16_t flags = static_cast<std::uint16_t>((m.encrypted_flag ? 1 : 0) | 0x800);
    const std::uint32_t usize = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Taken before the local header is appended, because the directory entry must point at the
    // header's first byte; the first member gets 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);
    // A DOS date of 1 January 1980: day 1 plus month 1 shifted left by five bits, with year 0
    // counting from 1980.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint16_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += body;
    // The directory entry repeats the local header's flags, method, checksum and sizes, so both
    // copies tell the same story, true or not.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, usize);
    put16(central, static_cast<std::uint16_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += m.name;
  }
  // Must be read before the directory is appended, since the closing record stores where it
  // starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice, for this disk and for the whole archive. The 16-bit field limits the count to
  // 65535. With no members, the result is just this 22-byte record.
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace sorvik::testing
