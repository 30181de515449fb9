/*
 * Checks that LineRows gives each requested length a zeroed float span starting on a cache line
 * and disjoint from the others, and that LineFloats data starts on a line for small and large
 * counts.
 */
#include "line_aligned.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace wd {
namespace {

// The empty row is checked too, so even a zero-length span must carry a data pointer on a line
// boundary.
bool on_a_line(const float* at) { return reinterpret_cast<uintptr_t>(at) % kCacheLineBytes == 0; }

TEST(LineRows, EachRowStartsOnALineHoldsItsLengthInZerosAndOverlapsNoOther) {
  // Lengths below, at and just past a line, an empty row, and a long one.
  const std::array<std::size_t, 6> lengths = {3, 16, 17, 0, 1, 161};
  LineRows<6> rows(lengths);
  const std::array<std::span<float>, 6> each = {rows.row<0>(), rows.row<1>(), rows.row<2>(),
                                                 rows.row<3>(), rows.row<4>(), rows.row<5>()};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(each[i].size(), lengths[i]);
    EXPECT_TRUE(on_a_line(each[i].data()));
    for (const float value : each[i]) EXPECT_EQ(value, 0.0f);
    for (float& value : each[i]) value = static_cast<float>(i + 1);
  }
  // This pass runs only after every row has been filled, so a row that reaches into a neighbour's
  // storage shows up as a wrong value here.
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    for (const float value : each[i]) EXPECT_EQ(value, static_cast<float>(i + 1)) << i;
  }
}

TEST(LineFloats, StartOnALine) {
  for (const std::size_t count : {1u, 15u, 4096u}) {
    const LineFloats values(count);
    EXPECT_TRUE(on_a_line(values.data())) << count;
  }
}

}  // namespace
}  // namespace wd
