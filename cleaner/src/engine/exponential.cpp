#include "exponential.h"

#include "processor.h"

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wd {
namespace {

// The vector path rests on one property of the C library's expf, checked over every
// float input on this system: it returns the float nearest the exact exponential
// unless that exponential lies within about 0.0016 of a float's last place of a tie
// between two floats. The path computes the exponential in double precision, with a
// relative error below 2^-45, and rounds it to float. Where that double lies at least
// 1/256 of a float's last place from a tie, the exact value is on the same side of the
// tie, so its rounding is the library's result; nearer a tie, the lane asks expf
// itself. The exhaustive comparison with expf is the proof; the margin between 0.0016
// and 0.0039 only keeps a slightly different rounding of the library on the right
// side. About 0.8% of lanes ask the library.
//
// The double result is scale * p(u): x * 32 / ln2 = k + f with k whole and |f| <= 1/2,
// scale = 2^(k / 32) from a table of 2^(i / 32) and the exponent k / 32 (rounded
// down), u = f * ln2 / 32, and p the Taylor polynomial of e^u to degree 5. Errors:
// x * 32 / ln2, below 4096 in magnitude, is rounded once and its constant is rounded,
// together less than 2^-40 in f and so 2^-45.5 relative; |u| <= 0.0109 leaves a
// truncation below u^6 / 720 < 2^-48; the table entries, the polynomial's few
// roundings and the final product add a few 2^-53.
constexpr int kSteps = 32;  // table entries per doubling
constexpr int kStepBits = std::countr_zero(unsigned{kSteps});
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kStepsPerLn2 = kSteps / kLn2;
constexpr double kLn2PerStep = kLn2 / kSteps;
// Added to a double below 2^51 in magnitude, rounds it to the nearest whole number (ties
// to even), which the sum's low bits then hold in two's complement.
constexpr double kRoundingShift = 0x1.8p52;
// The sign and exponent bits of a double.
constexpr int64_t kExponentField = static_cast<int64_t>(UINT64_MAX << 52);

// Inputs whose exponential is a normal float, well clear of overflow and of the
// subnormal range (e^-87 > 2^-126, e^88 < the largest float); everything outside,
// NaN included, takes expf.
constexpr float kLowest = -87.0f;
constexpr float kHighest = 88.0f;

// A double carries 29 more fraction bits than a float. The tie between two floats
// has exactly the top one of those set; the window around it is 1/256 of a float's
// last place, counted in the double's last places.
constexpr int64_t kBelowFloat = (int64_t{1} << 29) - 1;
constexpr int64_t kTie = int64_t{1} << 28;
constexpr int64_t kTieWindow = (int64_t{1} << 29) / 256;

const std::array<double, kSteps>& step_powers() {
  static const std::array<double, kSteps> powers = [] {
    std::array<double, kSteps> table{};
    for (int i = 0; i < kSteps; ++i) table[i] = std::exp2(static_cast<double>(i) / kSteps);
    return table;
  }();
  return powers;
}

// Blocks per run of the vector path before its library lanes are settled. Every block
// records its entry whether it needs one or not, so the vector path takes no branch
// on its results: a mispredicted one would discard the blocks in flight behind it.
constexpr std::size_t kRunBlocks = 32;

// The operations the lane code needs, for blocks of eight with AVX2 and FMA and of
// sixteen with AVX-512.
namespace lanes8 {
#define WD_LANES __attribute__((target("avx2,fma"), always_inline)) inline
#define WD_LANES_ENTRY __attribute__((target("avx2,fma")))
using F = __m256;
using H = __m128;
using D = __m256d;
using L = __m256i;
using M = __m256;
constexpr std::size_t kLanes = 8;
constexpr int kHalf = 4;
WD_LANES F load(const float* at) { return _mm256_loadu_ps(at); }
WD_LANES void store(float* at, F value) { _mm256_storeu_ps(at, value); }
WD_LANES M within(F x, float lowest, float highest) {
  return _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(lowest), _CMP_GE_OQ),
                       _mm256_cmp_ps(x, _mm256_set1_ps(highest), _CMP_LE_OQ));
}
WD_LANES F keep(M mask, F x) { return _mm256_and_ps(x, mask); }
WD_LANES unsigned lanes_outside(M mask) { return ~_mm256_movemask_ps(mask) & 0xffu; }
WD_LANES H low_half(F x) { return _mm256_castps256_ps128(x); }
WD_LANES H high_half(F x) { return _mm256_extractf128_ps(x, 1); }
WD_LANES F join(H low, H high) { return _mm256_set_m128(high, low); }
WD_LANES D widen(H x) { return _mm256_cvtps_pd(x); }
WD_LANES H narrow(D x) { return _mm256_cvtpd_ps(x); }
WD_LANES D splat(double value) { return _mm256_set1_pd(value); }
WD_LANES D add(D a, D b) { return _mm256_add_pd(a, b); }
WD_LANES D mul(D a, D b) { return _mm256_mul_pd(a, b); }
WD_LANES D sub(D a, D b) { return _mm256_sub_pd(a, b); }
WD_LANES D multiply_add(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
WD_LANES L bits_of(D a) { return _mm256_castpd_si256(a); }
WD_LANES L and_bits(L a, int64_t b) { return _mm256_and_si256(a, _mm256_set1_epi64x(b)); }
WD_LANES L shift_left(L a, int count) { return _mm256_slli_epi64(a, count); }
WD_LANES D add_bits(D a, L b) {
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(a), b));
}
// The entries the last bits of each lane pick.
WD_LANES D lookup(const double* table, L bits) {
  // The masked gather, all lanes on, names its pass-through value; the plain one leaves
  // it undefined, which the compiler's warnings reject.
  const D all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), table, and_bits(bits, kSteps - 1), all,
                                  sizeof(double));
}
// Lane bits of the doubles that lie within the window of a tie.
WD_LANES unsigned near_tie_lanes(D d) {
  const L below = _mm256_and_si256(_mm256_castpd_si256(d), _mm256_set1_epi64x(kBelowFloat));
  const L from_tie = _mm256_sub_epi64(below, _mm256_set1_epi64x(kTie));
  const L under = _mm256_cmpgt_epi64(_mm256_set1_epi64x(kTieWindow), from_tie);
  const L over = _mm256_cmpgt_epi64(from_tie, _mm256_set1_epi64x(-kTieWindow));
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(under, over)));
}
#include "exponential_lanes.inc"
#undef WD_LANES
#undef WD_LANES_ENTRY
}  // namespace lanes8

namespace lanes16 {
#define WD_LANES __attribute__((target("avx512f"), always_inline)) inline
#define WD_LANES_ENTRY __attribute__((target("avx512f")))
using F = __m512;
using H = __m256;
using D = __m512d;
using L = __m512i;
using M = __mmask16;
constexpr std::size_t kLanes = 16;
constexpr int kHalf = 8;
// The unmasked forms of some operations leave their pass-through value undefined, which
// the compiler's warnings reject; the forms that zero unselected lanes select them all.
constexpr __mmask8 kAll = 0xff;
WD_LANES F load(const float* at) { return _mm512_loadu_ps(at); }
WD_LANES void store(float* at, F value) { _mm512_storeu_ps(at, value); }
WD_LANES M within(F x, float lowest, float highest) {
  return _mm512_cmp_ps_mask(x, _mm512_set1_ps(lowest), _CMP_GE_OQ) &
         _mm512_cmp_ps_mask(x, _mm512_set1_ps(highest), _CMP_LE_OQ);
}
WD_LANES F keep(M mask, F x) { return _mm512_maskz_mov_ps(mask, x); }
WD_LANES unsigned lanes_outside(M mask) { return ~unsigned{mask} & 0xffffu; }
WD_LANES H low_half(F x) {
  return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(x), 0));
}
WD_LANES H high_half(F x) {
  return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(x), 1));
}
WD_LANES F join(H low, H high) {
  const __m512d pairs = _mm512_castps_pd(_mm512_castps256_ps512(low));
  return _mm512_castpd_ps(_mm512_maskz_insertf64x4(kAll, pairs, _mm256_castps_pd(high), 1));
}
WD_LANES D widen(H x) { return _mm512_maskz_cvtps_pd(kAll, x); }
WD_LANES H narrow(D x) { return _mm512_maskz_cvtpd_ps(kAll, x); }
WD_LANES D splat(double value) { return _mm512_set1_pd(value); }
WD_LANES D add(D a, D b) { return _mm512_add_pd(a, b); }
WD_LANES D mul(D a, D b) { return _mm512_mul_pd(a, b); }
WD_LANES D sub(D a, D b) { return _mm512_sub_pd(a, b); }
WD_LANES D multiply_add(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
WD_LANES L bits_of(D a) { return _mm512_castpd_si512(a); }
WD_LANES L and_bits(L a, int64_t b) { return _mm512_and_si512(a, _mm512_set1_epi64(b)); }
WD_LANES L shift_left(L a, int count) { return _mm512_maskz_slli_epi64(kAll, a, count); }
WD_LANES D add_bits(D a, L b) {
  return _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(a), b));
}
// The entries the last bits of each lane pick: two permutes, which read the last four
// bits, pick among the first sixteen and among the last sixteen, and the fifth bit
// chooses between them.
WD_LANES D lookup(const double* table, L bits) {
  static_assert(kSteps == 32);
  const D first =
      _mm512_permutex2var_pd(_mm512_loadu_pd(table), bits, _mm512_loadu_pd(table + 8));
  const D last =
      _mm512_permutex2var_pd(_mm512_loadu_pd(table + 16), bits, _mm512_loadu_pd(table + 24));
  return _mm512_mask_blend_pd(_mm512_test_epi64_mask(bits, _mm512_set1_epi64(16)), first, last);
}
// Lane bits of the doubles that lie within the window of a tie.
WD_LANES unsigned near_tie_lanes(D d) {
  const L below = _mm512_and_si512(_mm512_castpd_si512(d), _mm512_set1_epi64(kBelowFloat));
  const L from_tie = _mm512_sub_epi64(below, _mm512_set1_epi64(kTie));
  return _mm512_cmplt_epi64_mask(from_tie, _mm512_set1_epi64(kTieWindow)) &
         _mm512_cmpgt_epi64_mask(from_tie, _mm512_set1_epi64(-kTieWindow));
}
#include "exponential_lanes.inc"
#undef WD_LANES
#undef WD_LANES_ENTRY
}  // namespace lanes16

void exponentials_each(std::span<float> values) {
  for (float& v : values) v = expf(v);
}

}  // namespace

void exponentials(std::span<float> values) {
  switch (batch_lanes(true)) {
    case 16:
      lanes16::exponentials(values);
      break;
    case 8:
      lanes8::exponentials(values);
      break;
    default:
      exponentials_each(values);
  }
}

}  // namespace wd
