// Float storage that starts on a cache line.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace wd {

inline constexpr std::size_t kCacheLineBytes = 64;

// Hands out memory that starts on a cache line. A vector loop that reads or writes a
// whole line at a time then touches one line per vector instead of two: the general
// allocator only promises 16 bytes, so a 64-byte load from its memory usually straddles
// two lines, which halves what the first-level cache delivers per cycle.
template <typename T>
struct LineAllocator {
  using value_type = T;

  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{kCacheLineBytes}));
  }
  void deallocate(T* values, std::size_t) {
    ::operator delete(values, std::align_val_t{kCacheLineBytes});
  }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
};

using LineFloats = std::vector<float, LineAllocator<float>>;

}  // namespace wd
