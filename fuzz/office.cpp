// The ZIP reader and the four office extractors on any bytes: the archive is a memory file,
// read first member by member under a cap, then as DOCX, HWPX, PPTX and XLSX.
#include <cstdint>

#include "extract/office.h"
#include "extract/zip_reader.h"
#include "fuzz_input.h"

namespace {

sorvik::fuzz::MemoryFile& file() {
  static sorvik::fuzz::MemoryFile f;
  return f;
}

void read_members(const std::string& path) {
  auto archive = sorvik::extract::ZipArchive::open(path);
  if (!archive) return;
  const std::size_t count = std::min<std::size_t>(archive->member_count(), 64);
  // Backwards, so the reader also restarts.
  for (std::size_t i = count; i-- > 0;) {
    auto data = archive->read(i, 1 << 20);
    if (data && data->size() > (1u << 20) + 1) sorvik::fuzz::broken("a member read past its cap");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvik::extract;
  file().set({data, size});
  const std::string& path = file().path();
  read_members(path);
  (void)extract_docx(path);
  (void)extract_hwpx(path);
  (void)extract_pptx(path);
  (void)extract_xlsx(path);
  return 0;
}
