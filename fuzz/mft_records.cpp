// The master-file-table record parser and the merger on any bytes: records repaired and
// parsed, then merged into a drive's name store. Layout: a record-size selector, the number of
// the first record, the number of further records the table claims, then the records.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "volumes/mft_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvik::volumes::mft;
  sorvik::fuzz::Input in(data, size);
  const std::uint64_t record_size = 1024u * (1u + in.byte() % 4u);
  const std::uint64_t first_record = in.byte();
  const std::uint64_t extra = in.byte();
  std::vector<std::uint8_t> bytes(in.rest().begin(), in.rest().end());
  bytes.resize(bytes.size() / record_size * record_size);
  ParsedBatch batch = parse_chunk(bytes, first_record, record_size);
  if (batch.examined != bytes.size() / record_size) sorvik::fuzz::broken("records examined");
  for (const NameInfo& n : batch.names) {
    if (n.record_index >= batch.records.size()) sorvik::fuzz::broken("a name of no record");
    if (std::uint64_t{n.offset} + n.length > batch.name_text.size()) sorvik::fuzz::broken("a name outside the text");
  }
  MergeState state(first_record + batch.examined + extra);
  state.merge(std::move(batch));
  for (int mode = 0; mode < 2; ++mode) (void)state.assemble("/mnt/c/", mode == 0, mode == 1);
  return 0;
}
