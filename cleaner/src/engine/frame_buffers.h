// Memory kept from one frame to the next. A frame computes values of the same sizes
// every frame; when the data of each value is a buffer a finished value handed back,
// and the small blocks beside it (shapes, result lists, tables) come from an arena that
// starts over every frame, a frame after the first allocates nothing, and large values
// do not give their pages back to the system only to fault them in again on the next
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace wd {

class BufferPool {
 public:
  // At most `capacity` buffers are kept; one handed back to a full pool is freed.
  explicit BufferPool(std::size_t capacity) : capacity_(capacity) {
    kept_.reserve(capacity);
    kept_sizes_.reserve(capacity);
  }

  // An empty buffer that holds exactly `count` values without growing: a kept one of
  // that size, or a new one when none is kept.
  std::vector<float> take(std::size_t count);
  void give(std::vector<float> buffer);

 private:
  std::size_t capacity_;
  std::vector<std::vector<float>> kept_;
  // The capacity of each kept buffer, side by side for a quick search.
  std::vector<std::size_t> kept_sizes_;
};

// The small blocks of a frame besides value data: shapes, result lists, stride and
// offset tables. They are taken one after another from a few large chunks and given
// back all together when the arena is rewound for the next frame. A frame asks for
// the same blocks in the same order every frame, so the chunks the first frame added
// hold those of every later one, which then allocate nothing.
class FrameArena {
 public:
  FrameArena() = default;
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  // `bytes` bytes aligned to `alignment` (a power of two, at least 16), headed by a
  // marker naming this arena.
  void* allocate(std::size_t bytes, std::size_t alignment);
  void release() noexcept { --live_blocks_; }
  // Starts again from the first chunk. Every block handed out must have been given back:
  // a block still in use would be handed out again.
  void rewind();

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t chunk_ = 0;  // the chunk blocks are taken from
  std::size_t used_ = 0;   // bytes of it already taken
  std::size_t live_blocks_ = 0;
};

// Blocks for FrameAllocator: from the current arena inside a PoolScope, from the heap
// outside one. Each remembers where it came from, so it may be given back anywhere.
void* frame_block(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));
void free_frame_block(void* block) noexcept;

// The allocator of the engine's shapes, result lists and index tables.
template <typename T>
struct FrameAllocator {
  using value_type = T;

  FrameAllocator() = default;
  template <typename U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(frame_block(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { free_frame_block(block); }

  friend bool operator==(FrameAllocator, FrameAllocator) { return true; }
};

template <typename T>
using FrameVector = std::vector<T, FrameAllocator<T>>;

// Makes `pool` the one the frame_* functions, and `arena` the one FrameAllocator, draw
// from on this thread while the scope lasts. Outside every scope (folding constants at
// load time, tests of one kernel) they allocate as usual.
class PoolScope {
 public:
  PoolScope(BufferPool& pool, FrameArena& arena);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  BufferPool* outer_pool_;
  FrameArena* outer_arena_;
};

// For the results of kernels: `count` zeros; an empty buffer with room for `count`
// values; a copy of `values`.
std::vector<float> frame_zeros(std::size_t count);
std::vector<float> frame_reserved(std::size_t count);
std::vector<float> frame_copy(std::span<const float> values);
// For a kernel's own working buffer once it is done with it: back to the current pool,
// or freed outside every scope.
void frame_return(std::vector<float> buffer);

}  // namespace wd
