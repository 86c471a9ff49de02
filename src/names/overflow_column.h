// A per-entry column of narrow values whose rare large values live in a side table: sizes
// below 4 GiB and names shorter than 255 bytes, the common case, take 4 and 1 bytes instead
// of 8 and 2. Reads behave like a vector of the wide type; `col[i] = v` stores through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "names/big_alloc.h"

namespace sorvik::names {

template <class Narrow, class Wide>
class OverflowColumn {
 public:
  using value_type = Wide;
  // The narrow value that sends a read to the side table.
  static constexpr Narrow kEscape = std::numeric_limits<Narrow>::max();

  class Ref {
   public:
    Ref(OverflowColumn& col, std::size_t i) : col_(col), i_(i) {}
    operator Wide() const { return std::as_const(col_)[i_]; }
    Ref& operator=(Wide v) {
      col_.set(i_, v);
      return *this;
    }

   private:
    OverflowColumn& col_;
    std::size_t i_;
  };

  Wide operator[](std::size_t i) const {
    const Narrow v = low_[i];
    return v != kEscape ? static_cast<Wide>(v) : wide_at(i);
  }
  Ref operator[](std::size_t i) { return Ref(*this, i); }

  std::size_t size() const { return low_.size(); }
  bool empty() const { return low_.empty(); }
  std::size_t capacity() const { return low_.capacity(); }
  // The narrow values (kEscape where the side table holds the value).
  const Narrow* data() const { return low_.data(); }
  Narrow* data() { return low_.data(); }

  void reserve(std::size_t n) { low_.reserve(n); }
  void clear() {
    low_.clear();
    wide_.clear();
  }
  // New values are 0.
  void resize(std::size_t n) {
    low_.resize(n, Narrow{0});
    while (!wide_.empty() && wide_.back().first >= n) wide_.pop_back();
  }
  void shrink_to_fit() {
    low_.shrink_to_fit();
    wide_.shrink_to_fit();
  }
  void push_back(Wide v) {
    if (v < kEscape) {
      low_.push_back(static_cast<Narrow>(v));
      return;
    }
    wide_.emplace_back(static_cast<std::uint32_t>(low_.size()), v);
    low_.push_back(kEscape);
  }
  void set(std::size_t i, Wide v) {
    auto it = find(i);
    const bool listed = it != wide_.end() && it->first == i;
    if (v < kEscape) {
      if (listed) wide_.erase(it);
      low_[i] = static_cast<Narrow>(v);
      return;
    }
    if (listed) it->second = v;
    else wide_.insert(it, {static_cast<std::uint32_t>(i), v});
    low_[i] = kEscape;
  }

  // For filling in parallel: stores a value that fits and answers true, or answers false and
  // leaves the value to add_wide, which the caller then calls in ascending order of i, after
  // every entry already in the side table.
  bool set_if_narrow(std::size_t i, Wide v) {
    low_[i] = v < kEscape ? static_cast<Narrow>(v) : kEscape;
    return v < kEscape;
  }
  void add_wide(std::size_t i, Wide v) { wide_.emplace_back(static_cast<std::uint32_t>(i), v); }

  std::size_t memory_bytes() const {
    return low_.capacity() * sizeof(Narrow) + wide_.capacity() * sizeof(std::pair<std::uint32_t, Wide>);
  }

  friend bool operator==(const OverflowColumn& a, const OverflowColumn& b) {
    return a.low_ == b.low_ && a.wide_ == b.wide_;
  }

 private:
  using Slot = std::pair<std::uint32_t, Wide>;
  typename std::vector<Slot>::iterator find(std::size_t i) {
    return std::lower_bound(wide_.begin(), wide_.end(), i, [](const Slot& s, std::size_t k) { return s.first < k; });
  }
  Wide wide_at(std::size_t i) const {
    const auto it = std::lower_bound(wide_.begin(), wide_.end(), i,
                                     [](const Slot& s, std::size_t k) { return s.first < k; });
    return it != wide_.end() && it->first == i ? it->second : Wide{0};
  }

  Column<Narrow> low_;
  std::vector<Slot> wide_;  // ascending entry numbers
};

}  // namespace sorvik::names
