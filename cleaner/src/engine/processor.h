// What the processor offers the kernels' vector paths, read once.
#pragma once

#include <cstdint>

namespace wd {

// The compiler's feature report counts AVX2, FMA and AVX-512 only where the operating
// system also saves the registers they use.
inline bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

inline bool processor_has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

inline bool processor_has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
}

// The float lanes of the widest vectors the kernels may use: 16 with AVX-512, 8 with
// AVX2, else 4 (SSE, on every x86-64); never more than a test has allowed.
uint64_t vector_lanes();

// The lanes the batch functions (the exponential, the hyperbolic tangent) use: those of
// vector_lanes(), but 8 only with FMA where the function needs it, and 1, one value at a
// time, below 8.
uint64_t batch_lanes(bool needs_fma);

namespace testing {
// Holds the kernels to vectors of at most this many lanes (1, 4, 8 or 16), or lets them
// use the processor's widest (0); false, changing nothing, when the processor has no
// vectors that wide.
bool force_lanes(uint64_t lanes);
}  // namespace testing

}  // namespace wd
