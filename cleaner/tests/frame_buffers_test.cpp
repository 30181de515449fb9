#include "frame_buffers.h"

#include <gtest/gtest.h>

#include <vector>

namespace wd {
namespace {

std::vector<float> with_capacity(std::size_t capacity) {
  std::vector<float> buffer;
  buffer.reserve(capacity);
  return buffer;
}

TEST(BufferPool, TakesTheSmallestKeptBufferThatFits) {
  BufferPool pool(4);
  std::vector<float> small = with_capacity(10), large = with_capacity(100);
  const float* small_data = small.data();
  const float* large_data = large.data();
  pool.give(std::move(large));
  pool.give(std::move(small));

  const std::vector<float> for_eight = pool.take(8);
  EXPECT_EQ(for_eight.data(), small_data);
  EXPECT_TRUE(for_eight.empty());
  const std::vector<float> for_fifty = pool.take(50);
  EXPECT_EQ(for_fifty.data(), large_data);
  // Nothing kept is left, so a new buffer is made.
  const std::vector<float> fresh = pool.take(5);
  EXPECT_GE(fresh.capacity(), 5u);
}

TEST(BufferPool, MakesANewBufferWhenNoneKeptIsLargeEnough) {
  BufferPool pool(4);
  std::vector<float> small = with_capacity(10);
  const float* small_data = small.data();
  pool.give(std::move(small));
  const std::vector<float> larger = pool.take(11);
  EXPECT_NE(larger.data(), small_data);
  EXPECT_GE(larger.capacity(), 11u);
  EXPECT_EQ(pool.take(10).data(), small_data);
}

// A full pool frees what it is given and keeps what it holds: were the small buffer
// kept, it would fit the request best.
TEST(BufferPool, KeepsNoMoreThanItsCapacity) {
  BufferPool pool(1);
  std::vector<float> large = with_capacity(20), small = with_capacity(10);
  const float* large_data = large.data();
  pool.give(std::move(large));
  pool.give(std::move(small));
  EXPECT_EQ(pool.take(10).data(), large_data);
}

TEST(FrameBuffers, ComeFromThePoolOnlyInsideItsScope) {
  BufferPool pool(4);
  std::vector<float> kept = with_capacity(64);
  kept.assign(64, 9.0f);
  const float* kept_data = kept.data();
  pool.give(std::move(kept));

  EXPECT_NE(frame_zeros(16).data(), kept_data);
  {
    const PoolScope scope(pool);
    const std::vector<float> zeros = frame_zeros(16);
    EXPECT_EQ(zeros.data(), kept_data);
    EXPECT_EQ(zeros, std::vector<float>(16, 0.0f));
    pool.give(std::vector<float>(zeros));
  }
  const std::vector<float> values = {1, 2, 3};
  const PoolScope scope(pool);
  const std::vector<float> copy = frame_copy(values);
  EXPECT_EQ(copy, values);
  const std::vector<float> reserved = frame_reserved(7);
  EXPECT_TRUE(reserved.empty());
  EXPECT_GE(reserved.capacity(), 7u);
}

}  // namespace
}  // namespace wd
