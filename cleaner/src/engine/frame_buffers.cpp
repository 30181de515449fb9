#include "frame_buffers.h"

#include <utility>

namespace wd {
namespace {

thread_local BufferPool* current_pool = nullptr;

}  // namespace

// The most recently kept buffer of just the right size, which is likely still in the
// cache; failing that, the one of the smallest capacity that fits.
std::vector<float> BufferPool::take(std::size_t count) {
  std::size_t best = kept_.size();
  for (std::size_t i = kept_.size(); i-- > 0;) {
    const std::size_t capacity = kept_[i].capacity();
    if (capacity < count) continue;
    if (best == kept_.size() || capacity < kept_[best].capacity()) best = i;
    if (capacity == count) break;
  }
  std::vector<float> buffer;
  if (best == kept_.size()) {
    buffer.reserve(count);
    return buffer;
  }
  buffer = std::move(kept_[best]);
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
  buffer.clear();
  return buffer;
}

void BufferPool::give(std::vector<float> buffer) {
  if (buffer.capacity() == 0 || kept_.size() >= capacity_) return;
  kept_.push_back(std::move(buffer));
}

PoolScope::PoolScope(BufferPool& pool) : outer_(std::exchange(current_pool, &pool)) {}

PoolScope::~PoolScope() { current_pool = outer_; }

std::vector<float> frame_reserved(std::size_t count) {
  if (current_pool == nullptr) {
    std::vector<float> buffer;
    buffer.reserve(count);
    return buffer;
  }
  return current_pool->take(count);
}

std::vector<float> frame_zeros(std::size_t count) {
  std::vector<float> buffer = frame_reserved(count);
  buffer.resize(count);
  return buffer;
}

std::vector<float> frame_copy(std::span<const float> values) {
  std::vector<float> buffer = frame_reserved(values.size());
  buffer.assign(values.begin(), values.end());
  return buffer;
}

}  // namespace wd
