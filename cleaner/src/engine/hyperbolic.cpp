#include "hyperbolic.h"

#include "processor.h"

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wd {
namespace {

// The C library's tanhf is not correctly rounded, nor is the expm1f it is built on, so
// a more accurate tangent rounded to float would differ from it. The lanes below follow
// its single-precision steps instead: every operation rounded to float on its own, no
// fused multiply-add, each lane ending with the result of the branch the scalar code
// takes for its value. The branches depend on the bits of |x|, hence the constants.

// Bits of |x| bounding the ranges of the tangent. Below 2^-55 the library returns
// x (1 + x); the general branch gives the same x there, expm1 returning its argument.
constexpr int32_t kOneBits = 0x3f800000;         // from 1: built on expm1 of 2|x|, else of -2|x|
constexpr int32_t kSaturatedBits = 0x41b00000;   // from 22: 1 - 1e-30, which rounds to 1
constexpr int32_t kNonFiniteBits = 0x7f800000;   // infinities and NaNs: 1/x ± 1

// Bits of |u| bounding the ranges of expm1 u. Below 3 ln2 / 2 the library takes k = ±1
// without computing it; the computed multiple is ±1 there too.
constexpr int32_t kExactBits = 0x33000000;    // below 2^-25: u itself
constexpr int32_t kReducedBits = 0x3eb17218;  // above ln2 / 2: u - k ln2, k the nearest integer

// ln2 in two parts, the first with enough trailing zero bits that k ln2_hi is exact.
constexpr float kLn2High = 6.9313812256e-01f;
constexpr float kLn2Low = 9.0580006145e-06f;
constexpr float kInverseLn2 = 1.4426950216e+00f;
constexpr std::array<float, 5> kQ = {-3.3333335072e-02f, 1.5873016091e-03f, -7.9365076090e-05f,
                                     4.0082177293e-06f, -2.0109921195e-07f};

// The operations the lane code needs, for eight lanes with AVX2 (masks are lanes of
// all ones or zeros) and for sixteen with AVX-512 (masks are bits).
namespace lanes8 {
#define WD_LANES __attribute__((target("avx2"), always_inline)) inline
#define WD_LANES_ENTRY __attribute__((target("avx2")))
using F = __m256;
using I = __m256i;
using M = __m256i;
constexpr size_t kLanes = 8;
WD_LANES F load(const float* at) { return _mm256_loadu_ps(at); }
WD_LANES void store(float* at, F value) { _mm256_storeu_ps(at, value); }
WD_LANES F splat(float value) { return _mm256_set1_ps(value); }
WD_LANES I splat_bits(int32_t value) { return _mm256_set1_epi32(value); }
WD_LANES F from_bits(I bits) { return _mm256_castsi256_ps(bits); }
WD_LANES I bits_of(F value) { return _mm256_castps_si256(value); }
WD_LANES F add(F a, F b) { return _mm256_add_ps(a, b); }
WD_LANES F sub(F a, F b) { return _mm256_sub_ps(a, b); }
WD_LANES F mul(F a, F b) { return _mm256_mul_ps(a, b); }
WD_LANES F divide(F a, F b) { return _mm256_div_ps(a, b); }
WD_LANES I and_bits(I a, I b) { return _mm256_and_si256(a, b); }
WD_LANES I or_bits(I a, I b) { return _mm256_or_si256(a, b); }
WD_LANES I xor_bits(I a, I b) { return _mm256_xor_si256(a, b); }
WD_LANES I add_bits(I a, I b) { return _mm256_add_epi32(a, b); }
WD_LANES I sub_bits(I a, I b) { return _mm256_sub_epi32(a, b); }
WD_LANES I shift_left(I a, int count) { return _mm256_slli_epi32(a, count); }
WD_LANES I shift_right_each(I a, I counts) { return _mm256_srlv_epi32(a, counts); }
WD_LANES I truncate(F a) { return _mm256_cvttps_epi32(a); }
WD_LANES F to_float(I a) { return _mm256_cvtepi32_ps(a); }
WD_LANES F pick(M mask, F yes, F no) { return _mm256_blendv_ps(no, yes, from_bits(mask)); }
WD_LANES I keep(M mask, I a) { return _mm256_and_si256(mask, a); }
WD_LANES M either(M a, M b) { return _mm256_or_si256(a, b); }
WD_LANES M below(I a, int32_t bound) { return _mm256_cmpgt_epi32(splat_bits(bound), a); }
WD_LANES M above(I a, int32_t bound) { return _mm256_cmpgt_epi32(a, splat_bits(bound)); }
WD_LANES M equal(I a, int32_t value) { return _mm256_cmpeq_epi32(a, splat_bits(value)); }
WD_LANES M is_negative(I a) { return _mm256_srai_epi32(a, 31); }
#include "hyperbolic_lanes.inc"
#undef WD_LANES
#undef WD_LANES_ENTRY
}  // namespace lanes8

namespace lanes16 {
#define WD_LANES __attribute__((target("avx512f"), always_inline)) inline
#define WD_LANES_ENTRY __attribute__((target("avx512f")))
using F = __m512;
using I = __m512i;
using M = __mmask16;
constexpr size_t kLanes = 16;
// The unmasked forms of some operations leave their pass-through value undefined, which
// the compiler's warnings reject; the forms that zero unselected lanes select them all.
constexpr M kAll = 0xffff;
WD_LANES F load(const float* at) { return _mm512_loadu_ps(at); }
WD_LANES void store(float* at, F value) { _mm512_storeu_ps(at, value); }
WD_LANES F splat(float value) { return _mm512_set1_ps(value); }
WD_LANES I splat_bits(int32_t value) { return _mm512_set1_epi32(value); }
WD_LANES F from_bits(I bits) { return _mm512_castsi512_ps(bits); }
WD_LANES I bits_of(F value) { return _mm512_castps_si512(value); }
WD_LANES F add(F a, F b) { return _mm512_add_ps(a, b); }
WD_LANES F sub(F a, F b) { return _mm512_sub_ps(a, b); }
WD_LANES F mul(F a, F b) { return _mm512_mul_ps(a, b); }
WD_LANES F divide(F a, F b) { return _mm512_div_ps(a, b); }
WD_LANES I and_bits(I a, I b) { return _mm512_and_si512(a, b); }
WD_LANES I or_bits(I a, I b) { return _mm512_or_si512(a, b); }
WD_LANES I xor_bits(I a, I b) { return _mm512_xor_si512(a, b); }
WD_LANES I add_bits(I a, I b) { return _mm512_add_epi32(a, b); }
WD_LANES I sub_bits(I a, I b) { return _mm512_sub_epi32(a, b); }
WD_LANES I shift_left(I a, int count) { return _mm512_maskz_slli_epi32(kAll, a, count); }
WD_LANES I shift_right_each(I a, I counts) { return _mm512_maskz_srlv_epi32(kAll, a, counts); }
WD_LANES I truncate(F a) { return _mm512_maskz_cvttps_epi32(kAll, a); }
WD_LANES F to_float(I a) { return _mm512_maskz_cvtepi32_ps(kAll, a); }
WD_LANES F pick(M mask, F yes, F no) { return _mm512_mask_blend_ps(mask, no, yes); }
WD_LANES I keep(M mask, I a) { return _mm512_maskz_mov_epi32(mask, a); }
WD_LANES M either(M a, M b) { return _kor_mask16(a, b); }
WD_LANES M below(I a, int32_t bound) { return _mm512_cmplt_epi32_mask(a, splat_bits(bound)); }
WD_LANES M above(I a, int32_t bound) { return _mm512_cmpgt_epi32_mask(a, splat_bits(bound)); }
WD_LANES M equal(I a, int32_t value) { return _mm512_cmpeq_epi32_mask(a, splat_bits(value)); }
WD_LANES M is_negative(I a) { return below(a, 0); }
#include "hyperbolic_lanes.inc"
#undef WD_LANES
#undef WD_LANES_ENTRY
}  // namespace lanes16

// Two sixteen-lane vectors side by side, each operation done on both in turn: the
// tangent's operations depend on one another, and two independent chains keep the
// processor's units busier than one.
namespace lanes32 {
#define WD_LANES __attribute__((target("avx512f"), always_inline)) inline
#define WD_LANES_ENTRY __attribute__((target("avx512f")))
struct F {
  __m512 first, second;
};
struct I {
  __m512i first, second;
};
struct M {
  __mmask16 first, second;
};
constexpr size_t kLanes = 32;
WD_LANES F load(const float* at) { return {lanes16::load(at), lanes16::load(at + 16)}; }
WD_LANES void store(float* at, F value) {
  lanes16::store(at, value.first);
  lanes16::store(at + 16, value.second);
}
WD_LANES F splat(float value) { return {lanes16::splat(value), lanes16::splat(value)}; }
WD_LANES I splat_bits(int32_t value) {
  return {lanes16::splat_bits(value), lanes16::splat_bits(value)};
}
// Each of these does the sixteen-lane operation of its name on both halves.
#define WD_BOTH1(name, R, A) \
  WD_LANES R name(A a) { return {lanes16::name(a.first), lanes16::name(a.second)}; }
#define WD_BOTH2(name, R, A, B)                                                  \
  WD_LANES R name(A a, B b) {                                                    \
    return {lanes16::name(a.first, b.first), lanes16::name(a.second, b.second)}; \
  }
#define WD_BOTH_SCALAR(name, R, A, B) \
  WD_LANES R name(A a, B b) { return {lanes16::name(a.first, b), lanes16::name(a.second, b)}; }
WD_BOTH1(from_bits, F, I)
WD_BOTH1(bits_of, I, F)
WD_BOTH2(add, F, F, F)
WD_BOTH2(sub, F, F, F)
WD_BOTH2(mul, F, F, F)
WD_BOTH2(divide, F, F, F)
WD_BOTH2(and_bits, I, I, I)
WD_BOTH2(or_bits, I, I, I)
WD_BOTH2(xor_bits, I, I, I)
WD_BOTH2(add_bits, I, I, I)
WD_BOTH2(sub_bits, I, I, I)
WD_BOTH_SCALAR(shift_left, I, I, int)
WD_BOTH2(shift_right_each, I, I, I)
WD_BOTH1(truncate, I, F)
WD_BOTH1(to_float, F, I)
WD_LANES F pick(M mask, F yes, F no) {
  return {lanes16::pick(mask.first, yes.first, no.first),
          lanes16::pick(mask.second, yes.second, no.second)};
}
WD_BOTH2(keep, I, M, I)
WD_BOTH2(either, M, M, M)
WD_BOTH_SCALAR(below, M, I, int32_t)
WD_BOTH_SCALAR(above, M, I, int32_t)
WD_BOTH_SCALAR(equal, M, I, int32_t)
WD_BOTH1(is_negative, M, I)
#undef WD_BOTH1
#undef WD_BOTH2
#undef WD_BOTH_SCALAR
#include "hyperbolic_lanes.inc"
#undef WD_LANES
#undef WD_LANES_ENTRY
}  // namespace lanes32

void tangents_each(std::span<float> values) {
  for (float& value : values) value = tanhf(value);
}

}  // namespace

void hyperbolic_tangents(std::span<float> values) {
  switch (batch_lanes(false)) {
    case 16: {
      const size_t paired = values.size() / lanes32::kLanes * lanes32::kLanes;
      lanes32::tangents(values.first(paired));
      lanes16::tangents(values.subspan(paired));
      break;
    }
    case 8:
      lanes8::tangents(values);
      break;
    default:
      tangents_each(values);
  }
}

}  // namespace wd
