// The allocator of a name store's columns. Each first touch of a small page of fresh memory is
// a page fault, and a loaded store touches every page of its columns at once; a buffer of
// 2 MiB or more is therefore mapped on its own, aligned to 2 MiB and advised for huge pages,
// so that it is backed by a few huge pages (a last one at least half used is taken whole, a
// smaller tail stays on small pages). Smaller buffers come from the heap.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace sorvik::names {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Maps `bytes` (at least kHugePage) aligned to kHugePage; null when the system refuses.
void* map_big_buffer(std::size_t bytes) noexcept;
void unmap_big_buffer(void* data, std::size_t bytes) noexcept;

template <class T>
struct BigAlloc {
  using value_type = T;

  BigAlloc() = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    void* p = map_big_buffer(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      ::operator delete(p);
      return;
    }
    unmap_big_buffer(p, bytes);
  }

  friend bool operator==(const BigAlloc&, const BigAlloc&) { return true; }
};

// A per-entry column and a byte array of a store.
template <class T>
using Column = std::vector<T, BigAlloc<T>>;
using ByteText = std::basic_string<char, std::char_traits<char>, BigAlloc<char>>;

}  // namespace sorvik::names
