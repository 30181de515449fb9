#include "frame_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "line_aligned.h"
#include "result.h"

namespace wd {
namespace {

std::vector<float> with_capacity(std::size_t capacity) {
  std::vector<float> buffer;
  buffer.reserve(capacity);
  return buffer;
}

// A larger buffer is not handed out for a smaller request: a later request of its own
// size would then find none.
TEST(BufferPool, TakesOnlyABufferOfTheSizeAskedFor) {
  BufferPool pool(4);
  std::vector<float> small = with_capacity(10), large = with_capacity(100);
  small.assign(10, 1.0f);
  const float* small_data = small.data();
  const float* large_data = large.data();
  pool.give(std::move(large));
  pool.give(std::move(small));

  const std::vector<float> for_eight = pool.take(8);
  EXPECT_NE(for_eight.data(), small_data);
  EXPECT_NE(for_eight.data(), large_data);
  EXPECT_GE(for_eight.capacity(), 8u);
  const std::vector<float> for_ten = pool.take(10);
  EXPECT_EQ(for_ten.data(), small_data);
  EXPECT_TRUE(for_ten.empty());
  const std::vector<float> for_hundred = pool.take(100);
  EXPECT_EQ(for_hundred.data(), large_data);
  EXPECT_NE(pool.take(100).data(), large_data);
}

TEST(BufferPool, TakesTheMostRecentlyKeptOfASize) {
  BufferPool pool(4);
  std::vector<float> older = with_capacity(10), newer = with_capacity(10);
  const float* older_data = older.data();
  const float* newer_data = newer.data();
  pool.give(std::move(older));
  pool.give(std::move(newer));
  EXPECT_EQ(pool.take(10).data(), newer_data);
  EXPECT_EQ(pool.take(10).data(), older_data);
}

// A full pool frees what it is given and keeps what it holds.
TEST(BufferPool, KeepsNoMoreThanItsCapacity) {
  BufferPool pool(1);
  std::vector<float> first = with_capacity(20), second = with_capacity(10);
  const float* first_data = first.data();
  pool.give(std::move(first));
  pool.give(std::move(second));
  const std::vector<float> for_ten = pool.take(10);
  EXPECT_NE(for_ten.data(), first_data);
  EXPECT_EQ(pool.take(20).data(), first_data);
}

TEST(FrameBuffers, ComeFromThePoolOnlyInsideItsScope) {
  BufferPool pool(4);
  FrameArena arena;
  std::vector<float> kept = with_capacity(64);
  kept.assign(64, 9.0f);
  const float* kept_data = kept.data();
  pool.give(std::move(kept));

  EXPECT_NE(frame_zeros(64).data(), kept_data);
  {
    const PoolScope scope(pool, arena);
    const std::vector<float> zeros = frame_zeros(64);
    EXPECT_EQ(zeros.data(), kept_data);
    EXPECT_EQ(zeros, std::vector<float>(64, 0.0f));
    pool.give(std::vector<float>(zeros));
  }
  const std::vector<float> values = {1, 2, 3};
  const PoolScope scope(pool, arena);
  const std::vector<float> copy = frame_copy(values);
  EXPECT_EQ(copy, values);
  const std::vector<float> reserved = frame_reserved(7);
  EXPECT_TRUE(reserved.empty());
  EXPECT_GE(reserved.capacity(), 7u);
}

// The blocks of one frame, asked for in the same order, are the same blocks on the next.
TEST(FrameArena, HandsOutTheSameBlocksAfterARewind) {
  BufferPool pool(1);
  FrameArena arena;
  const PoolScope scope(pool, arena);
  // The large one does not fit a chunk of its own and gets one of its size.
  const std::size_t sizes[] = {3, 1000, 1 << 20, 5};
  std::vector<const void*> first;
  for (int frame = 0; frame < 3; ++frame) {
    arena.rewind();
    std::vector<FrameVector<uint64_t>> blocks;
    for (const std::size_t size : sizes) blocks.emplace_back(size, uint64_t{7});
    std::vector<const void*> starts;
    for (const auto& block : blocks) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % alignof(std::max_align_t), 0u);
      EXPECT_EQ(block.back(), 7u);
      starts.push_back(block.data());
    }
    // Cache-line rows among them.
    LineFloats line(9, 1.0f);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.data()) % kCacheLineBytes, 0u);
    starts.push_back(line.data());
    if (frame == 0) first = starts;
    EXPECT_EQ(starts, first) << frame;
  }
}

TEST(FrameArena, RefusesToRewindUnderABlockStillInUse) {
  BufferPool pool(1);
  FrameArena arena;
  const PoolScope scope(pool, arena);
  FrameVector<int64_t> kept(4, 1);
  EXPECT_THROW(arena.rewind(), InternalFault);
  kept = FrameVector<int64_t>();
  EXPECT_NO_THROW(arena.rewind());
}

// Blocks from the heap and from an arena may be given back inside or outside a scope
// and may change hands between vectors; under the address sanitizer a block given back
// to the wrong place fails here.
TEST(FrameArena, BlocksGoBackToWhereTheyCameFrom) {
  BufferPool pool(1);
  FrameArena arena;
  FrameVector<uint64_t> from_heap(8, 1);
  FrameVector<uint64_t> from_arena;
  LineFloats line_from_heap(5, 1.0f);
  LineFloats line_from_arena;
  {
    const PoolScope scope(pool, arena);
    from_arena.assign(8, 2);
    line_from_arena.assign(40, 2.0f);
    line_from_heap = LineFloats(3, 3.0f);
    FrameVector<uint64_t> moved = std::move(from_heap);
    from_heap = FrameVector<uint64_t>(16, 3);
    EXPECT_EQ(moved, FrameVector<uint64_t>(8, 1));
  }
  FrameVector<uint64_t> taken = std::move(from_arena);
  EXPECT_EQ(taken, FrameVector<uint64_t>(8, 2));
  taken = FrameVector<uint64_t>();
  from_heap = FrameVector<uint64_t>();
  EXPECT_EQ(line_from_arena, LineFloats(40, 2.0f));
  line_from_arena = LineFloats();
  line_from_heap = LineFloats();
  EXPECT_NO_THROW(arena.rewind());
}

}  // namespace
}  // namespace wd
