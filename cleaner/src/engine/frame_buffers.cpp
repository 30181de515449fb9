#include "frame_buffers.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "result.h"

namespace wd {
namespace {

thread_local BufferPool* current_pool = nullptr;
thread_local FrameArena* current_arena = nullptr;

// Every block starts with the arena it came from, null for the heap; the header keeps
// the block after it aligned for any scalar type.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);
static_assert(sizeof(FrameArena*) <= kHeaderBytes);
// A frame of a speech model needs a few tens of kilobytes of such blocks.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

std::size_t with_header(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHeaderBytes) throw std::bad_alloc();
  return (bytes + 2 * kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes;
}

void* behind_header(void* start, FrameArena* owner) {
  *static_cast<FrameArena**>(start) = owner;
  return static_cast<std::byte*>(start) + kHeaderBytes;
}

}  // namespace

void* FrameArena::allocate(std::size_t bytes) {
  const std::size_t needed = with_header(bytes);
  while (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ < needed) {
    ++chunk_;
    used_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    const std::size_t size = std::max(kChunkBytes, needed);
    chunks_.push_back(Chunk{std::make_unique<std::byte[]>(size), size});
  }
  void* start = chunks_[chunk_].data.get() + used_;
  used_ += needed;
  ++live_blocks_;
  return behind_header(start, this);
}

void FrameArena::rewind() {
  if (live_blocks_ != 0) internal_fault("a frame's block outlived the frame");
  chunk_ = 0;
  used_ = 0;
}

void* frame_block(std::size_t bytes) {
  if (current_arena != nullptr) return current_arena->allocate(bytes);
  return behind_header(::operator new(with_header(bytes)), nullptr);
}

void free_frame_block(void* block) noexcept {
  if (block == nullptr) return;
  void* start = static_cast<std::byte*>(block) - kHeaderBytes;
  FrameArena* owner = *static_cast<FrameArena**>(start);
  if (owner != nullptr) {
    owner->release();
  } else {
    ::operator delete(start);
  }
}

// Only a buffer of just the right size is taken, the most recently kept one, as it is
// likely still in the cache. A frame asks for the same sizes in the same order every
// frame, so after the first every request finds its buffer; were a larger one taken
// instead, a later request for that size could find none and allocate anew.
std::vector<float> BufferPool::take(std::size_t count) {
  for (std::size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].capacity() != count) continue;
    std::vector<float> buffer = std::move(kept_[i]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    buffer.clear();
    return buffer;
  }
  std::vector<float> buffer;
  buffer.reserve(count);
  return buffer;
}

void BufferPool::give(std::vector<float> buffer) {
  if (buffer.capacity() == 0 || kept_.size() >= capacity_) return;
  kept_.push_back(std::move(buffer));
}

PoolScope::PoolScope(BufferPool& pool, FrameArena& arena)
    : outer_pool_(std::exchange(current_pool, &pool)),
      outer_arena_(std::exchange(current_arena, &arena)) {}

PoolScope::~PoolScope() {
  current_pool = outer_pool_;
  current_arena = outer_arena_;
}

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

void frame_return(std::vector<float> buffer) {
  if (current_pool != nullptr) current_pool->give(std::move(buffer));
}

}  // namespace wd
