// The master-file-table scan: one reader thread streams the MFT in chunks of up to 8 MiB,
// parser threads turn chunks into batches, and the calling thread merges the batches and
// builds the store.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "volumes/bounded_queue.h"
#include "volumes/mft_records.h"
#include "volumes/ntfs_volume.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

using ntfs::MftExtent;
using ntfs::MftGeometry;

constexpr std::uint64_t kChunkBytes = 8u << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

struct MftChunk {
  std::uint64_t first_record = 0;
  AlignedBuffer buffer;
  std::uint64_t bytes = 0;
};

using ChunkQueue = BoundedQueue<MftChunk>;
using BatchQueue = BoundedQueue<mft::ParsedBatch>;

// Chunk buffers handed back by the parsers for the reader to fill again: a fresh 8 MiB buffer
// costs its page faults every time.
class BufferPool {
 public:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  // Only a buffer of exactly the asked length is reused, because mft_reader fills the whole span
  // and a longer one would read past the piece it wants. The lock covers the search alone, so a
  // new allocation does not hold up a parser in put.
  AlignedBuffer get(std::size_t length) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->size() == length) {
          AlignedBuffer b = std::move(*it);
          free_.erase(it);
          return b;
        }
      }
    }
    return AlignedBuffer(length);
  }
  // Takes ownership. When keep_ buffers are already free, b is destroyed on return, which caps the
  // idle memory.
  void put(AlignedBuffer b) {
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;  // guards free_
  std::vector<AlignedBuffer> free_;
  const std::size_t keep_;
};

// Streams the records of every extent in order; true when every record was delivered.
bool mft_reader(const RawVolume& volume, const std::vector<MftExtent>& extents, const MftGeometry& g,
                ChunkQueue& chunks, BufferPool& pool) {
  // Number of the next record to deliver, counted across extents: records are numbered in the
  // order of the extents, not by their place on the volume.
  std::uint64_t next = 0;
  for (const MftExtent& e : extents) {
    std::uint64_t a = 0;
    std::uint64_t end = 0;
    // A negative start or a product that wraps ends the scan instead of giving a wrong byte range.
    // Here end is first a cluster number and becomes a byte offset only in the last
    // multiplication.
    if (e.start < 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(e.start), g.cluster_size, &a) ||
        __builtin_add_overflow(static_cast<std::uint64_t>(e.start), e.count, &end) ||
        __builtin_mul_overflow(end, g.cluster_size, &end)) {
      return false;
    }
    // With 4096-byte clusters and 1024-byte records, an extent of 3000 clusters goes out as
    // 8,388,608 bytes (8192 records) and then 3,899,392 bytes (3808 records).
    while (a < end && next < g.record_count) {
      const std::uint64_t k = std::min(end - a, kChunkBytes);
      AlignedBuffer buffer = pool.get(static_cast<std::size_t>(k));
      if (!volume.read_exact(a, buffer.span())) return false;
      const std::uint64_t c = k / g.record_size;
      // The extents may have more room than the counted records need. With 10,000 records and next
      // at 8192, a piece of 3808 passes on t = 1808, while next still moves by c to 12,000 and
      // ends the loop.
      const std::uint64_t t = std::min(g.record_count - next, c);
      if (!chunks.put(MftChunk{next, std::move(buffer), t * g.record_size})) return false;
      next += c;
      a += k;
    }
  }
  // Extents that run out before record_count make the scan fail rather than return a partial
  // store.
  return next >= g.record_count;
}

void mft_parser(ChunkQueue& chunks, BatchQueue& batches, BufferPool& pool, std::uint64_t record_size) {
  while (auto chunk = chunks.take()) {
    auto batch = mft::parse_chunk(chunk->buffer.span().first(chunk->bytes), chunk->first_record, record_size);
    // The batch owns its records and text, so the buffer can go back before the batch is queued,
    // and the reader can refill it meanwhile.
    pool.put(std::move(chunk->buffer));
    chunk.reset();
    if (!batches.put(std::move(batch))) return;
  }
}

unsigned parser_count(unsigned asked) {
  if (asked != 0) return asked;
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  // A count of 8 gives 7 parsers, an unknown count is taken as 4 and gives 3, and a single
  // hardware thread still gives 1.
  return std::max(1u, n - 1);
}

std::optional<names::NameStore> run_scan(ntfs::NtfsVolume volume, const std::string& root,
                                         const ScanOptions& options) {
  const MftGeometry g = volume.geometry();
  // Record numbers are 32-bit; and the per-record state must fit the volume it describes.
  if (g.record_count > 0xFFFFFFFFull) return std::nullopt;
  auto size = volume.raw().size();
  if (!size || g.mft_bytes > *size) return std::nullopt;

  mft::MergeState merge(g.record_count);
  const unsigned p = parser_count(options.threads);
  ChunkQueue chunks(p, 1);
  BatchQueue batches(p, p);
  std::atomic<unsigned> parsers_left{p};
  std::atomic<bool> parser_failed{false};
  // With p = 7 at most 16 buffers stay idle, 128 MiB at 8 MiB each.
  BufferPool pool(2 * p + 2);

  std::vector<std::thread> parsers;
  parsers.reserve(p);
  for (unsigned i = 0; i < p; ++i) {
    parsers.emplace_back([&] {
      try {
        mft_parser(chunks, batches, pool, g.record_size);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it becomes a flag
        // that is read after the joins.
        parser_failed = true;
      }
      batches.producer_done();
      // The last parser out turns the reader away, so it cannot wait for a taker for ever.
      if (--parsers_left == 0) chunks.close_consumers();
    });
  }
  bool reader_ok = false;
  const RawVolume raw = volume.take_raw();
  const std::vector<MftExtent> extents = volume.extents();
  std::thread reader([&] {
    try {
      reader_ok = mft_reader(raw, extents, g, chunks, pool);
    } catch (...) {
      reader_ok = false;
    }
    chunks.producer_done();
  });

  bool merged_ok = true;
  std::uint64_t processed = 0;
  auto last = clock().steady_now();
  if (options.progress) options.progress(0, g.record_count);
  while (auto batch = batches.take()) {
    processed += batch->examined;
    try {
      // Only the calling thread touches merge, so it needs no lock. The batch is moved from here,
      // which is why examined is read first.
      merge.merge(std::move(*batch));
    } catch (...) {
      merged_ok = false;
      break;
    }
    if (options.progress && clock().steady_now() - last >= kProgressEvery) {
      options.progress(std::min(processed, g.record_count), g.record_count);
      last = clock().steady_now();
    }
  }
  // This must come before the joins: after a failed merge nobody takes batches any more, and a
  // parser waiting on a full queue would never finish. The parsers leaving then turn the reader
  // away too.
  batches.close_consumers();
  reader.join();
  for (auto& t : parsers) t.join();
  if (!reader_ok || !merged_ok || parser_failed) return std::nullopt;
  try {
    return merge.assemble(root, options.skip_hidden, options.include_all);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<names::NameStore> scan_mft_device(const std::string& device, const std::string& root,
                                                const ScanOptions& options) {
  try {
    auto volume = ntfs::NtfsVolume::open(device);
    if (!volume) return std::nullopt;
    return run_scan(std::move(*volume), root, options);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<names::NameStore> scan_mft(const std::string& root, bool skip_hidden, bool include_all,
                                         const ScanProgress& progress) {
  const auto source = volume_source(root);
  if (!source || source->kind != VolumeKind::Ntfs) return std::nullopt;
  ScanOptions options;
  options.skip_hidden = skip_hidden;
  options.include_all = include_all;
  options.progress = progress;
  // The store is built on the mount point of the volume, not on the root the caller passed.
  return scan_mft_device(source->device, source->mount_point, options);
}

}  // namespace sorvik::volumes
