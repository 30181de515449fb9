#include "line_aligned.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace wd {
namespace {

bool on_a_line(const float* at) { return reinterpret_cast<uintptr_t>(at) % kCacheLineBytes == 0; }

TEST(LineRows, EachRowStartsOnALineHoldsItsLengthInZerosAndOverlapsNoOther) {
  // Lengths below, at and just past a line, an empty row, and a long one.
  const std::array<std::size_t, 6> lengths = {3, 16, 17, 0, 1, 161};
  LineRows<6> rows(lengths);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(i);
    const std::span<float> row = rows.row(i);
    ASSERT_EQ(row.size(), lengths[i]);
    EXPECT_TRUE(on_a_line(row.data()));
    for (const float value : row) EXPECT_EQ(value, 0.0f);
    for (float& value : row) value = static_cast<float>(i + 1);
  }
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    for (const float value : rows.row(i)) EXPECT_EQ(value, static_cast<float>(i + 1)) << i;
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
