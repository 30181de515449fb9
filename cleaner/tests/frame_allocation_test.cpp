// Frames after the first allocate nothing: every heap allocation of this test program is
// counted, and the frames of the bundled models and of a graph that drops a result must
// not add to the count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "counted_allocations.h"
#include "executor.h"
#include "lib_test_files.h"
#include "model_config.h"

namespace wd {
namespace {

constexpr uint64_t kSpectrum = 322;

std::vector<float> spectrum_of_frame(int frame) {
  std::vector<float> values(kSpectrum);
  for (uint64_t i = 0; i < kSpectrum; ++i) {
    values[i] = 50.0f * std::sin(0.3f * static_cast<float>(i) + static_cast<float>(frame));
  }
  return values;
}

// Heap allocations of the frames after the first of `frames`.
uint64_t allocations_after_the_first_frame(const Graph& graph, std::vector<float> state,
                                           int frames) {
  const uint64_t state_length = state.size();
  FrameRunner runner(graph);
  std::vector<std::vector<float>> spectra;
  for (int frame = 0; frame < frames; ++frame) spectra.push_back(spectrum_of_frame(frame));
  uint64_t counted = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const uint64_t before = counted::allocations.load();
    const auto result = runner.step(state_length, spectra[frame], state);
    if (frame > 0) counted += counted::allocations.load() - before;
    EXPECT_TRUE(result) << frame << ": " << result.error().message;
    if (!result) break;
  }
  return counted;
}

TEST(FrameAllocations, NoneAfterTheFirstFrameOfABundledModel) {
  for (const char* name : {"default", "classical"}) {
    SCOPED_TRACE(name);
    const auto model =
        load_model(testing::source_dir() + "/models/" + name + "/denoise.onnx");
    ASSERT_TRUE(model.ok()) << model.error().message;
    EXPECT_EQ(allocations_after_the_first_frame(model->graph, model->start_state, 4), 0u);
  }
}

// Split makes two parts and the graph names only the first; the second's buffer is kept
// for the next frame all the same.
TEST(FrameAllocations, NoneForAResultTheGraphDoesNotName) {
  constexpr Slot kSpec = 0, kStateIn = 1, kSpecOut = 2, kStateOut = 3, kHalf = 4;
  Graph graph;
  graph.slot_count = 5;
  graph.values.resize(graph.slot_count);
  graph.inputs = {kSpec, kStateIn};
  graph.outputs = {kSpecOut, kStateOut};
  graph.ops = {Op{op::Unary{UnaryFunction::Relu}, {kSpec}, {kSpecOut}},
               Op{op::Split{0, 2}, {kStateIn}, {kHalf}},
               Op{op::Concat{0}, {kHalf, kHalf}, {kStateOut}}};
  EXPECT_EQ(allocations_after_the_first_frame(graph, std::vector<float>(64, 1.0f), 4), 0u);
}

}  // namespace
}  // namespace wd
