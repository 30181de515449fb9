/*
 * Tests the Gemm and MatMul kernels against a plain double-summed product of small inputs whose
 * every product and sum is exact. Helpers build row-major float tensors, derive expected values
 * and compare each output element exactly, letting any NaN match any NaN. The Gemm cases cover
 * alpha and beta scaling, the transposition flags, bias broadcasting, empty sizes and exact
 * failure messages. The MatMul cases cover batch broadcasting, prearranged RowPanels for constant
 * operands checked bit for bit against the plain path, and refusal of outputs or work past the
 * kernels' bounds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels.h"
#include "product.h"

namespace wd {
namespace {

// Used as a bias element to show that beta 0 still multiplies the bias, since 0 * inf is NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values 1, 2, 3, ... scaled by `step`, for inputs whose every product and sum is
// exact in single precision, so that expected values do not depend on rounding.
std::vector<float> counting(uint64_t count, float step = 1.0f, float start = 1.0f) {
  std::vector<float> values(count);
  // Example: counting(4, 0.5f) gives 0.5, 1, 1.5, 2; counting(3, 1.0f, -5.0f) gives -5, -4, -3, so
  // a negative start brings in negatives and zero.
  for (uint64_t i = 0; i < count; ++i) values[i] = (start + static_cast<float>(i)) * step;
  return values;
}

Tensor floats(Shape shape, std::vector<float> data) {
  return Tensor::floats(std::move(shape), std::move(data));
}

// Row-major product of an m x k and a k x n matrix given as flat lists, summed in
// double: exact for the small integers these tests use.
std::vector<float> plain_product(const std::vector<float>& a, const std::vector<float>& b,
                                 uint64_t m, uint64_t k, uint64_t n) {
  std::vector<float> out(m * n);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      double sum = 0;
      // A's element (i, p) sits at i * k + p and B's element (p, j) at p * n + j; the double sum
      // is rounded to float once, at the end.
      for (uint64_t p = 0; p < k; ++p) sum += double(a[i * k + p]) * double(b[p * n + j]);
      out[i * n + j] = static_cast<float>(sum);
    }
  }
  return out;
}

std::vector<float> transposed(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  std::vector<float> out(x.size());
  for (uint64_t i = 0; i < rows; ++i) {
    // Element (i, j) of a rows x cols matrix moves to (j, i) of the cols x rows result; the transA
    // and transB cases feed such data so the flags must undo it and give kP again.
    for (uint64_t j = 0; j < cols; ++j) out[j * rows + i] = x[i * cols + j];
  }
  return out;
}

// Requires exactly one F32 output of the given shape; values compare with ==, so -0 and 0 count as
// equal here. An ASSERT failing inside this void helper returns only from the helper, not from the
// calling test.
void expect_tensor(const Result<Outputs>& result, const Shape& shape,
                   const std::vector<float>& expected) {
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->size(), 1u);
  const Tensor& y = (*result)[0];
  EXPECT_EQ(y.type, ElementType::F32);
  EXPECT_EQ(y.shape, shape);
  ASSERT_EQ(y.f32.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(y.f32[i])) << "element " << i;
    } else {
      EXPECT_EQ(y.f32[i], expected[i]) << "element " << i;
    }
  }
}

void expect_failure(const Result<Outputs>& result, const std::string& message) {
  // The message text is compared exactly, so any rewording in the kernels must be matched in the
  // failure tables below.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, message);
}

Result<Outputs> gemm(const op::Gemm& params, const std::vector<const Tensor*>& inputs) {
  // Entries of `inputs` may be null, which the cases use for an absent A or an absent bias.
  return gemm_kernel(params, inputs);
}

Result<Outputs> matmul(const Tensor& a, const Tensor& b) {
  // Operands go in the order A, B with default MatMul parameters, so no panels are set.
  const Tensor* list[] = {&a, &b};
  return matmul_kernel(op::MatMul{}, list);
}

// A is 2 x 3, B is 3 x 4 throughout; their product P is computed by plain_product.
const std::vector<float> kA = counting(6);
// kA is 1 to 6 and kB is 0.5 to 6 in half steps; for example kP[0] = 1 * 0.5 + 2 * 2.5 + 3 * 4.5 =
// 19 and kP[1] = 1 + 6 + 15 = 22.
const std::vector<float> kB = counting(12, 0.5f);
// Within one file, namespace-scope objects are initialised in definition order, so kP must stay
// below kA and kB.
const std::vector<float> kP = plain_product(kA, kB, 2, 3, 4);

std::vector<float> with_bias(const std::vector<float>& p, uint64_t n,
                             float (*bias)(uint64_t i, uint64_t j)) {
  std::vector<float> out(p);
  // Flat index e of an n-column matrix is row e / n, column e % n; with n = 4, e = 6 is (1, 2).
  for (uint64_t e = 0; e < p.size(); ++e) out[e] = p[e] + bias(e / n, e % n);
  return out;
}

std::vector<float> scaled(const std::vector<float>& p, float factor) {
  std::vector<float> out(p);
  for (float& v : out) v *= factor;
  return out;
}

TEST(Gemm, ProductWithScalingAndBroadcastBias) {
  // The parameters are written as {alpha, beta, transA, transB}; empty braces give the defaults,
  // which the first case shows yield the plain product with the bias added as it is.
  const Tensor a = floats({2, 3}, kA);
  const Tensor b = floats({3, 4}, kB);
  const Tensor a_t = floats({3, 2}, transposed(kA, 2, 3));
  const Tensor b_t = floats({4, 3}, transposed(kB, 3, 4));
  // Bias shapes: [4] repeats over both rows, [2, 1] over all four columns, a rank-0 scalar
  // everywhere, and [2, 4] covers the output one to one.
  const Tensor row = floats({4}, {10, 20, 30, 40});
  const Tensor column = floats({2, 1}, {100, 200});
  const Tensor scalar = floats({}, {7});
  // Values 1000 to 8000, so with beta 0.5 element (i, j) of the bias adds 500 * (i * 4 + j + 1).
  const Tensor full = floats({2, 4}, counting(8, 1000));
  struct Case {
    const char* name;
    op::Gemm params;
    std::vector<const Tensor*> inputs;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"plain product", {}, {&a, &b}, kP},
      {"absent bias entry", {}, {&a, &b, nullptr}, kP},
      {"alpha 2 doubles every element", {2.0f, 1.0f, false, false}, {&a, &b}, scaled(kP, 2)},
      {"transA of the transposed values", {1.0f, 1.0f, true, false}, {&a_t, &b}, kP},
      {"transB of the transposed values", {1.0f, 1.0f, false, true}, {&a, &b_t}, kP},
      {"both transposed", {1.0f, 1.0f, true, true}, {&a_t, &b_t}, kP},
      {"bias row [N] on every row", {}, {&a, &b, &row},
       with_bias(kP, 4, [](uint64_t, uint64_t j) { return 10.0f * float(j + 1); })},
      {"bias [M, 1] per row", {}, {&a, &b, &column},
       with_bias(kP, 4, [](uint64_t i, uint64_t) { return 100.0f * float(i + 1); })},
      {"scalar bias everywhere", {}, {&a, &b, &scalar},
       with_bias(kP, 4, [](uint64_t, uint64_t) { return 7.0f; })},
      {"beta scales the bias", {1.0f, 0.5f, false, false}, {&a, &b, &full},
       with_bias(kP, 4, [](uint64_t i, uint64_t j) { return 500.0f * float(i * 4 + j + 1); })},
      {"alpha scales the product, not the bias", {3.0f, 1.0f, false, false}, {&a, &b, &scalar},
       with_bias(scaled(kP, 3), 4, [](uint64_t, uint64_t) { return 7.0f; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_tensor(gemm(c.params, c.inputs), {2, 4}, c.expected);
  }
}

// 1 + 2^-24 rounds to 1 (a tie, to even) under either rounding rule, and 1 * 3 = 3.
// Scaling each term first would give 3 + 3 * 2^-24, which rounds up to 3 + 2^-22.
TEST(Gemm, AlphaScalesTheFinishedSum) {
  // The exact sum is 1 + 2^-24, a tie between 1 and its next float up.
  const Tensor a = floats({1, 2}, {1.0f, 1.0f});
  const Tensor b = floats({2, 1}, {1.0f, std::ldexp(1.0f, -24)});
  expect_tensor(gemm({3.0f, 1.0f, false, false}, {&a, &b}), {1, 1}, {3.0f});
}

TEST(Gemm, BetaZeroStillMultipliesTheBias) {
  // The product is [1, 2] times the identity, [1, 2]; the bias times 0 is [NaN, 0], so the output
  // is [NaN, 2].
  const Tensor a = floats({1, 2}, {1, 2});
  const Tensor b = floats({2, 2}, {1, 0, 0, 1});
  const Tensor c = floats({2}, {kInf, 5});
  expect_tensor(gemm({1.0f, 0.0f, false, false}, {&a, &b, &c}), {1, 2},
                {std::nanf(""), 2.0f});
}

// A bias of 1 times itself adds as it is, a signalling NaN included: the sum quiets it
// to the same value its scaling by 1 would have given.
TEST(Gemm, BetaOneAddsTheBiasAsItIs) {
  const Tensor a = floats({1, 2}, {1, 2});
  // B's rows (1, 0, 0) and (0, 1, 0) make the product [1, 2, 0], so each column shows how one bias
  // value is added.
  const Tensor b = floats({2, 3}, {1, 0, 0, 0, 1, 0});
  // A signalling NaN: exponent all ones, quiet bit clear, lowest payload bit set.
  const float signalling = std::bit_cast<float>(uint32_t{0x7f800001});
  const Tensor c = floats({3}, {-0.0f, signalling, std::ldexp(1.0f, -140)});
  const Result<Outputs> y = gemm_kernel(op::Gemm{}, std::vector<const Tensor*>{&a, &b, &c});
  ASSERT_TRUE(y.ok()) << y.error().message;
  const std::vector<float>& values = (*y)[0].f32;
  ASSERT_EQ(values.size(), 3u);
  // 1 + (-0) must give exactly the bits of 1.0f.
  EXPECT_EQ(std::bit_cast<uint32_t>(values[0]), std::bit_cast<uint32_t>(1.0f));
  // The quiet bit is set and the payload bit kept.
  EXPECT_EQ(std::bit_cast<uint32_t>(values[1]), 0x7fc00001u);
  // The third product is 0, so the result must be the tiny bias itself.
  EXPECT_EQ(values[2], 0.0f + std::ldexp(1.0f, -140));
}

TEST(Gemm, EmptySizes) {
  const Tensor a_k0 = floats({2, 0}, {});
  const Tensor b_k0 = floats({0, 3}, {});
  const Tensor bias = floats({3}, {1, 2, 3});
  // With K = 0 every sum is empty, so the [2, 3] output is all zeros, and any bias is still added
  // to it.
  expect_tensor(gemm({}, {&a_k0, &b_k0}), {2, 3}, std::vector<float>(6, 0.0f));
  expect_tensor(gemm({}, {&a_k0, &b_k0, &bias}), {2, 3}, {1, 2, 3, 1, 2, 3});
  const Tensor a_m0 = floats({0, 2}, {});
  const Tensor b = floats({2, 3}, counting(6));
  // M = 0 gives a [0, 3] output with no values.
  expect_tensor(gemm({}, {&a_m0, &b}), {0, 3}, {});
}

TEST(Gemm, Failures) {
  const Tensor a = floats({2, 3}, kA);
  const Tensor b = floats({3, 4}, kB);
  const Tensor ints = Tensor::int64s({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor rank3 = floats({1, 2, 3}, kA);
  const Tensor vector = floats({3}, {1, 2, 3});
  const Tensor b_short = floats({2, 4}, counting(8));
  const Tensor bias_3d = floats({1, 2, 4}, counting(8));
  const Tensor bias_3 = floats({3}, {1, 2, 3});
  const Tensor bias_rows = floats({4, 4}, counting(16));
  const Tensor a_row = floats({1, 3}, counting(3));
  const Tensor bias_two_rows = floats({2, 4}, counting(8));
  // These hold no values, but their product is 2^20 x 2^20 = 2^40 values, refused by the count
  // before anything is sized by it.
  const Tensor empty_a = floats({1u << 20, 0}, {});
  const Tensor empty_b = floats({0, 1u << 20}, {});
  // trans_a with A of shape [2, 3] makes it 3 x 2, whose inner size 2 differs from B's 3.
  const op::Gemm trans_a{1.0f, 1.0f, true, false};
  struct Case {
    const char* name;
    op::Gemm params;
    std::vector<const Tensor*> inputs;
    std::string message;
  };
  const Case cases[] = {
      {"no inputs", {}, {}, "input 0 is missing"},
      {"absent A", {}, {nullptr, &b}, "input 0 is missing"},
      {"B missing", {}, {&a}, "input 1 is missing"},
      {"int64 A", {}, {&ints, &b}, "int64 values where floats were expected"},
      {"int64 B", {}, {&a, &ints}, "int64 values where floats were expected"},
      {"int64 bias", {}, {&a, &b, &ints}, "int64 values where floats were expected"},
      {"A with three axes, before any transposition", trans_a, {&rank3, &b},
       "Gemm of something other than matrices"},
      {"B a vector", {}, {&a, &vector}, "Gemm of something other than matrices"},
      {"inner sizes differ", {}, {&a, &b_short}, "Gemm with mismatched sizes"},
      {"transA makes the inner sizes differ", trans_a, {&a, &b}, "Gemm with mismatched sizes"},
      {"bias with more axes", {}, {&a, &b, &bias_3d}, "Gemm with a bias larger than its output"},
      {"bias with a larger dimension", {}, {&a_row, &b, &bias_two_rows},
       "Gemm with a bias larger than its output"},
      {"bias with a dimension that does not broadcast", {}, {&a, &b, &bias_rows},
       "[2, 4] and [4, 4] do not broadcast"},
      {"bias that does not broadcast", {}, {&a, &b, &bias_3}, "[2, 4] and [3] do not broadcast"},
      {"output too large", {}, {&empty_a, &empty_b}, "[1048576, 1048576] holds too many values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(gemm(c.params, c.inputs), c.message);
  }
}

// Batched product: every output matrix is the plain product of the A and B batch
// matrices that broadcasting maps to it.
TEST(MatMul, BroadcastsBatchDimensions) {
  struct Case {
    Shape a, b, out;
  };
  const Case cases[] = {
      {{3, 4}, {4, 5}, {3, 5}},
      {{2, 3, 4}, {4, 5}, {2, 3, 5}},
      {{4, 5}, {2, 5, 3}, {2, 4, 3}},
      {{2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}},
      {{3, 1, 2, 2}, {1, 4, 2, 3}, {3, 4, 2, 3}},
      {{1, 2, 2}, {2, 2, 3}, {2, 2, 3}},
      {{2, 0, 4}, {4, 5}, {2, 0, 5}},
      {{2, 3, 0}, {2, 0, 5}, {2, 3, 5}},
      {{0, 3, 4}, {1, 4, 5}, {0, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " x " + shape_text(c.b));
    // m and k come from A's last two axes and n from B's last; the batch axes are everything
    // before them.
    const uint64_t m = c.a[c.a.size() - 2], k = c.a.back(), n = c.b.back();
    const Tensor a = floats(c.a, counting(element_count(c.a), 1.0f, -5.0f));
    // Quarter steps from -2.25 keep every product and sum exact, so plain_product matches the
    // kernel exactly.
    const Tensor b = floats(c.b, counting(element_count(c.b), 0.25f, -9.0f));
    // The batch index of each operand for output position (batch indices) is found by
    // reducing each padded index modulo the operand's own size.
    const Shape out_batch(c.out.begin(), c.out.end() - 2);
    // Right-aligns the operand's batch axes with the output's; an axis of size 1 always
    // contributes index 0. Example: output batch [2, 5], A [2, 1, 3, 4], index (1, 3): A's batch
    // is [2, 1], flat = 1; B [5, 4, 6] has batch [5], padded axis 1, flat = 3.
    auto own_batch = [&](const Shape& shape, const std::vector<uint64_t>& index) {
      const Shape own(shape.begin(), shape.end() - 2);
      uint64_t flat = 0;
      for (uint64_t axis = 0; axis < own.size(); ++axis) {
        const uint64_t padded = axis + out_batch.size() - own.size();
        flat = flat * own[axis] + (own[axis] == 1 ? 0 : index[padded]);
      }
      return flat;
    };
    std::vector<float> expected;
    std::vector<uint64_t> index(out_batch.size(), 0);
    for (uint64_t q = 0; q < element_count(out_batch); ++q) {
      uint64_t rest = q;
      // Splits q into row-major indices, last axis fastest; with out_batch [2, 5], q = 8 gives (1,
      // 3).
      for (uint64_t axis = out_batch.size(); axis-- > 0;) {
        index[axis] = rest % out_batch[axis];
        rest /= out_batch[axis];
      }
      const uint64_t ia = own_batch(c.a, index), ib = own_batch(c.b, index);
      // Batch matrix ia of A spans ia * m * k up to (ia + 1) * m * k in the flat data; B's are k *
      // n long.
      const std::vector<float> am(a.f32.begin() + ia * m * k, a.f32.begin() + (ia + 1) * m * k);
      const std::vector<float> bm(b.f32.begin() + ib * k * n, b.f32.begin() + (ib + 1) * k * n);
      const std::vector<float> product = plain_product(am, bm, m, k, n);
      expected.insert(expected.end(), product.begin(), product.end());
    }
    expect_tensor(matmul(a, b), c.out, expected);
  }
}

std::vector<float> wavy(uint64_t count, float phase) {
  std::vector<float> values(count);
  // Non-integer values make the sums depend on their order, so the bit-for-bit panel comparisons
  // show that the panels keep the same summation order.
  for (uint64_t i = 0; i < count; ++i) values[i] = std::sin(0.37f * float(i) + phase);
  return values;
}

// The panels of every k x n matrix of a stack, held in `kept`.
std::vector<const RowPanels*> panels_of_stack(std::span<const float> stack, uint64_t k,
                                              uint64_t n,
                                              std::vector<std::shared_ptr<const RowPanels>>& kept) {
  std::vector<const RowPanels*> panels;
  // One panel set per k x n matrix of the stack, in stack order; `kept` owns them, so the raw
  // pointers stay valid while the caller holds `kept`.
  for (uint64_t i = 0; i < stack.size() / (k * n); ++i) {
    kept.push_back(RowPanels::arrange(stack.subspan(i * k * n, k * n), k, n));
    panels.push_back(kept.back().get());
  }
  return panels;
}

// Runs one product twice, once with default parameters and once with the given panels.
void expect_the_product_without_panels(const Tensor& a, const Tensor& b,
                                       const op::MatMul& with_panels) {
  const Tensor* list[] = {&a, &b};
  const Result<Outputs> plain = matmul_kernel(op::MatMul{}, list);
  const Result<Outputs> from_panels = matmul_kernel(with_panels, list);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  ASSERT_TRUE(from_panels.ok()) << from_panels.error().message;
  const std::vector<float>& x = (*plain)[0].f32;
  const std::vector<float>& y = (*from_panels)[0].f32;
  ASSERT_EQ(x.size(), y.size());
  // memcmp compares bytes, so signed zeros and NaN payloads must agree too.
  EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
}

// A constant B set out at load time gives every batch matrix of single rows its own
// panels; the product is the same, bit for bit, as reading B in its own layout.
TEST(MatMul, PanelsOfEveryMatrixOfAConstantStack) {
  const struct {
    Shape a, b;
  } cases[] = {
      {{3, 1, 7}, {3, 7, 5}},
      {{2, 1, 1, 9}, {3, 9, 130}},
      {{4, 1, 6}, {6, 11}},
      {{2, 3, 1, 5}, {2, 1, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " x " + shape_text(c.b));
    const Tensor a = floats(c.a, wavy(element_count(c.a), 0.1f));
    const Tensor b = floats(c.b, wavy(element_count(c.b), 0.7f));
    std::vector<std::shared_ptr<const RowPanels>> kept;
    op::MatMul params;
    // Each panel set covers one k x n matrix of B: k is B's second-to-last axis, n its last.
    params.b_panels = panels_of_stack(b.f32, c.b[c.b.size() - 2], c.b.back(), kept);
    expect_the_product_without_panels(a, b, params);
  }
}

// A constant A read column by column of B from the panels of A transposed gives the
// product bit for bit; with many columns in B the panels are left aside.
TEST(MatMul, PanelsOfEveryMatrixOfAConstantFirstInputTransposed) {
  const struct {
    Shape a, b;
  } cases[] = {
      {{5, 7}, {7, 1}},
      {{3, 6, 9}, {9, 2}},
      {{2, 1, 4, 3}, {3, 3, 5}},
      {{130, 4}, {2, 4, 3}},
      {{6, 5}, {5, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " x " + shape_text(c.b));
    const Tensor a = floats(c.a, wavy(element_count(c.a), 0.1f));
    const Tensor b = floats(c.b, wavy(element_count(c.b), 0.7f));
    // Swaps A's last two axes so each matrix becomes k x m, and the panels below are made of
    // these.
    const Result<Tensor> transposed = swap_last_axes(FloatView{&a.shape, a.f32});
    ASSERT_TRUE(transposed.ok());
    std::vector<std::shared_ptr<const RowPanels>> kept;
    op::MatMul params;
    params.a_transposed_panels =
        panels_of_stack(transposed->f32, c.a.back(), c.a[c.a.size() - 2], kept);
    expect_the_product_without_panels(a, b, params);
  }
}

TEST(MatMul, SharedBatchMatrixByHand) {
  // [2, 1, 2] x [2, 2]: each batch row times the same B.
  const Tensor a = floats({2, 1, 2}, {1, 2, 3, 4});
  const Tensor b = floats({2, 2}, {5, 6, 7, 8});
  expect_tensor(matmul(a, b), {2, 1, 2}, {19, 22, 43, 50});
}

// An empty output over a batch of 2^24 positions is returned at once, without a
// walk over the positions or anything sized by them.
TEST(MatMul, EmptyOutputOverAHugeBatch) {
  // The batch holds 2^12 * 2^12 = 2^24 positions, while M = 0 and N = 0.
  const Tensor a = floats({1u << 12, 1u << 12, 0, 4}, {});
  const Tensor b = floats({4, 0}, {});
  expect_tensor(matmul(a, b), {1u << 12, 1u << 12, 0, 0}, {});
}

TEST(MatMul, Failures) {
  const Tensor m34 = floats({3, 4}, counting(12));
  const Tensor m56 = floats({5, 6}, counting(30));
  const Tensor v4 = floats({4}, counting(4));
  const Tensor b234 = floats({2, 3, 4}, counting(24));
  const Tensor b345 = floats({3, 4, 5}, counting(60));
  const Tensor ints = Tensor::int64s({4, 5}, std::vector<int64_t>(20, 1));
  // The output [1, 2^20, 2^20] holds 2^40 values, though both inputs are empty.
  const Tensor empty_a = floats({1, 1u << 20, 0}, {});
  const Tensor empty_b = floats({0, 1u << 20}, {});
  struct Case {
    const char* name;
    std::vector<const Tensor*> inputs;
    std::string message;
  };
  const Case cases[] = {
      {"no inputs", {}, "input 0 is missing"},
      {"B absent", {&m34, nullptr}, "input 1 is missing"},
      {"int64 A", {&ints, &m34}, "int64 values where floats were expected"},
      {"int64 B", {&m34, &ints}, "int64 values where floats were expected"},
      {"vector A", {&v4, &m34}, "MatMul of a vector"},
      {"vector B", {&m34, &v4}, "MatMul of a vector"},
      {"inner sizes differ", {&m34, &m56}, "MatMul of [3, 4] and [5, 6]"},
      {"batches do not broadcast", {&b234, &b345}, "[2] and [3] do not broadcast"},
      {"output too large", {&empty_a, &empty_b}, "[1, 1048576, 1048576] holds too many values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(matmul_kernel(op::MatMul{}, c.inputs), c.message);
  }
}

// [2^12, 2^3] by [2^3, 2^12]: the output holds exactly the element bound, but it
// needs 2^27 multiply-adds, past the bound of one operation, and is refused before
// anything is allocated or computed. A larger output keeps its own refusal.
TEST(ProductWork, RefusesProductsThatNeedTooMuchWork) {
  constexpr uint64_t kRows = uint64_t{1} << 12;
  constexpr uint64_t kInner = uint64_t{1} << 3;
  const Tensor tall = floats({kRows, kInner}, std::vector<float>(kRows * kInner, 1.0f));
  const Tensor wide = floats({kInner, kRows}, std::vector<float>(kInner * kRows, 1.0f));
  const Tensor batched = floats({4, kRows / 4, kInner}, std::vector<float>(kRows * kInner, 1.0f));
  const Tensor taller = floats({2 * kRows, kInner}, std::vector<float>(2 * kRows * kInner, 1.0f));
  expect_failure(gemm(op::Gemm{}, {&tall, &wide}), "Gemm needs too much work");
  // Transposing wide gives the same 2^12 x 2^3 by 2^3 x 2^12 product and the same work.
  expect_failure(gemm(op::Gemm{1.0f, 1.0f, true, false}, {&wide, &wide}),
                 "Gemm needs too much work");
  expect_failure(matmul(tall, wide), "MatMul needs too much work");
  // Four batch positions of a quarter of the rows each: the same work.
  expect_failure(matmul(batched, wide), "MatMul needs too much work");
  // 2^13 x 2^12 = 2^25 values, twice the element bound; this refusal is the one reported, not the
  // work message.
  expect_failure(gemm(op::Gemm{}, {&taller, &wide}), "[8192, 4096] holds too many values");
  expect_failure(matmul(taller, wide), "[8192, 4096] holds too many values");
}

}  // namespace
}  // namespace wd
