// The bundled default model against the network it was exported from: the fixture holds
// the spectra of a noisy recording's first frames, the cleaned spectrum the network's own
// step form gives for each, and the state after the last frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "executor.h"
#include "lib_test_files.h"
#include "model_config.h"

namespace wd {
namespace {

using testing::read_bytes;
using testing::source_dir;

constexpr size_t kSpecValues = 2 * kBins;

std::string default_model() { return source_dir() + "/models/default/denoise.onnx"; }

std::vector<float> read_floats(const std::string& path) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    for (size_t b = 0; b < 4; ++b) bits |= uint32_t{bytes[4 * i + b]} << (8 * b);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

// How far apart two runs of values are: the reference's energy over the difference's, in dB.
class Agreement {
 public:
  void add(std::span<const float> reference, std::span<const float> other) {
    ASSERT_EQ(reference.size(), other.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      signal_ += double{reference[i]} * reference[i];
      const double difference = double{reference[i]} - other[i];
      difference_ += difference * difference;
    }
  }
  double decibels() const { return 10 * std::log10(signal_ / std::max(difference_, 1e-300)); }
  double signal() const { return signal_; }

 private:
  double signal_ = 0;
  double difference_ = 0;
};

TEST(DefaultModel, LoadsThroughEveryCheck) {
  const auto model = load_model(default_model());
  ASSERT_TRUE(model.ok()) << model.error().message;
  EXPECT_GT(model->start_state.size(), 0u);
}

TEST(DefaultModel, EngineAgreesWithTheNetworkFrameByFrame) {
  auto model = load_model(default_model());
  ASSERT_TRUE(model.ok()) << model.error().message;
  const size_t state_size = model->start_state.size();
  const std::vector<float> fixture = read_floats(source_dir() + "/models/fixtures/default/step.bin");
  ASSERT_GT(fixture.size(), state_size);
  ASSERT_EQ((fixture.size() - state_size) % (2 * kSpecValues), 0u)
      << "the fixture was written for a model of another state size";
  const size_t frames = (fixture.size() - state_size) / (2 * kSpecValues);
  ASSERT_GT(frames, 0u);

  std::vector<float> state = model->start_state;
  FrameRunner runner(model->graph);
  Agreement cleaned;
  const std::span<const float> rows(fixture);
  for (size_t t = 0; t < frames; ++t) {
    const auto row = rows.subspan(t * 2 * kSpecValues, 2 * kSpecValues);
    const auto result = runner.step(state_size, row.first(kSpecValues), state);
    ASSERT_TRUE(result.ok()) << "frame " << t << ": " << result.error().message;
    cleaned.add(row.last(kSpecValues), *result);
  }
  Agreement final_state;
  final_state.add(rows.last(state_size), state);

  // The recording is noisy speech from its first frame, so silence cannot pass for agreement.
  ASSERT_GT(cleaned.signal(), 0);
  EXPECT_GE(cleaned.decibels(), 80.0);
  EXPECT_GE(final_state.decibels(), 80.0);
}

}  // namespace
}  // namespace wd
