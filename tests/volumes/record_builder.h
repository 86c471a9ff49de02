// Builds NTFS file records and boot sectors byte by byte for the parser tests: a record with its
// attributes, then the update-sequence fixup applied as it would be on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvik::volumes::testing {

// Integers are stored little-endian: 0x1234 written at offset 4 becomes the bytes 34 12. The write
// is in place and unchecked, so b must already hold at + 2 bytes; put32 and put64 are built on
// this and need at + 4 and at + 8.
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// FILETIME of Unix seconds.
inline std::uint64_t filetime(std::int64_t unix_seconds) {
  // FILETIME counts 100 ns ticks from 1601, so seconds are scaled by 10,000,000 and shifted by the
  // ticks between 1601 and 1970: 0 gives 116444736000000000, 1 gives 116444736010000000.
  return static_cast<std::uint64_t>(unix_seconds * 10000000LL + 116444736000000000LL);
}

// The setters store header values and the attribute methods append finished bytes to attrs_;
// nothing is laid out until build(). Attributes keep their call order, unsorted and unchecked, so
// a test may repeat or misplace a type. Together with the 4-byte end marker they must fit in the
// size given to the constructor.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t size = 1024) : rec_(size, 0) {}

  RecordBuilder& in_use(bool v = true) { return flag(0x1, v); }
  RecordBuilder& dir(bool v = true) { return flag(0x2, v); }
  // Takes the record number alone: the upper 16 bits of the 64-bit reference, where NTFS keeps the
  // sequence number, stay zero.
  RecordBuilder& base(std::uint32_t record) {
    base_ = record;
    return *this;
  }
  RecordBuilder& sequence(std::uint16_t s) {
    seq_number_ = s;
    return *this;
  }
  // Overrides the count written to the header, so it can disagree with the record size; 0 restores
  // the computed count.
  RecordBuilder& usa_count(std::uint16_t n) {
    usa_count_ = n;
    return *this;
  }

  RecordBuilder& standard_info(std::int64_t ctime, std::int64_t mtime, std::uint32_t attributes) {
    std::vector<std::uint8_t> v(48, 0);
    put64(v, 0, filetime(ctime));
    put64(v, 8, filetime(mtime));
    put32(v, 0x20, attributes);
    return resident(0x10, v);
  }
  RecordBuilder& standard_info_raw(std::uint64_t ctime_ft, std::uint64_t mtime_ft) {
    std::vector<std::uint8_t> v(48, 0);
    put64(v, 0, ctime_ft);
    put64(v, 8, mtime_ft);
    return resident(0x10, v);
  }
  // A $FILE_NAME with UTF-16 units; value_size overrides the value length (short values).
  RecordBuilder& file_name(std::uint64_t parent, const std::u16string& name, std::uint8_t name_space = 1,
                           std::size_t value_size = 0) {
    std::vector<std::uint8_t> v(std::max<std::size_t>(0x42 + 2 * name.size(), value_size), 0);
    // A nonzero value_size wins even when the name needs more room, while the length byte at 0x40
    // still gives the full name. It must be at least 0x42, since the two bytes before the name are
    // written unconditionally.
    if (value_size != 0) v.resize(value_size);
    put64(v, 0, parent);
    v[0x40] = static_cast<std::uint8_t>(name.size());
    v[0x41] = name_space;
    // Units that don't fit whole are left out: with value_size 0x44 a three-unit name stores its
    // first unit and stops at the second.
    for (std::size_t k = 0; k < name.size() && 0x42 + 2 * k + 1 < v.size(); ++k) put16(v, 0x42 + 2 * k, name[k]);
    return resident(0x30, v);
  }
  RecordBuilder& resident_data(std::size_t length, const std::u16string& stream = u"") {
    return resident(0x80, std::vector<std::uint8_t>(length, 0xAB), stream);
  }
  RecordBuilder& nonresident_data(std::uint64_t lowest_vcn, std::uint64_t data_size,
                                  const std::vector<std::uint8_t>& runs = {0}, const std::u16string& stream = u"") {
    const std::size_t name_at = 0x40;
    // The run list starts at the next multiple of 8 after the name: three units end at 70, so
    // runs_at is 72, and one run byte then makes the attribute 80 bytes long.
    const std::size_t runs_at = (name_at + 2 * stream.size() + 7) / 8 * 8;
    std::vector<std::uint8_t> a((runs_at + runs.size() + 7) / 8 * 8, 0);
    put32(a, 0, 0x80);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[8] = 1;
    a[9] = static_cast<std::uint8_t>(stream.size());
    put16(a, 0x0A, static_cast<std::uint16_t>(name_at));
    put64(a, 0x10, lowest_vcn);
    put16(a, 0x20, static_cast<std::uint16_t>(runs_at));
    // The allocated, real and initialized sizes all get the same value, so the allocated size is
    // not rounded up to whole clusters.
    put64(a, 0x28, data_size);
    put64(a, 0x30, data_size);
    put64(a, 0x38, data_size);
    for (std::size_t k = 0; k < stream.size(); ++k) put16(a, name_at + 2 * k, stream[k]);
    std::copy(runs.begin(), runs.end(), a.begin() + static_cast<std::ptrdiff_t>(runs_at));
    return raw_attribute(a);
  }
  RecordBuilder& resident(std::uint32_t type, const std::vector<std::uint8_t>& value, const std::u16string& name = u"") {
    const std::size_t name_at = 0x18;
    // The value is aligned like the run list above: a three-unit name ends at 30 and the value
    // starts at 32. Only the attribute's total length is padded; the value length field keeps the
    // exact size.
    const std::size_t value_at = (name_at + 2 * name.size() + 7) / 8 * 8;
    std::vector<std::uint8_t> a((value_at + value.size() + 7) / 8 * 8, 0);
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[9] = static_cast<std::uint8_t>(name.size());
    put16(a, 0x0A, static_cast<std::uint16_t>(name_at));
    put32(a, 0x10, static_cast<std::uint32_t>(value.size()));
    put16(a, 0x14, static_cast<std::uint16_t>(value_at));
    for (std::size_t k = 0; k < name.size(); ++k) put16(a, name_at + 2 * k, name[k]);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_at));
    return raw_attribute(a);
  }
  RecordBuilder& raw_attribute(const std::vector<std::uint8_t>& a) {
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }

  // The record as it lies on disk: header, attributes, end marker, fixup applied.
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> r = rec_;
    std::copy_n("FILE", 4, r.begin());
    // One entry for the sequence number plus one for each 512-byte block: 1024 / 512 + 1 = 3.
    const std::uint16_t usa_count = usa_count_ != 0 ? usa_count_ : static_cast<std::uint16_t>(r.size() / 512 + 1);
    const std::size_t usa_at = 0x30;
    put16(r, 4, static_cast<std::uint16_t>(usa_at));
    put16(r, 6, usa_count);
    put16(r, 0x10, seq_number_);
    put16(r, 0x16, flags_);
    put64(r, 0x20, base_);
    // Attributes begin after the array, rounded up to 8: with three entries, 0x30 + 6 = 54 becomes
    // 56. A larger usa_count moves them further back.
    const std::size_t first = (usa_at + 2 * usa_count + 7) / 8 * 8;
    put16(r, 0x14, static_cast<std::uint16_t>(first));
    std::copy(attrs_.begin(), attrs_.end(), r.begin() + static_cast<std::ptrdiff_t>(first));
    put32(r, first + attrs_.size(), 0xFFFFFFFF);
    // Fixup: each block's last two bytes move into the array, the sequence number takes their place.
    const std::uint16_t seq = 0x0042;
    put16(r, usa_at, seq);
    // This has to run after the attributes and end marker are in place, because it saves the bytes
    // they left at 510 and 1022. The size test ends the loop when usa_count claims more blocks
    // than the record has.
    for (std::size_t k = 1; k < usa_count && 512 * k <= r.size(); ++k) {
      r[usa_at + 2 * k] = r[512 * k - 2];
      r[usa_at + 2 * k + 1] = r[512 * k - 1];
      put16(r, 512 * k - 2, seq);
    }
    return r;
  }

 private:
  RecordBuilder& flag(std::uint16_t bit, bool v) {
    flags_ = v ? (flags_ | bit) : (flags_ & ~bit);
    return *this;
  }
  std::vector<std::uint8_t> rec_;
  std::vector<std::uint8_t> attrs_;
  std::uint16_t flags_ = 0;
  std::uint64_t base_ = 0;
  std::uint16_t seq_number_ = 1;
  std::uint16_t usa_count_ = 0;
};

// A boot sector with the given geometry fields.
inline std::vector<std::uint8_t> boot_sector(std::uint16_t bytes_per_sector, std::uint8_t sectors_per_cluster,
                                            std::int8_t record_code, std::uint64_t mft_lcn = 4) {
  std::vector<std::uint8_t> b(512, 0);
  std::copy_n("\xEB\x52\x90NTFS    ", 11, b.begin());
  put16(b, 0x0B, bytes_per_sector);
  b[0x0D] = sectors_per_cluster;
  put64(b, 0x30, mft_lcn);
  // The signed code is kept as its raw byte. NTFS reads a negative one as a power of two in bytes:
  // -10 is stored as 0xF6 and means 1024-byte records.
  b[0x40] = static_cast<std::uint8_t>(record_code);
  return b;
}

}  // namespace sorvik::volumes::testing
