/*
 * Picks the float lanes the kernels use from the processor's features, capped by a lane limit that
 * tests may store; the batch functions drop to one lane below eight, and at eight when they need
 * FMA without it.
 */
#include "processor.h"

#include <atomic>

namespace wd {
namespace {

// The limit tests set; 0 leaves the choice to the processor.
std::atomic<uint64_t> lane_limit{0};

uint64_t widest_lanes() {
  if (processor_has_avx512()) return 16;
  if (processor_has_avx2()) return 8;
  return 4;
}

}  // namespace

uint64_t vector_lanes() {
  const uint64_t widest = widest_lanes();
  const uint64_t limit = lane_limit.load(std::memory_order_relaxed);
  // A limit of 0, or one not below the widest, yields the widest: with AVX2, a limit of 4 gives 4
  // and 16 gives 8.
  return limit != 0 && limit < widest ? limit : widest;
}

uint64_t batch_lanes(bool needs_fma) {
  const uint64_t lanes = vector_lanes();
  if (lanes == 16) return 16;
  if (lanes == 8 && (!needs_fma || processor_has_avx2_fma())) return 8;
  return 1;
}

namespace testing {
bool force_lanes(uint64_t lanes) {
  // A width is stored only if the processor runs it.
  const bool runs = lanes == 0 || lanes == 1 || lanes == 4 ||
                    (lanes == 8 && processor_has_avx2()) || (lanes == 16 && processor_has_avx512());
  if (runs) lane_limit.store(lanes, std::memory_order_relaxed);
  return runs;
}
}  // namespace testing

}  // namespace wd
