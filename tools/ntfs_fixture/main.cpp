// Writes an NTFS image of N files in folders of 100 for trying the scan by hand:
//   sorvik-ntfs-fixture OUT.img N [--fragment] [--journal]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs_fixture/ntfs_image.h"

using namespace sorvik::fixtures;

// Formats a new image, fills it with empty-content files of varied length, and optionally splits
// the MFT and adds a change journal. File i goes into folder i / 100, which is made just before
// its first file: file 250 lands in folder-2, created at i = 200. The MFT is split after the tree
// is written, when it has grown to hold the files. The first failure stops later steps and skips
// the explicit close, so its message is still the one printed.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.img ENTRIES [--fragment] [--journal]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const unsigned long long n = std::strtoull(argv[2], nullptr, 10);
  bool fragment = false;
  bool journal = false;
  for (int i = 3; i < argc; ++i) {
    fragment = fragment || std::strcmp(argv[i], "--fragment") == 0;
    journal = journal || std::strcmp(argv[i], "--journal") == 0;
  }
  std::string error;
  ImageOptions options;
  // The image grows with the file count on top of a fixed 128 MiB: 1000 files give 2,600,000 +
  // 134,217,728 = 136,817,728 bytes.
  options.size_bytes = n * 2600 + (128ull << 20);
  if (!make_ntfs_image(out, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto img = NtfsImage::open(out, error);
  if (!img) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool ok = true;
  for (unsigned long long i = 0; ok && i < n; ++i) {
    const std::string dir = "folder-" + std::to_string(i / 100);
    if (i % 100 == 0) ok = img->mkdir(dir);
    ok = ok && img->add_file(dir + "/file-" + std::to_string(i) + ".txt", i % 100000);
  }
  if (ok && fragment) ok = img->fragment_mft(8);
  if (ok && journal) ok = img->create_journal(0x5EED, 4096);
  if (!ok || !img->close()) {
    std::fprintf(stderr, "%s\n", img->error().c_str());
    return 1;
  }
  return 0;
}
