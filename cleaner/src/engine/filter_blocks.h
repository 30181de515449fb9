// Constant convolution filters set out for the sixteen-lane vectors of the general path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "line_aligned.h"

namespace wd {

// A filter bank of `filters` filters of `taps` weights each (a constant F of shape
// [M, Cg, kH, kW], taps = Cg * kH * kW), set out in blocks of kFilters filters: each block
// holds its weights tap by tap, the block's weights of one tap side by side, so that a
// vector of output columns reads all of a tap's weights at fixed distances from one
// pointer. Filters past the last whole block are not set out.
class FilterBlocks {
 public:
  static constexpr uint64_t kFilters = 16;

  // Null on processors without AVX-512, whose vectors do not hold a block's outputs, and
  // for banks of fewer than kFilters filters.
  static std::shared_ptr<const FilterBlocks> arrange(std::span<const float> weights,
                                                     uint64_t filters, uint64_t taps);
  // The values a bank's blocks hold.
  static uint64_t block_values(uint64_t filters, uint64_t taps);

  uint64_t filters() const { return filters_; }
  uint64_t taps() const { return taps_; }
  // The block of the kFilters filters from `first` on; `first` is a multiple of kFilters
  // below the last whole block's end.
  const float* block(uint64_t first) const;

 private:
  FilterBlocks(uint64_t filters, uint64_t taps, LineFloats values)
      : filters_(filters), taps_(taps), values_(std::move(values)) {}

  uint64_t filters_;
  uint64_t taps_;
  LineFloats values_;
};

}  // namespace wd
