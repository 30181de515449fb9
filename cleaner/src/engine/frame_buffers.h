// Float buffers kept from one frame to the next. A frame computes values of the same
// sizes every frame; when the data of each value is a buffer a finished value handed
// back, a frame after the first allocates no value data, and large values do not give
// their pages back to the system only to fault them in again on the next frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace wd {

class BufferPool {
 public:
  // At most `capacity` buffers are kept; one handed back to a full pool is freed.
  explicit BufferPool(std::size_t capacity) : capacity_(capacity) { kept_.reserve(capacity); }

  // An empty buffer that holds at least `count` values without growing: a kept one, or
  // a new one when none is large enough.
  std::vector<float> take(std::size_t count);
  void give(std::vector<float> buffer);

 private:
  std::size_t capacity_;
  std::vector<std::vector<float>> kept_;
};

// Makes `pool` the one the frame_* functions draw from on this thread while the scope
// lasts. Outside every scope (folding constants at load time, tests of one kernel) they
// allocate as usual.
class PoolScope {
 public:
  explicit PoolScope(BufferPool& pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  BufferPool* outer_;
};

// For the results of kernels: `count` zeros; an empty buffer with room for `count`
// values; a copy of `values`.
std::vector<float> frame_zeros(std::size_t count);
std::vector<float> frame_reserved(std::size_t count);
std::vector<float> frame_copy(std::span<const float> values);

}  // namespace wd
