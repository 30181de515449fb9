#include "frame_buffers.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "result.h"

namespace wd {
namespace {

thread_local BufferPool* current_pool = nullptr;
thread_local FrameArena* current_arena = nullptr;

// Right before every block sits its header: the arena it came from, null for the heap,
// and the alignment it was given. The header keeps a block aligned for any scalar type.
struct BlockHeader {
  FrameArena* owner;
  std::size_t alignment;
};
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);
static_assert(sizeof(BlockHeader) <= kHeaderBytes);
// A frame of a speech model needs a few tens of kilobytes of such blocks.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

std::size_t rounded_up(std::size_t bytes, std::size_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}

// The bytes a block needs at most: its header, itself, and the padding that aligns it.
std::size_t footprint(std::size_t bytes, std::size_t alignment) {
  if (alignment < kHeaderBytes || (alignment & (alignment - 1)) != 0) {
    internal_fault("a frame block alignment that is not a power of two of at least 16");
  }
  if (bytes > SIZE_MAX / 2 - 2 * alignment) throw std::bad_alloc();
  return alignment + rounded_up(bytes, kHeaderBytes);
}

void* with_header(std::byte* block, FrameArena* owner, std::size_t alignment) {
  *reinterpret_cast<BlockHeader*>(block - kHeaderBytes) = BlockHeader{owner, alignment};
  return block;
}

}  // namespace

void* FrameArena::allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t needed = footprint(bytes, alignment);
  while (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ < needed) {
    ++chunk_;
    used_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    const std::size_t size = std::max(kChunkBytes, needed);
    chunks_.push_back(Chunk{std::make_unique<std::byte[]>(size), size});
  }
  std::byte* free_start = chunks_[chunk_].data.get() + used_ + kHeaderBytes;
  const std::size_t padding = (alignment - reinterpret_cast<std::uintptr_t>(free_start)) &
                              (alignment - 1);
  std::byte* block = free_start + padding;
  used_ = static_cast<std::size_t>(block - chunks_[chunk_].data.get()) +
          rounded_up(bytes, kHeaderBytes);
  ++live_blocks_;
  return with_header(block, this, alignment);
}

void FrameArena::rewind() {
  if (live_blocks_ != 0) internal_fault("a frame's block outlived the frame");
  chunk_ = 0;
  used_ = 0;
}

void* frame_block(std::size_t bytes, std::size_t alignment) {
  if (current_arena != nullptr) return current_arena->allocate(bytes, alignment);
  // The heap block starts one alignment before the block, which leaves room for the header.
  auto* start = static_cast<std::byte*>(
      ::operator new(footprint(bytes, alignment), std::align_val_t{alignment}));
  return with_header(start + alignment, nullptr, alignment);
}

void free_frame_block(void* block) noexcept {
  if (block == nullptr) return;
  auto* bytes = static_cast<std::byte*>(block);
  const BlockHeader header = *reinterpret_cast<const BlockHeader*>(bytes - kHeaderBytes);
  if (header.owner != nullptr) {
    header.owner->release();
  } else {
    ::operator delete(bytes - header.alignment, std::align_val_t{header.alignment});
  }
}

// Only a buffer of just the right size is taken, searched from the most recently kept,
// which is likely still in the cache. A frame asks for the same sizes in the same order
// every frame, so after the first every request finds its buffer; were a larger one
// taken instead, a later request for that size could find none and allocate anew. The
// last kept buffer fills the place of the one taken.
std::vector<float> BufferPool::take(std::size_t count) {
  std::vector<float> buffer;
  const auto found = std::find(kept_sizes_.rbegin(), kept_sizes_.rend(), count);
  if (found == kept_sizes_.rend()) {
    buffer.reserve(count);
    return buffer;
  }
  const auto place = static_cast<std::size_t>(kept_sizes_.rend() - found) - 1;
  buffer = std::move(kept_[place]);
  if (place + 1 != kept_.size()) {
    kept_[place] = std::move(kept_.back());
    kept_sizes_[place] = kept_sizes_.back();
  }
  kept_.pop_back();
  kept_sizes_.pop_back();
  buffer.clear();
  return buffer;
}

void BufferPool::give(std::vector<float> buffer) {
  if (buffer.capacity() == 0 || kept_.size() >= capacity_) return;
  kept_sizes_.push_back(buffer.capacity());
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
