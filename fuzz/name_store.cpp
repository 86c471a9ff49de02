// The name-store file reader on any bytes: a damaged file is refused whole, and a file taken
// is one whose links stay inside the store.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "fuzz_input.h"
#include "names/store_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(fmemopen(const_cast<std::uint8_t*>(data), size, "rb"),
                                                     &std::fclose);
  if (!f) return 0;
  auto loaded = sorvik::names::read_name_store(f.get(), size);
  if (!loaded) return 0;
  const auto& s = loaded->store;
  const std::uint32_t n = s.count();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t p = s.parent[i];
    if (p != sorvik::names::NO_ENTRY && p >= n) sorvik::fuzz::broken("a parent outside the store");
  }
  return 0;
}
