// Float storage that starts on a cache line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "frame_buffers.h"

namespace wd {

inline constexpr std::size_t kCacheLineBytes = 64;

// Hands out memory that starts on a cache line. A vector loop that reads or writes a
// whole line at a time then touches one line per vector instead of two: the general
// allocator only promises 16 bytes, so a 64-byte load from its memory usually straddles
// two lines, which halves what the first-level cache delivers per cycle. Within a frame
// the memory comes from the frame's arena, like that of the frame's other small blocks.
template <typename T>
struct LineAllocator {
  using value_type = T;

  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(frame_block(count * sizeof(T), kCacheLineBytes));
  }
  void deallocate(T* values, std::size_t) { free_frame_block(values); }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
};

using LineFloats = std::vector<float, LineAllocator<float>>;

// Rows of floats, zero at first, that each start on a cache line, carved from one
// allocation: a kernel's working rows cost one allocation rather than one each.
template <std::size_t Count>
class LineRows {
 public:
  explicit LineRows(const std::array<std::size_t, Count>& lengths) : lengths_(lengths) {
    constexpr std::size_t kLineFloats = kCacheLineBytes / sizeof(float);
    std::size_t total = 0;
    for (std::size_t i = 0; i < Count; ++i) {
      starts_[i] = total;
      total += (lengths[i] + kLineFloats - 1) / kLineFloats * kLineFloats;
    }
    values_.resize(total);
  }

  template <std::size_t I>
  std::span<float> row() {
    static_assert(I < Count, "no such row");
    return std::span<float>(values_).subspan(starts_[I], lengths_[I]);
  }

 private:
  std::array<std::size_t, Count> lengths_;
  std::array<std::size_t, Count> starts_{};
  LineFloats values_;
};

}  // namespace wd
