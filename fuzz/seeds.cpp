// Writes the seed inputs of the targets whose formats have no file among the test fixtures
// (name-store files, file-table records, journal records, scan listings, search requests,
// command arguments, XML texts): `fuzz_seeds DIR` fills DIR/TARGET/ with small valid inputs.
// fuzz/run.sh adds the PDF and office fixtures beside them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "names/finish.h"
#include "names/store.h"
#include "names/store_file.h"
#include "support/claimed_store.h"
#include "volumes/record_builder.h"
#include "volumes/scan_listing.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvik;
using Bytes = std::vector<std::uint8_t>;

// Set once by main before any seed function runs; the seed paths below are built under it.
fs::path out_dir;

// Creates the target's folder on demand and replaces a seed already there under the same name, so
// a second run into the same folder gives fresh files.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(out_dir / target);
  std::ofstream f(out_dir / target / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The length comes from the string and not from a terminator, so seeds may hold NUL bytes, as the
// search_sql ones do.
void write(const std::string& target, const std::string& name, const std::string& text) {
  write(target, name, Bytes(text.begin(), text.end()));
}
// Puts the selector bytes that a target takes off the front of its input ahead of the body it then
// parses.
Bytes prefixed(std::initializer_list<std::uint8_t> head, const Bytes& body) {
  Bytes b(head);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

void name_store_seeds() {
  names::NameStore s("/mnt/d/", 8);
  // The second text is the parent's index in this table, empty for a top entry: "deep.docx" has
  // "4", so it lies in "sub", while "sub" itself has "0" and lies in "docs". Reordering the rows
  // means renumbering these, and the index tests in the loop below.
  const char* entries[][2] = {{"docs", ""}, {"report.pdf", "0"}, {"한글.txt", "0"}, {".hidden", "0"}, {"sub", "0"},
                              {"deep.docx", "4"}};
  for (std::uint32_t i = 0; i < std::size(entries); ++i) {
    const bool top = entries[i][1][0] == '\0';
    const std::uint32_t parent = top ? names::NO_ENTRY : static_cast<std::uint32_t>(std::stoul(entries[i][1]));
    const std::string name = entries[i][0];
    // Entries 0 and 4 (docs, sub) are the folders, matching the parents used in the table; entry 3
    // (.hidden) is the one not listed. Sizes run 0, 100, up to 500, so no two entries share one.
    append_entry(s, {.name = name, .size = i * 100, .mtime = 1'600'000'000 + i, .ctime = 1'600'000'000,
                     .parent = parent, .is_dir = i == 0 || i == 4, .listed = i != 3});
  }
  // Runs after the last append and before either writer, so both file layouts are written from the
  // same linked store.
  names::build_tree_links(s);
  const fs::path path = out_dir / "name_store" / "small.names";
  // The store writers below take a full path and bypass write(), so the folder has to exist before
  // the first of them runs.
  fs::create_directories(path.parent_path());
  if (!names::write_name_store(s, path, names::journal_bytes(names::JournalPosition{7, 4096}))) std::abort();
  // The previous file layout, which still loads.
  const fs::path old_layout = out_dir / "name_store" / "small_v3.names";
  if (!names::write_name_store_v3(s, old_layout, names::journal_bytes(names::JournalPosition{7, 4096}))) std::abort();
  // A names frame whose table entry claims almost 4 GiB that the frame cannot hold.
  const fs::path scratch = out_dir / "name_store" / "claim.scratch";
  const std::string claimed = names::testing::store_claiming_names(scratch, 0xFFFFFFFFull);
  // One whose names frame really decompresses to almost 4 GiB (run-length blocks), far beyond
  // what its names' lengths add up to.
  const std::string frame = names::testing::run_length_frame(0xFFFF0000ull, 'a');
  const std::string run_length = names::testing::store_claiming_names(scratch, 0xFFFF0000ull, &frame);
  // Both damaged stores came back as strings, so the work file goes; left in place it would lie
  // among the seeds.
  fs::remove(scratch);
  if (claimed.empty() || run_length.empty()) std::abort();
  write("name_store", "claims_4gib.names", claimed);
  write("name_store", "run_length_4gib.names", run_length);
  // The smallest store: no entries and no journal bytes.
  names::NameStore empty("/", 0);
  names::build_tree_links(empty);
  if (!names::write_name_store(empty, out_dir / "name_store" / "empty.names", "")) std::abort();
}

void mft_seeds() {
  using volumes::testing::RecordBuilder;
  // Records are appended in number order starting at 5, and the parent and base numbers below rely
  // on that order: inserting one in the middle shifts the number of those after it.
  Bytes chunk;
  auto add = [&](const Bytes& r) { chunk.insert(chunk.end(), r.begin(), r.end()); };
  // Records 5 (the root), 6 a folder, 7 a file with a DOS name, 8 a hidden file, 9 an extension
  // record of 7 with a second name, 10 not in use.
  add(RecordBuilder().in_use().dir().standard_info(1'600'000'000, 1'600'000'100, 0x10).file_name(5, u".", 3).build());
  add(RecordBuilder().in_use().dir().standard_info(1'600'000'000, 1'600'000'200, 0x10).file_name(5, u"Docs").build());
  add(RecordBuilder()
          .in_use()
          .standard_info(1'600'000'000, 1'600'000'300, 0x20)
          .file_name(6, u"Quarterly report.pdf", 1)
          .file_name(6, u"QUARTE~1.PDF", 2)
          .nonresident_data(0, 123456, {0x11, 0x02, 0x10, 0})
          .build());
  add(RecordBuilder().in_use().standard_info(1'600'000'000, 1'600'000'400, 0x2).file_name(5, u"한글.txt").resident_data(40).build());
  // Tied to record 7 by its base number. Its name has parent 5 where the names in record 7 have
  // parent 6, so the one file appears in two folders.
  add(RecordBuilder().in_use().base(7).file_name(5, u"link.pdf").build());
  add(RecordBuilder().file_name(5, u"gone.txt").build());
  // The head is size selector, first record, further records claimed. Here 0 gives 1024 * (1 + 0)
  // = 1024 bytes a record, the first is number 5, and the table claims 5 + 6 + 2 = 13 records, two
  // more than the chunk reaches.
  write("mft_records", "chunk", prefixed({0, 5, 2}, chunk));
  // Just the root: the first 1024 bytes, with a table of 5 + 1 + 0 = 6 records.
  write("mft_records", "one", prefixed({0, 5, 0}, Bytes(chunk.begin(), chunk.begin() + 1024)));
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) { volumes::testing::put16(b, at, v); }

// Builds a version 2 or version 3 record. Version 3 has 16-byte file numbers instead of 8-byte
// ones, so the parent moves from 16 to 24 and what follows both numbers moves by 16; just the low
// 8 bytes of each number are filled.
Bytes usn_record(unsigned major, std::uint64_t file, std::uint64_t parent, std::uint32_t reason,
                 const std::u16string& name) {
  const std::size_t name_at = major == 2 ? 60 : 76;
  // Rounded up to a multiple of 8 so the next record starts aligned: "new.txt" in version 2 needs
  // 60 + 14 = 74 bytes and gets 80, the rest zero.
  Bytes r((name_at + 2 * name.size() + 7) / 8 * 8, 0);
  volumes::testing::put32(r, 0, static_cast<std::uint32_t>(r.size()));
  put16(r, 4, static_cast<std::uint16_t>(major));
  volumes::testing::put64(r, 8, file);
  volumes::testing::put64(r, major == 2 ? 16 : 24, parent);
  const std::size_t tail = major == 2 ? 40 : 56;  // Reason, SourceInfo, SecurityId, FileAttributes, name length, offset
  volumes::testing::put32(r, tail, reason);
  volumes::testing::put32(r, tail + 12, 0x20);
  // The length counts bytes, not characters: 14 for "new.txt". The offset after it ends the fixed
  // part, at 40 + 20 = 60 or 56 + 20 = 76, which is where the name starts.
  put16(r, tail + 16, static_cast<std::uint16_t>(2 * name.size()));
  put16(r, tail + 18, static_cast<std::uint16_t>(name_at));
  for (std::size_t k = 0; k < name.size(); ++k) put16(r, name_at + 2 * k, name[k]);
  return r;
}

void journal_listing_seeds() {
  Bytes page;
  // A creation, a rename and a deletion. The rename is two records of file 41, old name then new
  // name, the first in version 3 and the second in version 2, so one page mixes both layouts.
  for (const Bytes& r : {usn_record(2, 40, 5, 0x100 | 0x80000000u, u"new.txt"),
                         usn_record(3, 41, 5, 0x1000, u"old name.doc"), usn_record(2, 41, 5, 0x2000, u"새 이름.doc"),
                         usn_record(2, 42, 5, 0x200 | 0x80000000u, u"gone")})
    page.insert(page.end(), r.begin(), r.end());
  // Zero bytes after the last record, so the reader also meets a record length of 0.
  page.resize(page.size() + 64, 0);
  write("journal_listing", "usn", prefixed({0}, page));
  Bytes max(32, 0);
  volumes::testing::put64(max, 16, 0x1234);
  volumes::testing::put64(max, 24, 4096);
  write("journal_listing", "max", prefixed({1}, max));
  // A header line, one tab-separated line per entry and a closing "." line. A folder has "d" where
  // a file has its size.
  const std::string listing =
      "1234 8192\nd\t1600000000\t1600000000\t/mnt/c/Docs\n"
      "123456\t1600000300\t1600000000\t/mnt/c/Docs/Quarterly report.pdf\n"
      "0\t0\t0\t/mnt/c/한글.txt\n.\n";
  write("journal_listing", "listing", "\x02" + listing);
  // The same listing as above, but selector 3 sends it through the file descriptor reader instead
  // of the text one.
  write("journal_listing", "listing-fd", "\x03" + listing);
  write("journal_listing", "listing-none", std::string("\x02-\r\n.\r\n"));
}

void text_seeds() {
  // A string of length 1, because appending the literal "\0" would add nothing.
  const std::string nul(1, '\0');
  // Each seed starts with mode, order and flag bytes, given with an explicit length of 3 since
  // some are NUL. In "ext", order 1 is "name" and flags 7 = 1 + 2 + 4 announce an extension, a
  // path term and only_dirs, which is false as bit 8 is clear. In "wild", order 11 is "runs_desc"
  // and flags 0xf0 set folder, minimum size, time and offset.
  for (const auto& [name, q] : std::vector<std::pair<std::string, std::string>>{
           {"words", std::string("\0\0\0", 3) + "report alpha"},
           {"phrase", std::string("\x01\x03\x00", 3) + "\"meeting notes\" -draft OR 보고서"},
           {"ext", std::string("\x00\x01\x07", 3) + "ext:pdf;docx rep*" + nul + "pdf" + nul + "/home"},
           {"wild", std::string("\x01\x0b\xf0", 3) + "%rep?rt%"},
           {"title", std::string("\x01\x02\x00", 3) + "/home/u/docs/%"}})
    write("search_sql", name, q);
  write("command_args", "search", R"({"query":"report","sort":"name","mode":1,"limit":50,"ext_filter":["pdf"],)"
                                  R"("mtime_after":1600000000,"only_dirs":false,"path_terms":["docs"]})");
  // Not an object, so the target wraps it under the key "v" and skips the argument lists.
  write("command_args", "array", R"(["report", null, 2, 7, 100, 0, ["txt"], null, null, 1, 2, true, null])");
  write("command_args", "mixed", R"({"path":"/home/u","id":9007199254740993,"n":-1,"x":1.5,"e":1e3,"big":1e400,)"
                                 R"("lang":null,"list":[1,2,3],"obj":{"a":[]}})");
  // Both character references name the same letter, since 0xAC00 is 44032, once in hexadecimal and
  // once in decimal.
  write("xml", "document", R"(<?xml version="1.0"?><w:document xmlns:w="x"><w:body><w:p><w:r>)"
                           R"(<w:t xml:space="preserve">Hello &amp; &#xAC00;&#44032;</w:t></w:r></w:p>)"
                           R"(<w:tbl><w:tc><w:t>cell</w:t></w:tc></w:tbl><![CDATA[raw <text>]]><!-- c --></w:body></w:document>)");
  write("xml", "doctype", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x a='1' b=\"2\">&a;<y/><?pi data?></x>");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  // Must come before the seed functions, which read it; among themselves they can run in any
  // order.
  out_dir = argv[1];
  name_store_seeds();
  mft_seeds();
  journal_listing_seeds();
  text_seeds();
  return 0;
}
