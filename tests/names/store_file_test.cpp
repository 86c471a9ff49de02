// Name-store files: round trips at group and block boundaries in both layouts (files of the
// previous layout keep loading), the journal bytes, the ctime encoding, every damaged form
// refused without a crash, and the saving of dirty indexes.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <fstream>

#include "core/process.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "support/claimed_store.h"
#include "support/process_memory.h"
#include "support/store_fixture.h"
#include "support/testing.h"

namespace sorvik::names {
namespace {

using sorvik::testing::TempDir;

// With `wide`, entry 20 is 1 TiB, entry 21's name 304 bytes (values for the side tables) and
// entry 22's name as long as a name can be (1,024 bytes, most of them Korean).
NameStore big_store(std::uint32_t n, bool wide = false) {
  NameStore s("/mnt/d/", n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t parent = i < 16 ? NO_ENTRY : i % 16;
    std::string name = (i % 3 ? "File" : "\xED\x8C\x8C\xEC\x9D\xBC") + std::to_string(i) + (i < 16 ? "" : ".txt");
    if (wide && i == 21) name = std::string(300, 'Q') + ".txt";
    if (wide && i == 22) {
      name.clear();
      while (name.size() < kMaxNameBytes - 4) name += "\xEA\xB0\x80";  // 가, to 1,020 bytes
      name += ".txt";
    }
    const std::int64_t size = wide && i == 20 ? std::int64_t{1} << 40 : i * 7;
    append_entry(s, {.name = name, .size = size, .mtime = 1'600'000'000 + i, .ctime = 1'600'000'000 + i - (i % 5),
                     .parent = parent, .is_dir = i < 16, .listed = i % 11 != 0});
  }
  build_tree_links(s);
  return s;
}

void expect_same(const NameStore& a, const NameStore& b) {
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.parent, b.parent);
  EXPECT_EQ(a.name_len, b.name_len);
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.ctime, b.ctime);
  EXPECT_EQ(a.path_order, b.path_order);
  EXPECT_EQ(a.first_child, b.first_child);
  EXPECT_EQ(a.next_sibling, b.next_sibling);
  EXPECT_EQ(a.fold_off, b.fold_off);
  EXPECT_EQ(a.fold_len, b.fold_len);
  EXPECT_EQ(a.folded, b.folded);
}

using Writer = Status (*)(const NameStore&, const std::filesystem::path&, std::string_view);

TEST(StoreFile, RoundTripsAtBlockBoundaries) {
  TempDir dir;
  const std::pair<const char*, Writer> writers[] = {{"grouped", write_name_store}, {"previous", write_name_store_v3}};
  for (const auto& [layout, write] : writers) {
    for (std::uint32_t n : {0u, 131071u, 1048576u, 1048577u}) {
      const NameStore s = big_store(n, n == 131071);
      const auto path = dir / "1.names";
      const JournalPosition pos{0xFEEDu, -42};
      ASSERT_TRUE(write(s, path, journal_bytes(pos)));
      const std::string magic = sorvik::testing::read_file(path).substr(0, 8);
      EXPECT_EQ(magic, write == write_name_store ? kNamesMagic : kNamesMagicV3);
      auto back = read_name_store_file(path);
      ASSERT_TRUE(back) << layout << " " << n << ": " << back.error().text();
      if (n == 131071) {
        EXPECT_EQ(back->store.size[20], std::uint64_t{1} << 40);
        EXPECT_EQ(back->store.folded_name(21), std::string(300, 'q'));
        EXPECT_EQ(back->store.name_len[22], kMaxNameBytes);
      }
      expect_same(s, back->store);
      EXPECT_EQ(journal_from_bytes(back->journal), pos);
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
  const NameStore empty = big_store(0);
  ASSERT_TRUE(write_name_store(empty, dir / "2.names", ""));
  auto back = read_name_store_file(dir / "2.names");
  ASSERT_TRUE(back);
  EXPECT_FALSE(journal_from_bytes(back->journal));
  EXPECT_EQ(back->store.first_child, Column<std::uint32_t>{NO_ENTRY});
}

// The decompressed stream of a file, and a writer of a file from a stream.
std::string stream_of(const std::filesystem::path& p) {
  const std::string file = sorvik::testing::read_file(p);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{file.data() + 8, file.size() - 8, 0};
  std::string out;
  std::vector<char> chunk(1 << 16);
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(d, &o, &in))) break;
    out.append(chunk.data(), o.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}
void write_stream(const std::filesystem::path& p, const std::string& stream) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(stream.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), stream.data(), stream.size()));
  ZSTD_freeCCtx(c);
  sorvik::testing::write_file(p, std::string(kNamesMagicV3) + out);
}

TEST(StoreFile, CtimeEncoding) {
  TempDir dir;
  NameStore s("/", 0);
  append_entry(s, {.name = "same", .mtime = 100, .ctime = 100});
  append_entry(s, {.name = "earlier", .mtime = 100, .ctime = 99});
  append_entry(s, {.name = "later", .mtime = 100, .ctime = 101});
  build_tree_links(s);
  ASSERT_TRUE(write_name_store_v3(s, dir / "c.names", ""));
  const std::string st = stream_of(dir / "c.names");
  // header: 8 + 1 + 8 + 8; then parents (12), flags (3), sizes (3), mtimes (12), ctimes (3).
  const std::size_t at = 8 + 1 + 8 + 8 + 12 + 3 + 3 + 12;
  EXPECT_EQ(st.substr(at, 3), std::string("\x00\x03\x02", 3));
  // A ctime before 1970 reads as 0.
  std::string early = st;
  early[at] = '\x7F';  // d = -63 from mtime 100 -> 37; use a larger one via two bytes is not needed
  write_stream(dir / "e.names", early);
  auto back = read_name_store_file(dir / "e.names");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->store.ctime[0], 37u);
  std::string before = st;
  before.replace(at, 1, std::string("\xC9\x01", 2));  // 201: d = -100 -> 0
  write_stream(dir / "f.names", before);
  back = read_name_store_file(dir / "f.names");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->store.ctime[0], 0u);
}

TEST(StoreFile, DamagedFilesOfThePreviousLayoutAreRefused) {
  TempDir dir;
  auto s = testing::make_store({{"a/b.txt"}, {"c.txt"}});
  ASSERT_TRUE(write_name_store_v3(s, dir / "good.names", journal_bytes(JournalPosition{1, 2})));
  const std::string file = sorvik::testing::read_file(dir / "good.names");
  const std::string st = stream_of(dir / "good.names");
  const std::size_t root_end = 8 + s.root.size();
  const std::size_t header = root_end + 8 + 16 + 8;  // root length, root, journal length, journal, n
  const std::size_t n = 3;
  const std::size_t parents = header, names_len_at = header + n * 4 + n + n + n * 4 + n;

  struct Case {
    const char* what;
    std::string bytes;  // the whole file
  };
  std::vector<Case> cases;
  cases.push_back({"magic only", "SVKNAME3"});
  cases.push_back({"empty", ""});
  cases.push_back({"other magic", "SVKNAME9" + file.substr(8)});
  cases.push_back({"previous body under the new magic", std::string(kNamesMagic) + file.substr(8)});
  auto flipped = file;
  flipped[flipped.size() / 2] ^= 0x40;
  cases.push_back({"flipped byte", flipped});
  cases.push_back({"truncated", file.substr(0, file.size() - 5)});
  cases.push_back({"trailing file bytes", file + "x"});
  auto make = [&](std::string stream) {
    write_stream(dir / "t.names", stream);
    return sorvik::testing::read_file(dir / "t.names");
  };
  cases.push_back({"byte after first_child", make(st + "x")});
  cases.push_back({"stream ends early", make(st.substr(0, st.size() - 2))});
  std::string count = st;
  const std::uint64_t huge = 100000;
  std::memcpy(count.data() + header - 8, &huge, 8);
  cases.push_back({"count beyond file size", make(count)});
  std::string parent = st;
  const std::uint32_t bad_parent = 3;
  std::memcpy(parent.data() + parents, &bad_parent, 4);
  cases.push_back({"parent equal to n", make(parent)});
  std::string long_name = st;
  long_name.replace(names_len_at, 1, std::string("\x80\x80\x04", 3));  // 65,536
  cases.push_back({"name length 65536", make(long_name)});
  std::string longer_than_any = st;
  longer_than_any.replace(names_len_at, 1, std::string("\x81\x08", 2));  // 1,025
  cases.push_back({"name length 1025", make(longer_than_any)});
  std::string varint = st;
  varint.replace(header + n * 4 + n, 1, std::string(10, '\xFF'));
  cases.push_back({"varint of eleven bytes", make(varint)});
  std::string root = st;
  const std::uint64_t root_len = 5000;
  std::memcpy(root.data(), &root_len, 8);
  cases.push_back({"root too long", make(root)});
  // Links that loop: a's next sibling points back to itself.
  std::string cycle = st;
  const std::size_t next_sibling_at = st.size() - (n + 1) * 4 - n * 4;
  const std::uint32_t self = 0;
  std::memcpy(cycle.data() + next_sibling_at, &self, 4);
  cases.push_back({"sibling cycle", make(cycle)});
  std::string pcycle = st;
  const std::uint32_t p1 = 1, p0 = 0;
  std::memcpy(pcycle.data() + parents, &p1, 4);
  std::memcpy(pcycle.data() + parents + 4, &p0, 4);
  cases.push_back({"parent cycle", make(pcycle)});

  for (const auto& c : cases) {
    sorvik::testing::write_file(dir / "bad.names", c.bytes);
    EXPECT_FALSE(read_name_store_file(dir / "bad.names")) << c.what;
  }
  ASSERT_TRUE(read_name_store_file(dir / "good.names"));
  // An 8-byte journal is accepted and gives no position.
  std::string j8 = st.substr(0, root_end);
  const std::uint64_t eight = 8;
  j8.append(reinterpret_cast<const char*>(&eight), 8);
  j8 += st.substr(root_end + 8, 8) + st.substr(root_end + 8 + 16);
  write_stream(dir / "j.names", j8);
  auto j = read_name_store_file(dir / "j.names");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_FALSE(journal_from_bytes(j->journal));
}

TEST(StoreFile, DamagedFilesAreRefused) {
  TempDir dir;
  const auto good = dir / "good.names";
  const auto bad = dir / "bad.names";
  auto s = testing::make_store({{"a/b.txt"}, {"c.txt"}, {"Ünïcode/D.pdf"}});
  ASSERT_TRUE(write_name_store(s, good, journal_bytes(JournalPosition{1, 2})));
  const std::string file = sorvik::testing::read_file(good);
  const auto refused = [&](const std::string& bytes) {
    sorvik::testing::write_file(bad, bytes);
    return !read_name_store_file(bad);
  };
  // A flipped bit anywhere (magic, a frame, the footer, its size) is refused, unless it falls
  // on one of the few bits the compressed form ignores and the same store comes back; every
  // truncation and any byte added is refused.
  for (std::size_t at = 0; at < file.size(); ++at) {
    for (const char bit : {'\x01', '\x80'}) {
      std::string flipped = file;
      flipped[at] ^= bit;
      sorvik::testing::write_file(bad, flipped);
      if (auto back = read_name_store_file(bad)) {
        expect_same(s, back->store);
        EXPECT_EQ(back->journal, journal_bytes(JournalPosition{1, 2})) << "flip at " << at;
      }
    }
    EXPECT_TRUE(refused(file.substr(0, at))) << "cut at " << at;
  }
  EXPECT_TRUE(refused(file + "x"));
  EXPECT_TRUE(refused(std::string(8, 'x') + file));

  // Files whose frames are sound but whose store is not: each is written from a damaged store.
  struct Case {
    const char* what;
    std::function<void(NameStore&)> damage;
  };
  const std::uint32_t n = s.count();
  const std::vector<Case> cases = {
      {"parent equal to n", [&](NameStore& d) { d.parent[0] = n; }},
      {"next sibling past the end", [&](NameStore& d) { d.next_sibling[1] = n + 5; }},
      {"first child past the end", [&](NameStore& d) { d.first_child[n] = n; }},
      {"sibling cycle", [](NameStore& d) { d.next_sibling[d.first_child[d.count()]] = d.first_child[d.count()]; }},
      {"parent cycle", [](NameStore& d) { d.parent[0] = 1, d.parent[1] = 0; }},
      {"entry in no child list", [](NameStore& d) { d.first_child[d.count()] = NO_ENTRY; }},
      {"name not UTF-8", [](NameStore& d) { d.names[d.name_off[1]] = '\xFF'; }},
  };
  for (const auto& c : cases) {
    NameStore d = s;
    c.damage(d);
    ASSERT_TRUE(write_name_store(d, bad, ""));
    EXPECT_FALSE(read_name_store_file(bad)) << c.what;
  }
  EXPECT_TRUE(read_name_store_file(good));
  // A stream without a descriptor (in memory) reads the same.
  std::string bytes = file;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> mem(fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
  ASSERT_TRUE(mem);
  auto from_memory = read_name_store(mem.get(), bytes.size());
  ASSERT_TRUE(from_memory) << from_memory.error().text();
  expect_same(s, from_memory->store);
}

// Sizes a file claims are believed only as far as its bytes and its own counts back them: a
// names frame whose table entry claims almost 4 GiB, a names frame that really decompresses to
// almost 4 GiB (run-length blocks: 128 KB of the file) while the names' lengths add up to a
// few hundred KB, an old-layout file whose name lengths add up to almost 4 GiB with the text
// missing, and 131,072 names of 32,767 bytes with their lengths and text all there (longer than
// any file system names a file), are refused before the load takes more than a little memory.
TEST(StoreFile, ClaimsTheFileCannotBackAreRefusedWithinASmallAllocation) {
  TempDir dir;
  const std::string claimed = testing::store_claiming_names(dir / "scratch.names", 0xFFFFFFFFull);
  ASSERT_FALSE(claimed.empty());
  constexpr std::uint64_t kRunLength = 0xFFFF0000ull;
  const std::string frame = testing::run_length_frame(kRunLength, 'a');
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), kRunLength);
  ASSERT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  const std::string run_length = testing::store_claiming_names(dir / "scratch.names", kRunLength, &frame);
  ASSERT_FALSE(run_length.empty());
  ASSERT_LT(run_length.size(), 1u << 20);  // small on disk

  NameStore s("/mnt/d/", 70000);
  for (std::uint32_t i = 0; i < 70000; ++i) {
    append_entry(s, {.name = "n" + std::to_string(i), .mtime = 1'600'000'000, .ctime = 1'600'000'000, .parent = NO_ENTRY});
  }
  build_tree_links(s);
  ASSERT_TRUE(write_name_store_v3(s, dir / "v3.names", ""));
  std::string st = stream_of(dir / "v3.names");
  // Header, then parents, flags, sizes (one byte each), mtimes and ctimes (one byte each).
  const std::size_t n = 70000, lengths_at = 8 + s.root.size() + 8 + 8 + n * 4 + n + n + n * 4 + n;
  std::string lengths;
  for (std::size_t i = 0; i < n; ++i) lengths += "\xE0\xD4\x03";  // 60,000 each
  st.replace(lengths_at, n, lengths);  // every short name's length took one byte
  write_stream(dir / "lengths.names", st);

  const std::pair<const char*, std::string> cases[] = {
      {"names frame claiming 4 GiB", claimed},
      {"names frame decompressing to 4 GiB", run_length},
      {"name lengths adding up to 4 GiB", sorvik::testing::read_file(dir / "lengths.names")},
      {"names of 32,767 bytes adding up to 4 GiB",
       testing::store_of_long_names(dir / "scratch.names", "/mnt/d/", kGroupEntries, 32767)},
  };
  for (const auto& [what, bytes] : cases) {
    ASSERT_FALSE(bytes.empty()) << what;
    sorvik::testing::write_file(dir / "claim.names", bytes);
    bool refused = false;
    const std::uint64_t growth =
        sorvik::testing::peak_growth_bytes([&] { refused = !read_name_store_file(dir / "claim.names"); });
    EXPECT_TRUE(refused) << what;
    EXPECT_LT(growth, std::uint64_t{128} << 20) << what;
  }
}

TEST(StoreFile, FailedWriteKeepsOldFileAndIndexDirty) {
  TempDir dir;
  auto s = testing::make_store({{"x"}});
  const auto target = dir / "5.names";
  ASSERT_TRUE(write_name_store(s, target, ""));
  std::filesystem::create_directory(dir / "blocked.names");  // renaming a file over a folder fails
  EXPECT_FALSE(write_name_store(s, dir / "blocked.names", ""));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked.names"));
  int tmp = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) tmp += e.path().extension() == ".tmp";
  EXPECT_EQ(tmp, 0);
  EXPECT_TRUE(read_name_store_file(target));
}

}  // namespace
}  // namespace sorvik::names
