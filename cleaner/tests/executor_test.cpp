// The executor: dispatch of one operation to its kernel, and one frame through a
// built graph with the state carried by the caller. Graphs are written out as
// records here, so the executor is tested apart from the builder.
#include "executor.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wd {
namespace {

// Values in one frame's spectrum: 161 bins of two parts each, 2 * 161 = 322, bound as one frame of
// shape [1, 1, 161, 2] as the Transpose test below shows.
constexpr uint64_t kSpectrum = 322;

// Slots of the graphs below: the two inputs and the two outputs come first.
constexpr Slot kSpec = 0, kStateIn = 1, kSpecOut = 2, kStateOut = 3;

// Value i is i - 100, so index 0 holds -100, index 100 holds 0 and index 321 holds 221. The first
// 100 values are negative, so Relu gives a different result from Identity, and no two values are
// equal, so a value moved to the wrong place shows up.
std::vector<float> test_spectrum() {
  std::vector<float> values(kSpectrum);
  for (uint64_t i = 0; i < kSpectrum; ++i) values[i] = static_cast<float>(i) - 100.0f;
  return values;
}

// Copies the span a step returns into a vector so that EXPECT_EQ can compare it with an expected
// vector.
std::vector<float> values_of(std::span<const float> cleaned) {
  return {cleaned.begin(), cleaned.end()};
}

// Builds an operation with exactly one input slot and one output slot; the output may be
// std::nullopt, leaving that result unstored.
Op unary(UnaryFunction function, Slot in, OptionalSlot out) {
  return Op{op::Unary{function}, {in}, {out}};
}

// Every slot starts without a value; tests then place constants into graph.values by slot. The
// inputs are always the spectrum at slot 0 and the state at slot 1. The outputs default to
// spectrum then state, and some cases pass shorter or different lists to test how outputs are
// picked up.
Graph graph_of(uint64_t slot_count, std::vector<Op> ops, std::vector<Slot> outputs = {kSpecOut,
                                                                                   kStateOut}) {
  Graph graph;
  graph.values.resize(slot_count);
  graph.slot_count = slot_count;
  graph.ops = std::move(ops);
  graph.inputs = {kSpec, kStateIn};
  graph.outputs = std::move(outputs);
  return graph;
}

// One frame; on failure the message, after checking the kind and the emptied state.
std::string failure_of(const Graph& graph, uint64_t state_length,
                       std::vector<float> state = {1, 2, 3}) {
  // Runs a single frame on a fresh runner. "(succeeded)" makes a case that was meant to fail show
  // a readable mismatch instead of reading an error from a success. Every failure is expected to
  // be of kind Other and to leave the caller's state empty.
  const auto result = FrameRunner(graph).step(state_length, test_spectrum(), state);
  if (result) return "(succeeded)";
  EXPECT_EQ(result.error().kind, ErrorKind::Other);
  EXPECT_TRUE(state.empty());
  return result.error().message;
}

// The state is the caller's vector plus 1 on each frame, so after frame n it holds {1 + n, 2 + n,
// 3 + n}. This holds only if each step reads the state from the vector it is given and writes the
// new state back into it.
TEST(ModelStep, CarriesTheStateThroughTheCaller) {
  const Slot one = 4;
  Graph graph = graph_of(5, {unary(UnaryFunction::Relu, kSpec, kSpecOut),
                             Op{op::Arithmetic{BinaryFunction::Add}, {kStateIn, one}, {kStateOut}}});
  // A scalar constant of shape {} that broadcasts over the three state values.
  graph.values[one] = Tensor::floats({}, {1});
  std::vector<float> expected_spectrum = test_spectrum();
  // Relu clears the first 100 values (-100 to -1) and keeps the rest.
  for (float& v : expected_spectrum) v = v < 0 ? 0 : v;

  std::vector<float> state = {1, 2, 3};
  FrameRunner runner(graph);
  // The frame counter is a float so it can be added straight into the expected state.
  for (float frame = 1; frame <= 3; ++frame) {
    const auto result = runner.step(3, test_spectrum(), state);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(values_of(*result), expected_spectrum);
    EXPECT_EQ(state, (std::vector<float>{1 + frame, 2 + frame, 3 + frame}));
  }
}

// The spectrum passes through a transpose, and the state passes through unchanged.
TEST(ModelStep, BindsTheSpectrumAsOneFrameOfBinsAndParts) {
  // Transposing [1, 1, 161, 2] without a permutation puts the 161 real parts first.
  Graph graph = graph_of(4, {Op{op::Transpose{}, {kSpec}, {kSpecOut}},
                             unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  // A one-value state with state_length 1 shows that the state's length is taken from the caller
  // and not from the spectrum.
  std::vector<float> state = {7};
  FrameRunner runner(graph);
  const auto result = runner.step(1, test_spectrum(), state);
  ASSERT_TRUE(result) << result.error().message;
  const std::vector<float> spectrum = test_spectrum();
  // For example, for bin 3 the result holds spectrum[6] = -94 at index 3 and spectrum[7] = -93 at
  // index 164.
  for (uint64_t bin = 0; bin < 161; ++bin) {
    EXPECT_EQ((*result)[bin], spectrum[2 * bin]) << bin;
    EXPECT_EQ((*result)[161 + bin], spectrum[2 * bin + 1]) << bin;
  }
  EXPECT_EQ(state, std::vector<float>{7});
}

TEST(ModelStep, RefusesOutputsOfTheWrongSize) {
  // Slot for a one-value constant that is appended to the state.
  const Slot extra = 4;
  // state_out one value longer than the state.
  Graph longer_state =
      graph_of(5, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                   Op{op::Concat{0}, {kStateIn, extra}, {kStateOut}}});
  // Concatenating the three state values with this constant gives four values where state_length 3
  // was asked for.
  longer_state.values[extra] = Tensor::floats({1}, {0});
  EXPECT_EQ(failure_of(longer_state, 3), "the model's outputs have the wrong size");

  // spec_e a constant of 320 values.
  Graph short_spectrum = graph_of(4, {unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  // No operation writes kSpecOut, so this constant is the output, and it is two values short of
  // 322.
  short_spectrum.values[kSpecOut] = Tensor::floats({320}, std::vector<float>(320, 1));
  EXPECT_EQ(failure_of(short_spectrum, 3), "the model's outputs have the wrong size");

  // The expected state length is the caller's, not the state's.
  Graph passthrough = graph_of(4, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                                   unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  // The state vector holds three values and passes through unchanged, but the caller asks for 4,
  // so the check is made against state_length.
  EXPECT_EQ(failure_of(passthrough, 4), "the model's outputs have the wrong size");
}

// The constant's shape is {2, 161} instead of [1, 1, 161, 2], and it is still accepted, because
// only the count of 322 values is checked.
TEST(ModelStep, ComparesOnlyDataLengths) {
  Graph graph = graph_of(4, {unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  graph.values[kSpecOut] = Tensor::floats({2, 161}, std::vector<float>(322, 0.5f));
  std::vector<float> state = {1, 2, 3};
  FrameRunner runner(graph);
  const auto result = runner.step(3, test_spectrum(), state);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(values_of(*result), std::vector<float>(322, 0.5f));
}

// A constant placed in an output slot that no operation writes becomes the spectrum output on
// every frame, while the state passes through.
TEST(ModelStep, ConstantOutputServesEveryFrame) {
  Graph graph = graph_of(4, {unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  std::vector<float> constant(322);
  for (uint64_t i = 0; i < 322; ++i) constant[i] = static_cast<float>(i) * 0.25f;
  graph.values[kSpecOut] = Tensor::floats({1, 1, 161, 2}, constant);
  std::vector<float> state = {4, 5};
  FrameRunner runner(graph);
  for (int frame = 0; frame < 2; ++frame) {
    const auto result = runner.step(2, test_spectrum(), state);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(values_of(*result), constant);
    EXPECT_EQ(state, (std::vector<float>{4, 5}));
  }
  // After both frames the test's graph still holds the constant with its data intact.
  ASSERT_TRUE(graph.values[kSpecOut]);
  EXPECT_EQ(graph.values[kSpecOut]->f32, constant);
}

// A value left from the previous frame is never read: an optional input whose value is
// computed only after its reader stays absent on every frame, as on the first.
TEST(ModelStep, NothingCarriesOverFromTheFrameBefore) {
  // Gemm reads a, b and an optional third input from slot later, which is written only by the last
  // operation. Each frame must therefore give 2 * 3 = 6. If the value 100 from the previous frame
  // were read, frames 1 and 2 would give 106.
  const Slot a = 4, b = 5, bias = 6, later = 7;
  Graph graph = graph_of(8, {Op{op::Gemm{}, {a, b, later}, {kStateOut}},
                             unary(UnaryFunction::Identity, kSpec, kSpecOut),
                             unary(UnaryFunction::Identity, bias, later)});
  graph.values[a] = Tensor::floats({1, 1}, {2});
  graph.values[b] = Tensor::floats({1, 1}, {3});
  graph.values[bias] = Tensor::floats({1, 1}, {100});
  FrameRunner runner(graph);
  std::vector<float> state = {0};
  for (int frame = 0; frame < 3; ++frame) {
    const auto result = runner.step(1, test_spectrum(), state);
    ASSERT_TRUE(result) << frame << ": " << result.error().message;
    EXPECT_EQ(state, std::vector<float>{6}) << frame;
  }
}

// How a Reshape, a Transpose or a Slice moved its input on one frame is not taken for
// the next when the input's shape has changed: the state is turned into a row whose
// first value is moved to its end, which with stale shapes or reads goes wrong.
TEST(ModelStep, MovesFollowAChangeOfShape) {
  // Constant slots hold shapes, slice bounds and the axis; the remaining slots hold values
  // computed during the frame.
  const Slot column_shape = 4, flat_shape = 5, zero = 6, one = 7, past_end = 8, axis = 9;
  const Slot column = 10, row = 11, head = 12, tail = 13, joined = 14;
  // The state of n values is reshaped to [n, 1], transposed to [1, n], and sliced along axis 1
  // into head [0, 1) and tail [1, 1000). The end of 1000 is limited to n. The slices are joined as
  // tail then head and flattened, so {4, 5, 6, 7} becomes {5, 6, 7, 4}.
  Graph graph = graph_of(
      15, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
           Op{op::Reshape{}, {kStateIn, column_shape}, {column}},
           Op{op::Transpose{}, {column}, {row}},
           Op{op::Slice{}, {row, zero, one, axis}, {head}},
           Op{op::Slice{}, {row, one, past_end, axis}, {tail}},
           Op{op::Concat{1}, {tail, head}, {joined}},
           Op{op::Reshape{}, {joined, flat_shape}, {kStateOut}}});
  // -1 lets the reshape infer n, so the same graph serves every state length.
  graph.values[column_shape] = Tensor::int64s({2}, {-1, 1});
  graph.values[flat_shape] = Tensor::int64s({1}, {-1});
  graph.values[zero] = Tensor::int64s({1}, {0});
  graph.values[one] = Tensor::int64s({1}, {1});
  graph.values[past_end] = Tensor::int64s({1}, {1000});
  graph.values[axis] = Tensor::int64s({1}, {1});
  FrameRunner runner(graph);
  // The lengths 3, 3, 4, 2, 2 repeat a shape to test reuse, and also grow and shrink it, so
  // anything derived from the shape on an earlier frame has to be worked out again.
  for (const std::vector<float>& given : {std::vector<float>{1, 2, 3}, {1, 2, 3},
                                          {4, 5, 6, 7}, {8, 9}, {8, 9}}) {
    SCOPED_TRACE(given.size());
    std::vector<float> state = given;
    const auto result = runner.step(given.size(), test_spectrum(), state);
    ASSERT_TRUE(result) << result.error().message;
    // Expected result: the state without its first value, with that value appended at the end.
    std::vector<float> turned(given.begin() + 1, given.end());
    turned.push_back(given.front());
    EXPECT_EQ(state, turned);
  }
}

TEST(ModelStep, FailsWhereTheGraphCannotDeliver) {
  const Slot later = 4, integers = 5, unread = 6;
  // Puts an int64 constant in slot integers for the cases that need one.
  const auto with_integers = [&](Graph graph) {
    graph.values[integers] = Tensor::int64s({3}, {1, 2, 3});
    return graph;
  };
  // Cases in order: an operation reads slot later before it is written; kSpecOut is never written;
  // the second output holds integers, which counts as never computed; with no outputs the state is
  // reported missing, and with one output the spectrum is reported missing; Relu of integers fails
  // even though nothing reads its result, so every operation runs; and the Identity result goes to
  // the nullopt first position, leaving kStateOut at the second position unwritten.
  const struct {
    const char* name;
    Graph graph;
    const char* message;
  } cases[] = {
      {"operation before the one computing its input",
       graph_of(7, {unary(UnaryFunction::Identity, later, kSpecOut),
                    unary(UnaryFunction::Identity, kSpec, later),
                    unary(UnaryFunction::Identity, kStateIn, kStateOut)}),
       "input 0 is missing"},
      {"output never written",
       graph_of(7, {unary(UnaryFunction::Identity, kStateIn, kStateOut)}),
       "an output was never computed"},
      {"output holding integers",
       with_integers(graph_of(7, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                                  unary(UnaryFunction::Identity, kStateIn, kStateOut)},
                              {kSpecOut, integers})),
       "an output was never computed"},
      {"no outputs", graph_of(7, {unary(UnaryFunction::Identity, kSpec, kSpecOut)}, {}),
       "the model gave no state"},
      {"one output", graph_of(7, {unary(UnaryFunction::Identity, kStateIn, kStateOut)},
                              {kStateOut}),
       "the model gave no output"},
      {"operation whose result nobody reads",
       with_integers(graph_of(7, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                                  unary(UnaryFunction::Relu, integers, unread),
                                  unary(UnaryFunction::Identity, kStateIn, kStateOut)})),
       "int64 values where floats were expected"},
      {"output slot beyond the operation's results",
       graph_of(7, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                    Op{op::Unary{UnaryFunction::Identity}, {kStateIn}, {std::nullopt,
                                                                          kStateOut}}}),
       "an output was never computed"},
  };
  // Each case runs with state_length 3, and failure_of also checks the error kind and that the
  // state was emptied.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.graph, 3), c.message) << c.name;
}

// Slot shared holds the constant {7, 8, 9} and is also written by the second operation.
TEST(ModelStep, OperationsSeeConstantsBeforeFrameValues) {
  const Slot shared = 4, copy = 5;
  // The first operation writes the state into the constant's slot; the second still
  // reads the constant. Output collection looks at the frame's values first.
  const std::vector<Op> ops = {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                               unary(UnaryFunction::Identity, kStateIn, shared),
                               unary(UnaryFunction::Identity, shared, copy)};
  // With copy as the state output, the state is the constant {7, 8, 9} read by the third
  // operation. With shared as the state output, it is the frame's value {1, 2, 3}.
  for (const Slot state_out : {copy, shared}) {
    Graph graph = graph_of(6, ops, {kSpecOut, state_out});
    graph.values[shared] = Tensor::floats({3}, {7, 8, 9});
    std::vector<float> state = {1, 2, 3};
    const auto result = FrameRunner(graph).step(3, test_spectrum(), state);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(state, state_out == copy ? (std::vector<float>{7, 8, 9})
                                       : (std::vector<float>{1, 2, 3}));
  }
}

// Split{0, 2} of {1, 2, 3, 4} gives {1, 2} and {3, 4}, and only the first is stored, so
// state_length is 2.
TEST(ModelStep, StoresResultsByPosition) {
  // Split makes two parts; the operation lists one output, so the second is dropped.
  Graph graph = graph_of(4, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                             Op{op::Split{0, 2}, {kStateIn}, {kStateOut}}});
  std::vector<float> state = {1, 2, 3, 4};
  const auto result = FrameRunner(graph).step(2, test_spectrum(), state);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(state, (std::vector<float>{1, 2}));
}

// Values are handed on to a later result, and dropped, only after their last
// reader: each graph here would lose a value it still needs if one went earlier.
TEST(ModelStep, KeepsEveryValueUntilItsLastReader) {
  // t and flat hold computed values; constant and flat_shape are filled in by with_constants.
  const Slot t = 4, flat = 5, constant = 6, flat_shape = 7;
  // Adds a {2, 161} constant of i * 0.5 and a -1 shape that flattens whatever it is given.
  const auto with_constants = [&](Graph graph) {
    std::vector<float> values(kSpectrum);
    for (uint64_t i = 0; i < kSpectrum; ++i) values[i] = static_cast<float>(i) * 0.5f;
    graph.values[constant] = Tensor::floats({2, 161}, std::move(values));
    graph.values[flat_shape] = Tensor::int64s({1}, {-1});
    return graph;
  };
  // Every graph here passes the state through, so each case can also check that the state stays
  // {1, 2, 3}.
  const Op pass_state = unary(UnaryFunction::Identity, kStateIn, kStateOut);
  const std::vector<float> spectrum = test_spectrum();
  std::vector<float> relu = spectrum;
  for (float& v : relu) v = v < 0 ? 0 : v;
  std::vector<float> doubled = spectrum;
  // Doubling by adding each value to itself, so -100 becomes -200, matching Add(t, t).
  for (float& v : doubled) v += v;
  std::vector<float> halves(kSpectrum);
  for (uint64_t i = 0; i < kSpectrum; ++i) halves[i] = static_cast<float>(i) * 0.5f;

  // Each case would fail if a value were given up early. kSpec is read again after Relu or
  // Reshape. kSpecOut is read by later operations and also collected as the output. t is read
  // twice by the same Add. The constant must stay in the graph for the second frame.
  const struct {
    const char* name;
    Graph graph;
    std::vector<float> spectrum;
  } cases[] = {
      {"an input mapped, then read again",
       graph_of(8, {unary(UnaryFunction::Relu, kSpec, t),
                    unary(UnaryFunction::Identity, kSpec, kSpecOut), pass_state}),
       spectrum},
      {"an input reshaped, then read again",
       with_constants(graph_of(8, {Op{op::Reshape{}, {kSpec, flat_shape}, {flat}},
                                   unary(UnaryFunction::Identity, kSpec, kSpecOut), pass_state})),
       spectrum},
      {"an output read by a later operation",
       with_constants(graph_of(8, {unary(UnaryFunction::Relu, kSpec, kSpecOut),
                                   Op{op::Reshape{}, {kSpecOut, flat_shape}, {flat}},
                                   unary(UnaryFunction::Relu, kSpecOut, t), pass_state})),
       relu},
      {"a value read twice by its last reader",
       graph_of(8, {unary(UnaryFunction::Identity, kSpec, t),
                    Op{op::Arithmetic{BinaryFunction::Add}, {t, t}, {kSpecOut}}, pass_state}),
       doubled},
      {"a constant reshaped on every frame",
       with_constants(graph_of(8, {Op{op::Reshape{}, {constant, flat_shape}, {kSpecOut}},
                                   pass_state})),
       halves},
  };
  // Two frames on the same runner, so a value consumed on the first frame is found missing or
  // changed on the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> state = {1, 2, 3};
    FrameRunner runner(c.graph);
    for (int frame = 0; frame < 2; ++frame) {
      const auto result = runner.step(3, test_spectrum(), state);
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(values_of(*result), c.spectrum);
      EXPECT_EQ(state, (std::vector<float>{1, 2, 3}));
    }
  }
}

// Without kStateIn in the input list the caller's state is not bound, so the identity on the state
// has nothing at its input 0.
TEST(ModelStep, DropsInputsTheGraphDoesNotList) {
  Graph graph = graph_of(4, {unary(UnaryFunction::Identity, kSpec, kSpecOut),
                             unary(UnaryFunction::Identity, kStateIn, kStateOut)});
  graph.inputs = {kSpec};
  EXPECT_EQ(failure_of(graph, 3), "input 0 is missing");
}

// A spectrum of 321 values makes step throw InternalFault instead of returning a failed Result.
TEST(ModelStep, TreatsASpectrumOfAnotherLengthAsADefect) {
  Graph graph = graph_of(4, {});
  std::vector<float> state = {1};
  const std::vector<float> spectrum(321);
  EXPECT_THROW((void)FrameRunner(graph).step(1, spectrum, state), InternalFault);
}

// Short forms of Tensor::floats and Tensor::int64s for the tables below.
Tensor floats(Shape shape, std::vector<float> data) {
  return Tensor::floats(std::move(shape), std::move(data));
}
Tensor int64s(Shape shape, std::vector<int64_t> data) {
  return Tensor::int64s(std::move(shape), std::move(data));
}

// Each kind with inputs that only its own kernel answers this way: a kernel reached
// through the wrong entry gives another result or another message.
TEST(EvaluateOp, DispatchesEveryKindToItsKernel) {
  // Shared inputs, chosen so that each kernel either gives a known result or fails with a message
  // only it produces.
  const Tensor pair = floats({2}, {-1, 2});
  const Tensor one = floats({1}, {1});
  const Tensor matrix = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor row = floats({1, 3}, {1, 2, 3});
  const Tensor cube = floats({1, 1, 1}, {1});
  const Tensor six = floats({6}, {1, 2, 3, 4, 5, 6});
  const Tensor twice_minus_one = int64s({2}, {-1, -1});
  const Tensor zero = int64s({1}, {0});
  const Tensor axis_one = int64s({1}, {1});
  const Tensor axis_three = int64s({1}, {3});
  // The cases are listed in the order of OpKind's alternatives. Relu of {-1, 2} gives {0, 2}. Sub
  // of {1} broadcasts to {-2, 1}. The summed row totals 6 and 15 keep their dimension as {2, 1}.
  const struct {
    const char* name;
    OpKind kind;
    std::vector<const Tensor*> inputs;
    std::optional<Tensor> result;  // nothing: the message below
    const char* message;
  } cases[] = {
      {"Unary", op::Unary{UnaryFunction::Relu}, {&pair}, floats({2}, {0, 2}), ""},
      {"Arithmetic", op::Arithmetic{BinaryFunction::Sub}, {&pair, &one}, floats({2}, {-2, 1}),
       ""},
      {"Reshape", op::Reshape{}, {&matrix, &twice_minus_one}, {}, "Reshape to a malformed shape"},
      {"Transpose", op::Transpose{std::vector<int64_t>{0, 0}}, {&matrix}, {},
       "Transpose with a malformed perm"},
      {"Slice", op::Slice{}, {&six, &zero, &axis_three, &zero, &zero}, {},
       "Slice with a zero step"},
      {"Split", op::Split{0, 4}, {&six}, {}, "Split into uneven parts"},
      {"Squeeze", op::Squeeze{}, {&row, &axis_one}, {}, "Squeeze of a dimension that is not 1"},
      {"Unsqueeze", op::Unsqueeze{}, {&pair, &zero}, floats({1, 2}, {-1, 2}), ""},
      {"Concat", op::Concat{0}, {}, {}, "Concat of nothing"},
      {"Flatten", op::Flatten{4}, {&pair}, {}, "Flatten with a malformed axis"},
      {"Gather", op::Gather{0}, {&pair, &one}, {}, "Gather with float indices"},
      {"ReduceSum", op::ReduceSum{true, false}, {&matrix, &axis_one}, floats({2, 1}, {6, 15}),
       ""},
      {"Conv", op::Conv{}, {&cube, &cube}, {}, "Conv that is not two-dimensional"},
      {"Gemm", op::Gemm{}, {&cube, &matrix}, {}, "Gemm of something other than matrices"},
      {"MatMul", op::MatMul{}, {&pair, &matrix}, {}, "MatMul of a vector"},
      {"LayerNormalization", op::LayerNormalization{}, {&matrix, &pair}, {},
       "LayerNormalization with a scale of the wrong size"},
      {"Gru", op::Gru{GruDirection::Forward, 1, true}, {&cube, &cube, &cube}, {},
       "GRU with mismatched weights"},
  };
  // One case per alternative, and case i must hold alternative i, so a new kind without a case
  // here fails the test.
  ASSERT_EQ(std::size(cases), std::variant_size_v<OpKind>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.kind.index(), i) << c.name;
    const Result<Outputs> outputs = evaluate_op(c.kind, c.inputs);
    // A case with a result must give exactly one output with the same shape and floats; any other
    // case must fail with its message.
    if (c.result) {
      ASSERT_TRUE(outputs) << c.name << ": " << outputs.error().message;
      ASSERT_EQ(outputs->size(), 1u) << c.name;
      EXPECT_EQ((*outputs)[0].shape, c.result->shape) << c.name;
      EXPECT_EQ((*outputs)[0].f32, c.result->f32) << c.name;
    } else {
      ASSERT_FALSE(outputs) << c.name;
      EXPECT_EQ(outputs.error().message, c.message) << c.name;
    }
  }
}

// evaluate_op with input 0 given up, as the executor offers a value nothing reads
// afterwards, against evaluate_op on the same inputs kept: the same results or the
// same failure. The kernels that only move or map values take the data over for
// their result; a failing kernel leaves it in place.
TEST(EvaluateOp, AnExpiringInputChangesNoResult) {
  // The matrix has negative values, so Sqrt and Log give NaN for some entries.
  const Tensor matrix = floats({2, 3}, {1, -2, 3, -4, 5, -6});
  const Tensor column = floats({2, 1}, {10, 20});
  const Tensor row = floats({3}, {0.5f, 2, -1});
  const Tensor one = floats({}, {2});
  const Tensor flat = int64s({1}, {-1});
  const Tensor axis_zero = int64s({1}, {0});
  const Tensor axis_one = int64s({1}, {1});
  // taken is true where the result is the same size as input 0 and its buffer is reused. Where the
  // result is larger than input 0, as when a column plus a row gives 2x3, or where the kernel
  // rearranges or combines values, the result gets new storage.
  const struct {
    const char* name;
    OpKind kind;
    std::vector<Tensor> inputs;
    bool taken;  // the result holds the data input 0 held
  } cases[] = {
      {"Identity", op::Unary{UnaryFunction::Identity}, {matrix}, true},
      {"Relu", op::Unary{UnaryFunction::Relu}, {matrix}, true},
      {"Sigmoid", op::Unary{UnaryFunction::Sigmoid}, {matrix}, true},
      {"Tanh", op::Unary{UnaryFunction::Tanh}, {matrix}, true},
      {"Sqrt", op::Unary{UnaryFunction::Sqrt}, {matrix}, true},
      {"Log", op::Unary{UnaryFunction::Log}, {matrix}, true},
      {"Sub of equal shapes", op::Arithmetic{BinaryFunction::Sub}, {matrix, matrix}, true},
      {"Div by a single value", op::Arithmetic{BinaryFunction::Div}, {matrix, one}, true},
      {"Pow by a row", op::Arithmetic{BinaryFunction::Pow}, {matrix, row}, true},
      {"Mul by a column", op::Arithmetic{BinaryFunction::Mul}, {matrix, column}, true},
      {"Add widening the first operand", op::Arithmetic{BinaryFunction::Add}, {column, row},
       false},
      {"Sub from a single value", op::Arithmetic{BinaryFunction::Sub}, {one, matrix}, false},
      {"Add that does not broadcast", op::Arithmetic{BinaryFunction::Add},
       {matrix, floats({2}, {1, 2})}, false},
      {"Reshape", op::Reshape{}, {matrix, flat}, true},
      {"Reshape to a malformed shape", op::Reshape{}, {matrix, int64s({2}, {-1, -1})}, false},
      {"Squeeze", op::Squeeze{}, {column, axis_one}, true},
      {"Squeeze of a dimension that is not 1", op::Squeeze{}, {column, axis_zero}, false},
      {"Unsqueeze", op::Unsqueeze{}, {matrix, axis_zero}, true},
      {"Flatten", op::Flatten{0}, {matrix}, true},
      {"Transpose", op::Transpose{}, {matrix}, false},
      {"Concat", op::Concat{1}, {matrix, column}, false},
      {"Split", op::Split{1, 3}, {matrix}, false},
      {"ReduceSum", op::ReduceSum{true, false}, {matrix, axis_one}, false},
      {"LayerNormalization", op::LayerNormalization{-1, 1e-5f}, {matrix, row, row}, true},
      {"LayerNormalization with a scale of the wrong size", op::LayerNormalization{0, 1e-5f},
       {matrix, row}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Tensor*> kept;
    for (const Tensor& tensor : c.inputs) kept.push_back(&tensor);
    // The reference run, with every input kept.
    const Result<Outputs> expected = evaluate_op(c.kind, kept);

    // The inputs are copied so input 0 can be given up; data and held record its values and the
    // address of its buffer.
    std::vector<Tensor> given = c.inputs;
    const std::vector<float> data = given[0].f32;
    const float* held = given[0].f32.data();
    std::vector<const Tensor*> pointers;
    for (const Tensor& tensor : given) pointers.push_back(&tensor);
    // The third argument marks input 0 as the expiring one.
    const Result<Outputs> got = evaluate_op(c.kind, pointers, &given[0]);

    ASSERT_EQ(got.ok(), expected.ok());
    // On failure the message must match, and input 0 must still hold its data.
    if (!expected) {
      EXPECT_EQ(got.error().message, expected.error().message);
      EXPECT_EQ(given[0].f32, data);
      continue;
    }
    ASSERT_EQ(got->size(), expected->size());
    for (std::size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].shape, (*expected)[k].shape);
      const std::vector<float>& values = (*got)[k].f32;
      const std::vector<float>& wanted = (*expected)[k].f32;
      ASSERT_EQ(values.size(), wanted.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Bit patterns are compared so that NaN from Sqrt or Log of negative values counts as
        // equal to itself, which a float == would not.
        EXPECT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(wanted[i])) << i;
      }
    }
    // When taken, result 0 uses the very buffer input 0 held, and input 0 is left empty; otherwise
    // both stay separate.
    EXPECT_EQ((*got)[0].f32.data() == held, c.taken);
    EXPECT_EQ(given[0].f32.empty(), c.taken);
  }
}

// Passing an expiring tensor that is input 1, or passing one with no inputs at all, throws
// InternalFault.
TEST(EvaluateOp, AnExpiringTensorOtherThanInputZeroIsADefect) {
  const Tensor a = floats({1}, {1});
  Tensor b = floats({1}, {2});
  const std::vector<const Tensor*> inputs = {&a, &b};
  EXPECT_THROW((void)evaluate_op(op::Unary{UnaryFunction::Relu}, inputs, &b), InternalFault);
  EXPECT_THROW((void)evaluate_op(op::Unary{UnaryFunction::Relu}, {}, &b), InternalFault);
}

}  // namespace
}  // namespace wd
