#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "frame_buffers.h"
#include "filter_blocks.h"
#include "kernels.h"
#include "processor.h"
#include "product.h"
#include "work.h"

namespace wd {
namespace {

// Sizes derived from the model's attributes can exceed 64 bits in intermediate
// steps (a pad near 2^63 plus a size near 2^64); they are computed wide and narrowed
// only once known to be small.
using Wide = __int128;

// The output positions o in [0, count) whose input position base + o * stride lies
// in [0, limit), as [first, end); end is never below first. The positions in between
// are all valid because the input position grows with o.
struct Span {
  uint64_t first;
  uint64_t end;
};

Span valid_positions(Wide base, Wide stride, Wide limit, uint64_t count) {
  Wide first = 0;
  if (base < 0) first = (-base + stride - 1) / stride;
  Wide end = 0;
  if (limit - 1 - base >= 0) end = (limit - 1 - base) / stride + 1;
  first = std::min<Wide>(first, count);
  end = std::clamp<Wide>(end, first, count);
  return {static_cast<uint64_t>(first), static_cast<uint64_t>(end)};
}

// One kernel column of the general path: the output columns that read inside the
// input, and the input column the first of them reads.
struct ColumnEntry {
  Span columns;
  uint64_t first_input;
};

struct Geometry {
  uint64_t n, c, h, w;        // input
  uint64_t m, cg, kh, kw;     // filters
  uint64_t groups;
  uint64_t oh, ow;            // output
};

Result<Geometry> geometry(const op::Conv& params, const Shape& x, const Shape& f,
                          std::optional<uint64_t> bias_count) {
  if (x.size() != 4 || f.size() != 4) return fail("Conv that is not two-dimensional");
  if (params.group < 1) internal_fault("Conv with a group below 1");
  for (int64_t v : {params.strides[0], params.strides[1], params.dilations[0],
                    params.dilations[1]}) {
    if (v < 1) internal_fault("Conv with a stride or dilation below 1");
  }
  for (int64_t pad : params.pads) {
    if (pad < 0) internal_fault("Conv with a negative pad");
  }
  Geometry g{x[0], x[1], x[2], x[3], f[0], f[1], f[2], f[3],
             static_cast<uint64_t>(params.group), 0, 0};
  uint64_t channels = 0;
  if (__builtin_mul_overflow(g.cg, g.groups, &channels) || channels != g.c ||
      g.m % g.groups != 0 || (bias_count && *bias_count != g.m)) {
    return fail("Conv with mismatched channels");
  }
  const Wide eh = Wide(params.dilations[0]) * (Wide(g.kh) - 1) + 1;
  const Wide ew = Wide(params.dilations[1]) * (Wide(g.kw) - 1) + 1;
  const Wide hp = Wide(params.pads[0]) + g.h + params.pads[2];
  const Wide wp = Wide(params.pads[1]) + g.w + params.pads[3];
  if (hp < eh || wp < ew) return fail("Conv kernel larger than its input");
  const Wide oh = (hp - eh) / params.strides[0] + 1;
  const Wide ow = (wp - ew) / params.strides[1] + 1;
  if (oh > Wide(kMaxElements) || ow > Wide(kMaxElements)) {
    return fail("Conv output holds too many values");
  }
  g.oh = static_cast<uint64_t>(oh);
  g.ow = static_cast<uint64_t>(ow);
  return g;
}

bool is_pointwise(const op::Conv& params, const Geometry& g) {
  return g.kh == 1 && g.kw == 1 && g.groups == 1 && params.strides[0] == 1 &&
         params.strides[1] == 1 &&
         std::all_of(params.pads.begin(), params.pads.end(), [](int64_t p) { return p == 0; });
}

void fill_bias(std::span<float> plane, const std::optional<FloatView>& bias, uint64_t filter) {
  if (bias) std::fill(plane.begin(), plane.end(), bias->data[filter]);
}

// 1x1 filters with unit strides and no padding: per batch item, the filters as an
// M x C matrix times the item's C x (H * W) channels.
void pointwise(const Geometry& g, std::span<const float> x, std::span<const float> f,
               const std::optional<FloatView>& bias, std::span<float> out) {
  const uint64_t plane = g.h * g.w;
  const uint64_t in_item = g.c * plane;
  const uint64_t out_item = g.m * plane;
  for (uint64_t item = 0; item < g.n; ++item) {
    const std::span<float> block = out.subspan(item * out_item, out_item);
    for (uint64_t filter = 0; filter < g.m; ++filter) {
      fill_bias(block.subspan(filter * plane, plane), bias, filter);
    }
    accumulate_product(f, x.subspan(item * in_item, in_item), g.m, g.c, plane, block);
  }
}

// Lanes of the compiler's generic vectors: four (SSE on every x86-64), eight (AVX) or
// sixteen (AVX-512), the wider ones on processors that have them. The engine is
// compiled without floating-point contraction, so `x * w + acc` stays a product and a
// sum, each rounded, at any width: all widths give the same values.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));

template <typename Lanes>
constexpr uint64_t kLanes = sizeof(Lanes) / sizeof(float);

// The integer vector of as many lanes, as comparisons give it: lane masks and orders.
template <typename Lanes>
using LaneInts = decltype(Lanes{} < Lanes{});

// How the lanes of one vector of output columns read one kernel column, worked out
// once per vector so that its taps only load, and mask where some lanes read padding.
// One per kernel column, as small as a column table entry: the masks and lane orders of
// its taps come from the tables below.
struct Reach {
  enum class Kind : uint8_t {
    None,      // no lane reads inside the input: the taps are skipped
    Whole,     // every lane does: a plain load at `input`
    Shifted,   // a whole vector of valid columns loaded at `input`, lane l moved from l + shift
    Gathered,  // fewer valid columns than lanes: lane by lane from `input`
  };
  Kind kind;
  int32_t shift;   // Shifted: from -lanes to lanes, exclusive
  uint32_t low;    // lanes [low, high) read inside the input
  uint32_t high;
  uint64_t input;  // the input position of the first value loaded
};

// Lanes from `low` on are those of kLaneMasks + 16 - low; lane l of
// kLaneRotations<lanes> + lanes + shift is (l + shift) mod lanes.
constexpr int32_t kLaneMasks[32] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                                    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
template <uint64_t Lanes>
constexpr std::array<int32_t, 3 * Lanes> kLaneRotations = [] {
  std::array<int32_t, 3 * Lanes> rotations{};
  for (uint64_t i = 0; i < rotations.size(); ++i) rotations[i] = static_cast<int32_t>(i % Lanes);
  return rotations;
}();

// Filters per block: as many as keep their accumulators, the input and a product in
// registers (each width's kFilterBlock: 16 with AVX-512's 32 registers, 12 with the 16
// below it), so that the input's loads and shuffles serve many filters; the last filters
// of a group in blocks of eight, four or one.
constexpr float kZeroStarts[16] = {};

int filter_block(int widest, uint64_t left) {
  for (int block : {widest, 8, 4}) {
    if (left >= static_cast<uint64_t>(block)) return block;
  }
  return 1;
}

// One output row of a block of filters of the same group: the kernel rows that fall
// inside the input, the input rows they read, and the weights.
struct RowTaps {
  const op::Conv& params;
  const Geometry& g;
  const FrameVector<ColumnEntry>& table;
  const float* channels;                  // the group's first input channel of the item
  const float* weights;                   // the block's first filter's Cg x kH x kW weights
  uint64_t filter_stride;                 // from one filter's weights to the next's
  const float* starts;                    // each filter's first term: its bias, or +0
  // With AVX-512, the block's weights set out tap by tap when the block is one of the
  // filter bank's blocks; null otherwise.
  const float* arranged;
  std::span<Reach> reaches;               // one per kernel column, for the current vector
  std::span<const uint64_t> kernel_rows;
  std::span<const uint64_t> input_rows;

  // Calls visit(input row, kernel column, weights of the first filter at the tap) for
  // every tap, in the order channel, kernel row, kernel column.
  template <typename Visit>
  void each(Visit&& visit) const {
    const uint64_t in_plane = g.h * g.w;
    for (uint64_t ci = 0; ci < g.cg; ++ci) {
      for (uint64_t r = 0; r < kernel_rows.size(); ++r) {
        const float* row = channels + ci * in_plane + input_rows[r] * g.w;
        const float* w = weights + (ci * g.kh + kernel_rows[r]) * g.kw;
        for (uint64_t kw = 0; kw < g.kw; ++kw) visit(row, kw, w + kw);
      }
    }
  }
};

// One output row of a block of filters, at one vector width.
using OutputRow = void (*)(const RowTaps& taps, float* out, uint64_t plane);

// A width's output rows by the filters of their block: its widest block, 8, 4 or 1.
struct OutputRows {
  int widest_block;
  OutputRow widest;
  OutputRow eight;
  OutputRow four;
  OutputRow one;

  OutputRow for_block(int block) const {
    if (block == widest_block) return widest;
    if (block == 8) return eight;
    if (block == 4) return four;
    return one;
  }
};

// The block of the filter bank's blocks that starts at `filter`, when the bank was set
// out for these filters and the block is whole (only the sixteen-lane blocks are that
// wide).
const float* arranged_block(const op::Conv& params, const Geometry& g, uint64_t filter,
                            int block) {
  const FilterBlocks* blocks = params.filter_blocks;
  if (blocks == nullptr || block != static_cast<int>(FilterBlocks::kFilters)) return nullptr;
  if (blocks->filters() != g.m || blocks->taps() != g.cg * g.kh * g.kw) {
    internal_fault("Conv with filter blocks of other filters");
  }
  if (filter % FilterBlocks::kFilters != 0) return nullptr;
  return blocks->block(filter);
}

// The walk over the outputs, the same at every width: per item, group, block of filters
// and output row, the row's taps, handed to the width's output row.
void general(const op::Conv& params, const Geometry& g, std::span<const float> x,
             std::span<const float> f, const std::optional<FloatView>& bias,
             std::span<float> out, const OutputRows& rows) {
  const int64_t sh = params.strides[0], sw = params.strides[1];
  const int64_t dh = params.dilations[0], dw = params.dilations[1];
  const int64_t pt = params.pads[0], pl = params.pads[1];

  const uint64_t taps_per_filter = g.cg * g.kh * g.kw;
  // Without taps, or without outputs, the tables are not needed; the kernel may still be
  // wide (no channels, or no filters), and its width must not size an allocation.
  const bool has_taps = taps_per_filter != 0 && !out.empty();
  FrameVector<ColumnEntry> table(has_taps ? g.kw : 0);
  FrameVector<Reach> reaches(table.size());
  for (uint64_t kw = 0; kw < table.size(); ++kw) {
    const Wide base = Wide(kw) * dw - pl;
    const Span columns = valid_positions(base, sw, g.w, g.ow);
    const Wide first_input = base + Wide(columns.first) * sw;
    table[kw] = {columns, columns.first < columns.end ? static_cast<uint64_t>(first_input) : 0};
  }
  const uint64_t plane = g.oh * g.ow;
  const uint64_t filters_per_group = g.m / g.groups;
  FrameVector<uint64_t> kernel_rows;
  FrameVector<uint64_t> input_rows;
  kernel_rows.reserve(has_taps ? g.kh : 0);
  input_rows.reserve(has_taps ? g.kh : 0);
  for (uint64_t item = 0; item < g.n; ++item) {
    const std::span<float> item_out = out.subspan(item * g.m * plane, g.m * plane);
    if (!has_taps) {
      for (uint64_t filter = 0; filter < g.m; ++filter) {
        fill_bias(item_out.subspan(filter * plane, plane), bias, filter);
      }
      continue;
    }
    for (uint64_t group = 0; group < g.groups; ++group) {
      const float* channels = x.data() + (item * g.c + group * g.cg) * g.h * g.w;
      const uint64_t group_end = (group + 1) * filters_per_group;
      for (uint64_t filter = group * filters_per_group; filter < group_end;) {
        const int block = filter_block(rows.widest_block, group_end - filter);
        const float* starts = bias ? bias->data.data() + filter : kZeroStarts;
        const float* arranged = arranged_block(params, g, filter, block);
        for (uint64_t oh = 0; oh < g.oh; ++oh) {
          kernel_rows.clear();
          input_rows.clear();
          for (uint64_t kh = 0; kh < g.kh; ++kh) {
            const Wide ih = Wide(oh) * sh + Wide(kh) * dh - pt;
            if (ih < 0 || ih >= Wide(g.h)) continue;
            kernel_rows.push_back(kh);
            input_rows.push_back(static_cast<uint64_t>(ih));
          }
          const uint64_t row_start = filter * plane + oh * g.ow;
          // The vectors write every output of a row with taps; the others are their bias.
          if (kernel_rows.empty()) {
            for (uint64_t b = 0; b < static_cast<uint64_t>(block); ++b) {
              fill_bias(item_out.subspan(row_start + b * plane, g.ow), bias, filter + b);
            }
            continue;
          }
          const RowTaps taps{params,          g,          table,
                             channels,        f.data() + filter * taps_per_filter,
                             taps_per_filter, starts,     arranged, reaches,
                             kernel_rows,     input_rows};
          rows.for_block(block)(taps, item_out.data() + row_start, plane);
        }
        filter += static_cast<uint64_t>(block);
      }
    }
  }
}



// The general path's vector code at each width: four lanes, which every x86-64 has, first;
// then eight with AVX2 and sixteen with AVX-512, each compiled for its instructions and
// handing the last few columns of its rows to the width before it.
namespace lanes4 {
#define WD_LANES inline
#define WD_LANES_RUN __attribute__((flatten, noinline))
#define WD_LANES_ENTRY
using Lanes = Lanes4;
constexpr int kFilterBlock = 12;
#include "conv_lanes.inc"
#undef WD_LANES
#undef WD_LANES_RUN
#undef WD_LANES_ENTRY
}  // namespace lanes4

namespace lanes8 {
#define WD_LANES __attribute__((target("avx2"))) inline
#define WD_LANES_RUN __attribute__((target("avx2"), flatten, noinline))
#define WD_LANES_ENTRY __attribute__((target("avx2")))
#define WD_NARROWER lanes4
using Lanes = Lanes8;
constexpr int kFilterBlock = 12;
#include "conv_lanes.inc"
#undef WD_LANES
#undef WD_LANES_RUN
#undef WD_LANES_ENTRY
#undef WD_NARROWER
}  // namespace lanes8

// Sixteen output columns of a block of sixteen filters whose weights are set out tap by
// tap, with AVX-512: each tap's sixteen weights lie at fixed distances from one pointer
// and its input values are loaded once, so the accumulators keep the registers. Lanes whose
// column reads padding at a kernel column skip its taps through a mask, the vector of valid
// columns loaded for them rotated into place by one permute. Each output receives its
// start value and one separately rounded product and sum per valid tap, in the order
// channel, kernel row, kernel column. Kept out of line, where its few live values have the
// registers to themselves. Stride 0 stands for any stride; Whole for a vector whose every
// kernel column reads inside the input at every lane. Kernel columns read lane by lane
// (Gathered) are not taken here.
namespace arranged {

constexpr int kFilters = static_cast<int>(FilterBlocks::kFilters);

template <int Stride>
__attribute__((target("avx512f"), always_inline)) inline __m512 input_vector(const float* at,
                                                                             uint64_t stride) {
  if constexpr (Stride == 1) {
    return _mm512_loadu_ps(at);
  } else if constexpr (Stride == 2) {
    // The second vector starts one value early, so nothing past the last value needed
    // is read.
    const __m512i evens =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_permutex2var_ps(_mm512_loadu_ps(at), evens, _mm512_loadu_ps(at + 15));
  } else {
    // Sixteen valid columns lie within a row, so their offsets fit 32 bits.
    const __m512i positions =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int>(stride)));
    // The unmasked gather and permute leave a pass-through value undefined, which the
    // compiler's warnings reject; their masked forms, all lanes on, name one.
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xffff, positions, at, sizeof(float));
  }
}

// A Shifted kernel column's input values moved to the lanes that read them, and its
// products added in those lanes only.
template <int Stride>
__attribute__((target("avx512f"), always_inline)) inline void add_shifted(
    __m512 (&acc)[kFilters], const Reach& reach, const float* row, uint64_t stride,
    const float* w) {
  const __m512i order = _mm512_loadu_si512(kLaneRotations<16>.data() + 16 + reach.shift);
  const __m512 in = _mm512_maskz_permutexvar_ps(0xffff, order, input_vector<Stride>(row, stride));
  const uint32_t width = reach.high - reach.low;
  const __mmask16 lanes = static_cast<__mmask16>(((1u << width) - 1) << reach.low);
#pragma GCC unroll 16
  for (int f = 0; f < kFilters; ++f) {
    acc[f] = _mm512_mask_add_ps(acc[f], lanes, _mm512_mul_ps(in, _mm512_set1_ps(w[f])), acc[f]);
  }
}

template <int Stride, bool Whole>
__attribute__((target("avx512f"), noinline)) void vector_run(const RowTaps& taps, float* out,
                                                             uint64_t plane, uint64_t first) {
  const Geometry& g = taps.g;
  const uint64_t stride = static_cast<uint64_t>(taps.params.strides[1]);
  const uint64_t in_plane = g.h * g.w;
  __m512 acc[kFilters];
#pragma GCC unroll 16
  for (int f = 0; f < kFilters; ++f) acc[f] = _mm512_set1_ps(taps.starts[f]);
  for (uint64_t ci = 0; ci < g.cg; ++ci) {
    for (uint64_t r = 0; r < taps.kernel_rows.size(); ++r) {
      const float* row = taps.channels + ci * in_plane + taps.input_rows[r] * g.w;
      const float* weights = taps.arranged + (ci * g.kh + taps.kernel_rows[r]) * g.kw * kFilters;
      for (uint64_t kw = 0; kw < g.kw; ++kw) {
        const Reach& reach = taps.reaches[kw];
        const float* w = weights + kw * kFilters;
        if (!Whole && reach.kind != Reach::Kind::Whole) {
          if (reach.kind == Reach::Kind::Shifted) {
            add_shifted<Stride>(acc, reach, row + reach.input, stride, w);
          }
          continue;
        }
        const __m512 in = input_vector<Stride>(row + reach.input, stride);
#pragma GCC unroll 16
        for (int f = 0; f < kFilters; ++f) {
          acc[f] = _mm512_add_ps(_mm512_mul_ps(in, _mm512_set1_ps(w[f])), acc[f]);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (int f = 0; f < kFilters; ++f) _mm512_storeu_ps(out + f * plane + first, acc[f]);
}

// One output column of the block, its sixteen filters side by side in the lanes: a tap
// adds the product of the column's input value, broadcast, and the tap's sixteen weights.
__attribute__((target("avx512f"), noinline)) void single_column(const RowTaps& taps, float* out,
                                                                uint64_t plane, uint64_t column) {
  const Geometry& g = taps.g;
  const uint64_t stride = static_cast<uint64_t>(taps.params.strides[1]);
  const uint64_t in_plane = g.h * g.w;
  __m512 acc = _mm512_loadu_ps(taps.starts);
  for (uint64_t ci = 0; ci < g.cg; ++ci) {
    for (uint64_t r = 0; r < taps.kernel_rows.size(); ++r) {
      const float* row = taps.channels + ci * in_plane + taps.input_rows[r] * g.w;
      const float* weights = taps.arranged + (ci * g.kh + taps.kernel_rows[r]) * g.kw * kFilters;
      for (uint64_t kw = 0; kw < g.kw; ++kw) {
        const ColumnEntry& entry = taps.table[kw];
        if (column < entry.columns.first || column >= entry.columns.end) continue;
        const float x = row[entry.first_input + (column - entry.columns.first) * stride];
        const __m512 w = _mm512_loadu_ps(weights + kw * kFilters);
        acc = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(x), w), acc);
      }
    }
  }
  float lanes[kFilters];
  _mm512_storeu_ps(lanes, acc);
  for (int f = 0; f < kFilters; ++f) out[f * plane + column] = lanes[f];
}

}  // namespace arranged

namespace lanes16 {
#define WD_LANES __attribute__((target("avx512f,avx512vl"))) inline
#define WD_LANES_RUN __attribute__((target("avx512f,avx512vl"), flatten, noinline))
#define WD_LANES_ENTRY __attribute__((target("avx512f,avx512vl")))
#define WD_NARROWER lanes8
#define WD_ARRANGED
using Lanes = Lanes16;
constexpr int kFilterBlock = 16;
#include "conv_lanes.inc"
#undef WD_LANES
#undef WD_LANES_RUN
#undef WD_LANES_ENTRY
#undef WD_NARROWER
#undef WD_ARRANGED
}  // namespace lanes16

const OutputRows& output_rows_for_processor() {
  switch (vector_lanes()) {
    case 16:
      return lanes16::kOutputRows;
    case 8:
      return lanes8::kOutputRows;
    default:
      return lanes4::kOutputRows;
  }
}

}  // namespace

std::shared_ptr<const FilterBlocks> FilterBlocks::arrange(std::span<const float> weights,
                                                          uint64_t filters, uint64_t taps) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(filters, taps, &count) || count != weights.size()) {
    internal_fault("filter blocks of a bank that does not match its sizes");
  }
  if (!processor_has_avx512() || filters < kFilters) return nullptr;
  LineFloats values(block_values(filters, taps));
  for (uint64_t first = 0; first + kFilters <= filters; first += kFilters) {
    float* block = values.data() + first * taps;
    for (uint64_t f = 0; f < kFilters; ++f) {
      for (uint64_t tap = 0; tap < taps; ++tap) {
        block[tap * kFilters + f] = weights[(first + f) * taps + tap];
      }
    }
  }
  return std::shared_ptr<const FilterBlocks>(new FilterBlocks(filters, taps, std::move(values)));
}

uint64_t FilterBlocks::block_values(uint64_t filters, uint64_t taps) {
  return filters / kFilters * kFilters * taps;
}

const float* FilterBlocks::block(uint64_t first) const {
  if (first % kFilters != 0 || first + kFilters > filters_) {
    internal_fault("a filter block that was not set out");
  }
  return values_.data() + first * taps_;
}

Result<Outputs> conv_kernel(const op::Conv& params, Inputs inputs) {
  WD_TRY(const Tensor* x_tensor, input(inputs, 0));
  WD_TRY(const FloatView x, as_floats(*x_tensor));
  WD_TRY(const Tensor* f_tensor, input(inputs, 1));
  WD_TRY(const FloatView f, as_floats(*f_tensor));
  std::optional<FloatView> bias;
  if (inputs.size() > 2 && inputs[2] != nullptr) {
    WD_TRY(bias, as_floats(*inputs[2]));
  }
  for (const FloatView* view : {&x, &f}) {
    const Result<uint64_t> expected = checked_element_count(view->dims());
    if (!expected || *expected != view->data.size()) internal_fault("tensor data off its shape");
  }
  WD_TRY(const Geometry g, geometry(params, x.dims(), f.dims(),
                                    bias ? std::optional(bias->data.size()) : std::nullopt));
  Shape shape = {g.n, g.m, g.oh, g.ow};
  WD_TRY(const uint64_t count, checked_element_count(shape));
  WD_CHECK(check_operation_work("Conv", product_work(count, loop_work({g.cg, g.kh, g.kw}))));
  std::vector<float> out = frame_zeros(count);
  if (count != 0) {
    if (is_pointwise(params, g)) {
      pointwise(g, x.data, f.data, bias, out);
    } else {
      general(params, g, x.data, f.data, bias, out, output_rows_for_processor());
    }
  }
  // Moved in: a braced list would copy the result out of the list.
  Outputs outputs;
  outputs.push_back(Tensor::floats(std::move(shape), std::move(out)));
  return outputs;
}

}  // namespace wd
