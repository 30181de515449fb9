/*
 * Checks gru_kernel against a double-precision reference and against exact cases worked out by
 * hand. Fixture files are parsed into named float tensors, passed through the six-slot input list
 * that run builds, and compared within a relative tolerance. Each fixture is then rerun as given,
 * and rerun again with weights pre-transposed and arranged into RowPanels; both reruns must match
 * bit for bit. Parameterized suites repeat the work with force_portable_product on and off, and
 * reset it in TearDown. The exact cases cover saturated gates, direction order, zero-sized axes, a
 * step-by-step reference of the gate arithmetic, the order of validation messages, and the size
 * and work limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "product.h"

namespace wd {
namespace {

// Inputs beyond the list are absent; index 4, the sequence lengths, stays absent.
Result<Outputs> run(const op::Gru& params, const Tensor& x, const Tensor& w, const Tensor& r,
                    const Tensor* bias = nullptr, const Tensor* start = nullptr) {
  // The six-slot order is X, W, R, bias, sequence lengths, start state. Null entries mark absent
  // inputs, so a call without bias or start leaves slots 3 and 5 null as well as slot 4.
  const Tensor* list[] = {&x, &w, &r, bias, nullptr, start};
  return gru_kernel(params, list);
}

op::Gru params(GruDirection direction, int64_t hidden, bool transposed = false) {
  // With transposed false the kernel reads W as [directions, 3H, I] and R as [directions, 3H, H].
  // With true it reads [directions, I, 3H] and [directions, H, 3H], as the exact cases below show.
  return op::Gru{direction, hidden, transposed};
}

// The weights as loading prepares constant ones: transposed, and each direction's
// matrix set out in panels (none on processors without the fused product).
struct Prepared {
  op::Gru params;
  Tensor w, r;
  // Owns the panels; params holds only raw pointers into them, so a Prepared must outlive every
  // run that uses its params. Each pointee lives on the heap, so growing this vector does not move
  // it.
  std::vector<std::shared_ptr<const RowPanels>> panels;

  // Cuts a [directions, k, n] tensor into one k-by-n slice per direction and arranges each slice.
  // For a transposed W of shape [2, 3, 33], the slices start at floats 0 and 99. per_direction has
  // two slots, so at most two directions fit.
  void set_out(const Tensor& weight, std::array<const RowPanels*, 2>& per_direction) {
    const uint64_t k = weight.shape[1];
    const uint64_t n = weight.shape[2];
    for (uint64_t d = 0; d < weight.shape[0]; ++d) {
      panels.push_back(RowPanels::arrange(std::span(weight.f32).subspan(d * k * n, k * n), k, n));
      per_direction[d] = panels.back().get();
    }
  }
};

Prepared prepared(const op::Gru& given, const Tensor& w, const Tensor& r) {
  const auto transposed = [&](const Tensor& t) {
    // Weights already transposed are kept. Otherwise the last two axes are swapped, turning
    // [directions, 3H, I] into [directions, I, 3H]; value() assumes the swap succeeds.
    return given.weights_transposed ? t : swap_last_axes(FloatView{&t.shape, t.f32}).value();
  };
  Prepared out{given, transposed(w), transposed(r), {}};
  // Both tensors are now in the transposed layout whatever the fixture said, so the flag must say
  // so or the kernel would read them along the wrong axes.
  out.params.weights_transposed = true;
  // Panels are cut from out.w and out.r, the copies held in out, not from the caller's tensors.
  out.set_out(out.w, out.params.w_panels);
  out.set_out(out.r, out.params.r_panels);
  return out;
}

// ---------------------------------------------------------------------------
// Cases from the double-precision numpy reference in models/fixtures/gru_reference.py

struct FixtureTensor {
  Shape shape;
  std::vector<float> floats;   // as 32-bit floats, for inputs
  std::vector<double> values;  // as written, for expected outputs
};

struct Fixture {
  std::string name;
  op::Gru params;
  std::map<std::string, FixtureTensor> tensors;

  // map::at throws std::out_of_range when the fixture has no tensor of that name, so optional
  // inputs are checked with count before this is called.
  Tensor input(const std::string& key) const {
    const FixtureTensor& t = tensors.at(key);
    return Tensor::floats(t.shape, t.floats);
  }
};

// Reads a line-oriented text format in which each line starts with a key and unknown keys are
// skipped. A header of the form tensor NAME RANK dims... is followed by one line holding all of
// that tensor's values.
Fixture read_fixture(const std::filesystem::path& path) {
  Fixture fixture;
  fixture.name = path.stem().string();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "direction") {
      std::string direction;
      words >> direction;
      // Any word other than forward or reverse, including a missing one, gives Bidirectional.
      fixture.params.direction = direction == "forward"   ? GruDirection::Forward
                                 : direction == "reverse" ? GruDirection::Reverse
                                                          : GruDirection::Bidirectional;
    } else if (key == "hidden_size") {
      words >> fixture.params.hidden_size;
    } else if (key == "weights_transposed") {
      int flag = 0;
      words >> flag;
      // Any nonzero integer counts as transposed.
      fixture.params.weights_transposed = flag != 0;
    } else if (key == "tensor") {
      std::string name;
      std::size_t rank = 0;
      words >> name >> rank;
      FixtureTensor tensor;
      tensor.shape.resize(rank);
      for (uint64_t& size : tensor.shape) words >> size;
      std::string values;
      // The values line is consumed here, so the outer loop resumes at the line after it.
      std::getline(in, values);
      std::istringstream numbers(values);
      std::string number;
      while (numbers >> number) {
        // Straight from the decimal text: through a double first could round twice.
        tensor.floats.push_back(std::strtof(number.c_str(), nullptr));
        tensor.values.push_back(std::strtod(number.c_str(), nullptr));
      }
      // A repeated tensor name replaces the earlier one.
      fixture.tensors[name] = std::move(tensor);
    }
  }
  return fixture;
}

std::vector<Fixture> read_fixtures() {
  // Fixtures are found under WD_SOURCE_DIR when it is set, and otherwise relative to the working
  // directory.
  const char* root = std::getenv("WD_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root != nullptr ? root : ".") / "models" / "fixtures" / "gru";
  std::vector<std::filesystem::path> paths;
  // A missing directory yields no fixtures rather than an error; the test's count check reports it
  // instead.
  if (std::filesystem::is_directory(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".txt") paths.push_back(entry.path());
    }
  }
  // The order of directory_iterator is unspecified, so sorting keeps the fixture order, and with
  // it the failure traces, the same from run to run.
  std::sort(paths.begin(), paths.end());
  std::vector<Fixture> fixtures;
  for (const auto& path : paths) fixtures.push_back(read_fixture(path));
  return fixtures;
}

// ASSERT failures here return only from this helper, so the calling test goes on to its next
// check.
void expect_close(const Tensor& actual, const FixtureTensor& expected, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(actual.shape, expected.shape);
  ASSERT_EQ(actual.f32.size(), expected.values.size());
  for (std::size_t i = 0; i < actual.f32.size(); ++i) {
    const double reference = expected.values[i];
    // The tolerance is relative above magnitude 1 and absolute below it: a reference of 0.3 allows
    // 1e-5, and one of -250 allows 2.5e-3.
    EXPECT_NEAR(actual.f32[i], reference, 1e-5 * std::max(1.0, std::fabs(reference)))
        << "element " << i;
  }
}

// Compares bit patterns, so 0.0f and -0.0f differ and identical NaNs match. Vectors of different
// lengths are unequal because both ends are passed.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float u, float v) {
    return std::bit_cast<uint32_t>(u) == std::bit_cast<uint32_t>(v);
  });
}

class GruFixtures : public ::testing::TestWithParam<bool> {
 protected:
  // true forces the multiply-then-add product for this test; false keeps the processor's default
  // path.
  void SetUp() override { testing::force_portable_product(GetParam()); }
  // Resets to the default so the forced path does not carry into the tests that follow.
  void TearDown() override { testing::force_portable_product(false); }
};

TEST_P(GruFixtures, MatchTheReference) {
  const std::vector<Fixture> fixtures = read_fixtures();
  // Fewer than twelve files is treated as a missing or partial fixture set; without this check the
  // loop would pass trivially on no fixtures.
  ASSERT_GE(fixtures.size(), 12u) << "fixtures missing; run models/fixtures/gru_reference.py";
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const Tensor x = f.input("X");
    const Tensor w = f.input("W");
    const Tensor r = f.input("R");
    const bool has_bias = f.tensors.count("B") != 0;
    const bool has_start = f.tensors.count("H0") != 0;
    // The empty Tensor is only a placeholder; when the input is absent, a null pointer is passed
    // instead.
    const Tensor bias = has_bias ? f.input("B") : Tensor{};
    const Tensor start = has_start ? f.input("H0") : Tensor{};
    Result<Outputs> result =
        run(f.params, x, w, r, has_bias ? &bias : nullptr, has_start ? &start : nullptr);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The outputs are Y, then Y_h.
    ASSERT_EQ(result->size(), 2u);
    const Tensor& y = (*result)[0];
    const Tensor& y_h = (*result)[1];
    expect_close(y, f.tensors.at("Y"), "Y");
    expect_close(y_h, f.tensors.at("Y_h"), "Y_h");
    // EXPECT_NEAR already fails on NaN, but this stops the test at the first NaN in Y.
    for (const float v : y.f32) ASSERT_FALSE(std::isnan(v));

    // Y_h is the vector each direction stored last: at the last step going
    // forward, at step 0 going backward.
    const uint64_t steps = y.shape[0];
    const uint64_t directions = y.shape[1];
    // Y is [steps, directions, batch, hidden], so one direction's vectors at one step form a block
    // of batch * hidden floats.
    const uint64_t block = y.shape[2] * y.shape[3];
    // steps > 0 guards steps - 1, which would wrap around as an unsigned value when there are no
    // steps.
    for (uint64_t d = 0; d < directions && steps > 0; ++d) {
      // A Reverse layer has one direction, index 0, and it runs backward; in a bidirectional layer
      // only index 1 runs backward.
      const bool backward = f.params.direction == GruDirection::Reverse || d == 1;
      const uint64_t last = backward ? 0 : steps - 1;
      // Example with 3 steps, 2 directions and a block of 4: forward d = 0 reads Y floats 16 to
      // 20, and backward d = 1 reads floats 4 to 8. These are compared against Y_h floats 0 to 4
      // and 4 to 8.
      const std::vector<float> stored(y.f32.begin() + (last * directions + d) * block,
                                      y.f32.begin() + (last * directions + d + 1) * block);
      const std::vector<float> final_state(y_h.f32.begin() + d * block,
                                           y_h.f32.begin() + (d + 1) * block);
      // The check is bitwise, not within a tolerance: Y_h must be exactly the vector stored in Y.
      EXPECT_TRUE(same_bits(stored, final_state)) << "direction " << d;
    }

    Result<Outputs> again =
        run(f.params, x, w, r, has_bias ? &bias : nullptr, has_start ? &start : nullptr);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(same_bits((*again)[0].f32, y.f32)) << "a second run differs";

    // Runs the same fixture with transposed weights and panel pointers, the form loading gives
    // constant weights. Both outputs must match the plain run exactly.
    const Prepared p = prepared(f.params, w, r);
    Result<Outputs> from_panels =
        run(p.params, x, p.w, p.r, has_bias ? &bias : nullptr, has_start ? &start : nullptr);
    ASSERT_TRUE(from_panels.ok()) << from_panels.error().message;
    EXPECT_TRUE(same_bits((*from_panels)[0].f32, y.f32)) << "prepared weights differ";
    EXPECT_TRUE(same_bits((*from_panels)[1].f32, y_h.f32)) << "prepared weights differ";
  }
}

INSTANTIATE_TEST_SUITE_P(ProductPaths, GruFixtures, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two instances in test output after their product path.
                           return info.param ? "MultiplyThenAdd" : "ProcessorDefault";
                         });

// ---------------------------------------------------------------------------
// Exact cases

TEST(Gru, ZeroInputWithoutBiasOrStartStaysZero) {
  // With zero input, no bias and a zero start, every projection is 0. The update gate is
  // sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, so h = 0.5 * 0 + 0.5 * 0 stays exactly 0
  // whatever W and R hold.
  const Tensor x = Tensor::floats({3, 2, 2}, std::vector<float>(12, 0.0f));
  const Tensor w = Tensor::floats({1, 6, 2}, {1, -2, 3, 4, -5, 6, 0.5f, 1, 2, -3, 7, 8});
  const Tensor r = Tensor::floats({1, 6, 2}, {9, 1, -1, 2, 4, -6, 3, 3, 1, 1, -2, 5});
  Result<Outputs> result = run(params(GruDirection::Forward, 2), x, w, r);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Y is [steps, directions, batch, hidden] = [3, 1, 2, 2]; Y_h drops the step axis.
  EXPECT_EQ((*result)[0].shape, (Shape{3, 1, 2, 2}));
  EXPECT_EQ((*result)[0].f32, std::vector<float>(12, 0.0f));
  EXPECT_EQ((*result)[1].shape, (Shape{1, 2, 2}));
  EXPECT_EQ((*result)[1].f32, std::vector<float>(4, 0.0f));
}

// One unit, one input of 1: the gate inputs are the weights themselves. R is
// given in the untransposed [1, 3H, H] layout: z, r, h rows of one value each.
struct SaturationCase {
  const char* name;
  std::vector<float> w;  // z, r, h
  std::vector<float> expected;
};

TEST(Gru, OverflowingExponentialsSaturateTheGatesWithoutNaN) {
  const Tensor x = Tensor::floats({3, 1, 1}, {1, 1, 1});
  // The recurrent weights are 0.25, 0.5 and 3 for z, r and h; the h row's 3 gives the tanh(h * 3)
  // terms below.
  const Tensor r = Tensor::floats({1, 3, 1}, {0.25f, 0.5f, 3});
  const Tensor start = Tensor::floats({1, 1, 1}, {0.5f});
  const std::vector<SaturationCase> cases = {
      // expf(-1000) is 0: the update gate is exactly 1 and h is kept.
      {"update gate 1", {1000, 0, 0}, {0.5f, 0.5f, 0.5f}},
      // expf(1000) is infinity: the update gate is exactly 0 and h takes the
      // candidate; a reset gate of exactly 0 removes the recurrent term, so the
      // candidate is tanh(1000) = 1, then tanh(-1000) = -1.
      {"update and reset gates 0, candidate 1", {-1000, -1000, 1000}, {1, 1, 1}},
      {"update and reset gates 0, candidate -1", {-1000, -1000, -1000}, {-1, -1, -1}},
      // Reset gate 1 leaves the candidate tanh(h * 3); with h = 0.5 that is tanh(1.5).
      {"update gate 0, reset gate 1", {-1000, 1000, 0},
       {std::tanh(1.5f), std::tanh(std::tanh(1.5f) * 3), std::tanh(std::tanh(std::tanh(1.5f) * 3) * 3)}},
  };
  for (const SaturationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor w = Tensor::floats({1, 3, 1}, c.w);
    Result<Outputs> result =
        run(params(GruDirection::Forward, 1), x, w, r, nullptr, &start);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ((*result)[0].f32, c.expected);
    // For a forward layer, Y_h is Y's last step.
    EXPECT_EQ((*result)[1].f32, std::vector<float>{c.expected.back()});
  }
}

TEST(Gru, ReverseAndBidirectionalRunStepsInTheirOrder) {
  // With the update gate 0 and the reset gate 0, h is tanh of the input's
  // candidate weight times the input: each step forgets the previous one, so every
  // direction's Y(t) depends on X(t) alone and Y_h shows where it ended.
  const Tensor x = Tensor::floats({3, 1, 1}, {0.5f, 1, 2});
  const Tensor w1 = Tensor::floats({1, 3, 1}, {-1e4f, -1e4f, 1});
  const Tensor r1 = Tensor::floats({1, 3, 1}, {0, 0, 0});
  const std::vector<float> per_step = {std::tanh(0.5f), std::tanh(1.0f), std::tanh(2.0f)};

  Result<Outputs> reverse = run(params(GruDirection::Reverse, 1), x, w1, r1);
  ASSERT_TRUE(reverse.ok());
  // Y is in time order even though the reverse pass visits step 2 first, and Y_h holds step 0,
  // where that pass ends.
  EXPECT_EQ((*reverse)[0].f32, per_step);
  EXPECT_EQ((*reverse)[1].f32, std::vector<float>{per_step[0]});

  // The second direction's candidate weight of -1 gives -tanh(x), since tanh is odd, so the two
  // directions can be told apart in the output.
  const Tensor w2 = Tensor::floats({2, 3, 1}, {-1e4f, -1e4f, 1, -1e4f, -1e4f, -1});
  const Tensor r2 = Tensor::floats({2, 3, 1}, {0, 0, 0, 0, 0, 0});
  Result<Outputs> both = run(params(GruDirection::Bidirectional, 1), x, w2, r2);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[0].shape, (Shape{3, 2, 1, 1}));
  // Y interleaves directions within each step: forward then backward at step 0, then the same at
  // steps 1 and 2.
  EXPECT_EQ((*both)[0].f32, (std::vector<float>{per_step[0], -per_step[0], per_step[1],
                                                -per_step[1], per_step[2], -per_step[2]}));
  // Forward ends at step 2 and backward at step 0.
  EXPECT_EQ((*both)[1].f32, (std::vector<float>{per_step[2], -per_step[0]}));
}

TEST(Gru, NoStepsGiveAnEmptyYAndTheStartState) {
  const Tensor x = Tensor::floats({0, 2, 1}, {});
  const Tensor w = Tensor::floats({2, 3, 1}, {1, 2, 3, 4, 5, 6});
  const Tensor r = Tensor::floats({2, 3, 1}, {1, 2, 3, 4, 5, 6});
  const Tensor start = Tensor::floats({2, 2, 1}, {0.25f, -0.5f, 0.75f, -1});
  Result<Outputs> with_start =
      run(params(GruDirection::Bidirectional, 1), x, w, r, nullptr, &start);
  ASSERT_TRUE(with_start.ok()) << with_start.error().message;
  // Y keeps its other axes: 2 directions, batch 2 and hidden 1, with no values.
  EXPECT_EQ((*with_start)[0].shape, (Shape{0, 2, 2, 1}));
  EXPECT_TRUE((*with_start)[0].f32.empty());
  EXPECT_EQ((*with_start)[1].f32, start.f32);
  Result<Outputs> without = run(params(GruDirection::Bidirectional, 1), x, w, r);
  ASSERT_TRUE(without.ok());
  // Without a start state the final state is zeros: 2 directions * 2 batch * 1 unit = 4 values.
  EXPECT_EQ((*without)[1].f32, std::vector<float>(4, 0.0f));
}

TEST(Gru, EmptyBatchOrInputAreComputed) {
  const Tensor w = Tensor::floats({1, 6, 1}, std::vector<float>(6, 1.0f));
  const Tensor r = Tensor::floats({1, 6, 2}, std::vector<float>(12, 0.0f));
  // W [1, 6, 1] and R [1, 6, 2] fit H = 2 and I = 1; only the batch is 0.
  Result<Outputs> no_batch =
      run(params(GruDirection::Forward, 2), Tensor::floats({4, 0, 1}, {}), w, r);
  ASSERT_TRUE(no_batch.ok()) << no_batch.error().message;
  EXPECT_EQ((*no_batch)[0].shape, (Shape{4, 1, 0, 2}));
  EXPECT_EQ((*no_batch)[1].shape, (Shape{1, 0, 2}));

  // No input features: only the bias drives the gates.
  const Tensor w0 = Tensor::floats({1, 3, 0}, {});
  const Tensor r1 = Tensor::floats({1, 3, 1}, {0, 0, 0});
  // The bias is [directions, 6H]: input-side z, r and h, then recurrent z, r and h. The -1e4
  // values drive update and reset to 0, so each step's h is tanh(0.5) with nothing kept from the
  // step before.
  const Tensor bias = Tensor::floats({1, 6}, {-1e4f, -1e4f, 0.5f, 0, 0, 0});
  Result<Outputs> no_features =
      run(params(GruDirection::Forward, 1), Tensor::floats({2, 1, 0}, {}), w0, r1, &bias);
  ASSERT_TRUE(no_features.ok()) << no_features.error().message;
  EXPECT_EQ((*no_features)[0].f32, (std::vector<float>{std::tanh(0.5f), std::tanh(0.5f)}));
}

// The gate arithmetic bit for bit: every weight is a power of two or 0, so every
// product in the projections is exact and both product paths round the sums alike;
// the reference below then follows the documented steps one rounding at a time,
// with the C library's single-precision exponential and hyperbolic tangent.
class GruGateArithmetic : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::force_portable_product(GetParam()); }
  void TearDown() override { testing::force_portable_product(false); }
};

TEST_P(GruGateArithmetic, FollowsTheDocumentedStepsExactly) {
  // Eleven units: vectors of units and single units after them in every pass.
  constexpr uint64_t kSteps = 3, kBatch = 2, kInput = 3, kHidden = 11, kDirections = 2;
  constexpr uint64_t kGates = 3 * kHidden;
  const auto values = [](uint64_t count, auto value_of) {
    std::vector<float> out(count);
    for (uint64_t k = 0; k < count; ++k) out[k] = value_of(k);
    return out;
  };
  const auto power_of_two = [](uint64_t k) {
    constexpr float kWeights[] = {0.5f, -0.25f, 0.125f, -1, 0.0625f, 0, 0.25f, -0.5f, 1, -0.125f};
    // 7 and 10 share no factor, so k = 0..9 visits all ten weights once; k = 1 picks index 7,
    // which is -0.5f.
    return kWeights[(k * 7) % 10];
  };
  const std::vector<float> xs = values(kSteps * kBatch * kInput, [](uint64_t k) {
    // The inputs are not powers of two, but because the weights are, each product only shifts an
    // exponent or gives 0, and stays exact.
    return static_cast<float>((k * 37) % 41) * 0.11f - 2.2f;
  });
  // Untransposed: [directions, 3H, I] and [directions, 3H, H], rows z, r, h.
  const std::vector<float> ws = values(kDirections * kGates * kInput, power_of_two);
  const std::vector<float> rs =
      values(kDirections * kGates * kHidden, [&](uint64_t k) { return power_of_two(k + 3); });
  // Per direction, kGates input-side biases come first and kGates recurrent ones follow, matching
  // the [directions, 6H] bias tensor.
  const std::vector<float> bs = values(kDirections * 2 * kGates, [](uint64_t k) {
    return static_cast<float>((k * 13) % 17) * 0.07f - 0.5f;
  });
  const std::vector<float> h0s = values(kDirections * kBatch * kHidden, [](uint64_t k) {
    return static_cast<float>((k * 5) % 11) * 0.15f - 0.7f;
  });

  std::vector<float> y(kSteps * kDirections * kBatch * kHidden);
  std::vector<float> y_h(kDirections * kBatch * kHidden);
  for (uint64_t d = 0; d < kDirections; ++d) {
    for (uint64_t b = 0; b < kBatch; ++b) {
      float h[kHidden];
      for (uint64_t j = 0; j < kHidden; ++j) h[j] = h0s[(d * kBatch + b) * kHidden + j];
      for (uint64_t s = 0; s < kSteps; ++s) {
        // The second direction walks time backward but stores each state at its own step t.
        const uint64_t t = d == 1 ? kSteps - 1 - s : s;
        float xp[kGates], hp[kGates];
        // Every projection uses the previous h; h is overwritten only in the next loop, after all
        // gates have been computed.
        for (uint64_t g = 0; g < kGates; ++g) {
          // Prior value (the bias), then the terms in ascending inner index.
          float in = bs[d * 2 * kGates + g];
          for (uint64_t i = 0; i < kInput; ++i) {
            in = xs[(t * kBatch + b) * kInput + i] * ws[(d * kGates + g) * kInput + i] + in;
          }
          xp[g] = in;
          float rec = bs[d * 2 * kGates + kGates + g];
          for (uint64_t i = 0; i < kHidden; ++i) {
            rec = h[i] * rs[(d * kGates + g) * kHidden + i] + rec;
          }
          hp[g] = rec;
        }
        for (uint64_t j = 0; j < kHidden; ++j) {
          const float ez = std::exp(-(xp[j] + hp[j]));
          // The gate rows are z at [0, H), r at [H, 2H) and the candidate at [2H, 3H). Sigmoid is
          // taken as 1 / (exp(-v) + 1), rounded in that order.
          const float er = std::exp(-(xp[kHidden + j] + hp[kHidden + j]));
          const float reset = 1.0f / (er + 1.0f);
          // The reset gate scales the recurrent candidate projection, bias included, before the
          // input projection is added.
          const float candidate = std::tanh(reset * hp[2 * kHidden + j] + xp[2 * kHidden + j]);
          const float update = 1.0f / (ez + 1.0f);
          h[j] = update * h[j] + (1.0f - update) * candidate;
        }
        for (uint64_t j = 0; j < kHidden; ++j) {
          // The Y index follows [steps, directions, batch, hidden].
          y[((t * kDirections + d) * kBatch + b) * kHidden + j] = h[j];
        }
      }
      // Y_h gets the state after the pass's last step, which is t = 0 for the backward direction.
      for (uint64_t j = 0; j < kHidden; ++j) y_h[(d * kBatch + b) * kHidden + j] = h[j];
    }
  }

  const Tensor x = Tensor::floats({kSteps, kBatch, kInput}, xs);
  const Tensor w = Tensor::floats({kDirections, kGates, kInput}, ws);
  const Tensor r = Tensor::floats({kDirections, kGates, kHidden}, rs);
  const Tensor bias = Tensor::floats({kDirections, 2 * kGates}, bs);
  const Tensor start = Tensor::floats({kDirections, kBatch, kHidden}, h0s);
  Result<Outputs> result =
      run(params(GruDirection::Bidirectional, kHidden), x, w, r, &bias, &start);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Compared bit for bit against the reference, on both product paths.
  EXPECT_TRUE(same_bits((*result)[0].f32, y));
  EXPECT_TRUE(same_bits((*result)[1].f32, y_h));
}

INSTANTIATE_TEST_SUITE_P(ProductPaths, GruGateArithmetic, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "MultiplyThenAdd" : "ProcessorDefault";
                         });

// ---------------------------------------------------------------------------
// Validation

TEST(Gru, ReportsFailuresInTheirOrder) {
  // Bt = 2, I = 2, H = 1 in the untransposed layout.
  const Tensor x = Tensor::floats({2, 2, 2}, std::vector<float>(8, 0.5f));
  const Tensor w = Tensor::floats({1, 3, 2}, std::vector<float>(6, 0.1f));
  const Tensor r = Tensor::floats({1, 3, 1}, std::vector<float>(3, 0.1f));
  const Tensor w_bi = Tensor::floats({2, 3, 2}, std::vector<float>(12, 0.1f));
  const Tensor r_bi = Tensor::floats({2, 3, 1}, std::vector<float>(6, 0.1f));
  const Tensor integers = Tensor::int64s({1}, {1});
  const Tensor vector3 = Tensor::floats({3}, {1, 2, 3});
  const Tensor x2 = Tensor::floats({2, 2}, std::vector<float>(4, 0.5f));
  const Tensor x4 = Tensor::floats({1, 2, 2, 1}, std::vector<float>(4, 0.5f));
  // w_wide suits I = 3 and r_wide suits H = 2; neither matches X or the forward H = 1 params.
  const Tensor w_wide = Tensor::floats({1, 3, 3}, std::vector<float>(9, 0.1f));
  const Tensor r_wide = Tensor::floats({1, 3, 2}, std::vector<float>(6, 0.1f));
  const Tensor bias = Tensor::floats({1, 6}, std::vector<float>(6, 0.0f));
  const Tensor bias_flat = Tensor::floats({6}, std::vector<float>(6, 0.0f));
  // Holds only 3H values: the input-side half without the recurrent half.
  const Tensor bias_half = Tensor::floats({1, 3}, std::vector<float>(3, 0.0f));
  const Tensor start = Tensor::floats({1, 2, 1}, {0, 0});
  const Tensor start_flat = Tensor::floats({2, 1}, {0, 0});
  // Batch 1, against the two batch rows of X.
  const Tensor start_batch = Tensor::floats({1, 1, 1}, {0});
  struct Case {
    const char* name;
    // A list shorter than six leaves the later inputs absent, as null entries do.
    std::vector<const Tensor*> inputs;
    op::Gru params;
    std::string message;
  };
  const op::Gru forward = params(GruDirection::Forward, 1);
  // The messages show which check wins when several fail. X, W and R are checked first for
  // presence and element type, then for whether W and R can be transposed, then for shape
  // agreement. The bias comes next and the start state last.
  const std::vector<Case> cases = {
      {"no inputs", {}, forward, "input 0 is missing"},
      {"integer x", {&integers}, forward, "int64 values where floats were expected"},
      {"missing w", {&x}, forward, "input 1 is missing"},
      {"integer w", {&x, &integers}, forward, "int64 values where floats were expected"},
      {"missing r before w is transposed", {&x, &vector3, nullptr}, forward,
       "input 2 is missing"},
      {"integer r", {&x, &w, &integers}, forward, "int64 values where floats were expected"},
      {"w of one axis cannot be transposed", {&x, &vector3, &r}, forward,
       "a matrix with fewer than two dimensions"},
      {"r of one axis cannot be transposed", {&x, &w, &vector3}, forward,
       "a matrix with fewer than two dimensions"},
      {"x of two axes", {&x2, &w, &r}, forward, "GRU with mismatched weights"},
      {"x of four axes", {&x4, &w, &r}, forward, "GRU with mismatched weights"},
      {"w for another input size", {&x, &w_wide, &r}, forward, "GRU with mismatched weights"},
      {"r for another hidden size", {&x, &w, &r_wide}, forward, "GRU with mismatched weights"},
      {"one direction of weights for a bidirectional layer", {&x, &w, &r},
       params(GruDirection::Bidirectional, 1), "GRU with mismatched weights"},
      {"two directions of weights for a forward layer", {&x, &w_bi, &r_bi}, forward,
       "GRU with mismatched weights"},
      {"hidden size other than the weights'", {&x, &w, &r}, params(GruDirection::Forward, 2),
       "GRU with mismatched weights"},
      {"hidden size 0", {&x, &w, &r}, params(GruDirection::Forward, 0),
       "GRU with mismatched weights"},
      {"untransposed w declared transposed", {&x, &w, &r},
       params(GruDirection::Forward, 1, true), "GRU with mismatched weights"},
      {"mismatched weights before a bad bias", {&x, &w_wide, &r, &bias_flat}, forward,
       "GRU with mismatched weights"},
      {"integer bias", {&x, &w, &r, &integers}, forward,
       "int64 values where floats were expected"},
      {"bias without its direction axis", {&x, &w, &r, &bias_flat}, forward,
       "GRU with a bias of the wrong size"},
      {"bias of only the input side", {&x, &w, &r, &bias_half}, forward,
       "GRU with a bias of the wrong size"},
      {"bad bias before a bad start state", {&x, &w, &r, &bias_flat, nullptr, &start_flat},
       forward, "GRU with a bias of the wrong size"},
      {"integer start state", {&x, &w, &r, &bias, nullptr, &integers}, forward,
       "int64 values where floats were expected"},
      {"start state without its direction axis", {&x, &w, &r, &bias, nullptr, &start_flat},
       forward, "GRU with a start state of the wrong size"},
      {"start state for another batch", {&x, &w, &r, nullptr, nullptr, &start_batch}, forward,
       "GRU with a start state of the wrong size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the kernel directly so the list can be shorter than six or carry null gaps.
    Result<Outputs> result = gru_kernel(c.params, c.inputs);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }

  // The same inputs, well formed, pass; the sequence lengths at index 4 are ignored.
  const std::vector<const Tensor*> good = {&x, &w, &r, &bias, &integers, &start};
  EXPECT_TRUE(gru_kernel(forward, good).ok());
}

TEST(Gru, TransposedWeightsAreTakenAsTheyAre) {
  // I = 3H = 3: the untransposed [1, 3H, I] and the transposed [1, I, 3H] layouts
  // have the same shape, so the flag alone decides how the values are read. The
  // input picks the weights of input feature 0: column 0 of w untransposed, row 0
  // of w transposed.
  const Tensor x = Tensor::floats({1, 1, 3}, {1, 0, 0});
  const Tensor w = Tensor::floats({1, 3, 3}, {-1e4f, -1e4f, 2, 0, 0, 0, 0, 0, 0});
  const Tensor r = Tensor::floats({1, 3, 1}, {0, 0, 0});
  // Transposed R is [directions, H, 3H].
  const Tensor r_transposed = Tensor::floats({1, 1, 3}, {0, 0, 0});
  // Column 0: update gate 0, reset gate 0.5, candidate tanh(0).
  Result<Outputs> untransposed = run(params(GruDirection::Forward, 1), x, w, r);
  ASSERT_TRUE(untransposed.ok());
  EXPECT_EQ((*untransposed)[0].f32, std::vector<float>{0});
  // Row 0: update and reset gates 0, candidate tanh(2).
  Result<Outputs> transposed = run(params(GruDirection::Forward, 1, true), x, w, r_transposed);
  ASSERT_TRUE(transposed.ok());
  EXPECT_EQ((*transposed)[0].f32, std::vector<float>{std::tanh(2.0f)});
}

TEST(Gru, RefusesBuffersBeyondTheElementLimit) {
  // 10000 steps of 1000 units: Y holds 10^7 values, within the limit, but the
  // input projections of all steps would need 3 * 10^7.
  const Tensor x = Tensor::floats({10000, 1, 1}, std::vector<float>(10000, 0.0f));
  const Tensor w = Tensor::floats({1, 1, 3000}, std::vector<float>(3000, 0.0f));
  const Tensor r = Tensor::floats({1, 1000, 3000}, std::vector<float>(3000000, 0.0f));
  // Transposed W is [1, I = 1, 3H = 3000] and R is [1, H = 1000, 3H], so R itself holds 3 * 10^6
  // values.
  Result<Outputs> projections = run(params(GruDirection::Forward, 1000, true), x, w, r);
  ASSERT_FALSE(projections.ok());
  EXPECT_EQ(projections.error().message, "[10000, 3000] holds too many values");

  const Tensor long_x = Tensor::floats({30000, 1, 1}, std::vector<float>(30000, 0.0f));
  // With 30000 steps, Y holds 3 * 10^7 values. It is reported instead of the 9 * 10^7 projection
  // buffer, so output sizes are checked first. Together the two cases put the limit at or above
  // 10^7 and below 3 * 10^7.
  Result<Outputs> outputs = run(params(GruDirection::Forward, 1000, true), long_x, w, r);
  ASSERT_FALSE(outputs.ok());
  EXPECT_EQ(outputs.error().message, "[30000, 1, 1, 1000] holds too many values");
}

// 2^12 steps of 512 units: every buffer is within the element bound, but the steps
// need 2^12 * 1536 * 513 multiply-adds, more than 2^31. The size checks still come
// first.
TEST(Gru, RefusesOperationsThatNeedTooMuchWork) {
  constexpr uint64_t kSteps = uint64_t{1} << 12;
  constexpr uint64_t kHidden = 512;
  const Tensor x = Tensor::floats({kSteps, 1, 1}, std::vector<float>(kSteps, 0.0f));
  const Tensor w = Tensor::floats({1, 1, 3 * kHidden}, std::vector<float>(3 * kHidden, 0.0f));
  const Tensor r = Tensor::floats({1, kHidden, 3 * kHidden},
                                  std::vector<float>(3 * kHidden * kHidden, 0.0f));
  // Holds 6H values but has no direction axis, so the bias check fails.
  const Tensor flat_bias = Tensor::floats({6 * kHidden}, std::vector<float>(6 * kHidden, 0.0f));
  const op::Gru gru = params(GruDirection::Forward, kHidden, true);
  Result<Outputs> refused = run(gru, x, w, r);
  ASSERT_FALSE(refused.ok());
  // 4096 steps * 1536 gate rows * 513 terms (1 input + 512 hidden) is about 3.2 * 10^9.
  EXPECT_EQ(refused.error().message, "GRU needs too much work");
  Result<Outputs> bias = run(gru, x, w, r, &flat_bias);
  ASSERT_FALSE(bias.ok());
  // The bad bias is reported instead of the work limit.
  EXPECT_EQ(bias.error().message, "GRU with a bias of the wrong size");
}

}  // namespace
}  // namespace wd
