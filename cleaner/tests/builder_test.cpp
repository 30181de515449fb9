// Graph building: the interface check, the operator catalogue, slots, folding and
// pre-transposition. Models come from models/fixtures/make_builder_fixtures.py; the
// expected slots, values and messages below are worked out by hand.
#include "builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filter_blocks.h"
#include "product.h"

namespace wd {
namespace {

// Builds <root>/models/fixtures/builder/<name>.onnx. The root is the WD_SOURCE_DIR environment
// variable when it is set, and otherwise the working directory at the time of the call, so the
// tests find their fixtures when run from the source tree without it.
std::filesystem::path fixture_path(const std::string& name) {
  const char* root = std::getenv("WD_SOURCE_DIR");
  const std::filesystem::path base = root ? root : std::filesystem::current_path();
  return base / "models" / "fixtures" / "builder" / (name + ".onnx");
}

// Hands the whole fixture to load_graph, so a test sees either a built graph or the message of the
// first refusal. A fixture that cannot be opened fails with text beginning "cannot read fixture",
// which matches none of the expected refusal messages.
Result<Graph> load_fixture(const std::string& name) {
  std::ifstream file(fixture_path(name), std::ios::binary);
  if (!file) return fail("cannot read fixture " + fixture_path(name).string());
  // The istreambuf_iterator range reads every byte unformatted, whitespace and zeros included; the
  // empty braces are the end-of-stream iterator.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  return load_graph(bytes);
}

// Loads a fixture that must build; on failure the message is the test's failure.
Graph loaded(const std::string& name) {
  // A graph that fails to build is recorded as a non-fatal failure, and an empty Graph is returned
  // so the test goes on. Checks on its sizes and ops then fail as well.
  Result<Graph> graph = load_fixture(name);
  if (!graph) {
    ADD_FAILURE() << name << ": " << graph.error().message;
    return Graph{};
  }
  // Moving out of the Result hands over the graph instead of copying its constants.
  return std::move(graph).value();
}

// Ends a hand-written model with the interface every model has: the spectrum and the
// state passed through unchanged.
void pass_through(DecodedModel& model) {
  // Two Identity nodes give the spectrum and the state their output names. The interface check
  // accepts only inputs spec, state_in and outputs spec_e, state_out, in that order, as
  // RefusesAnyOtherInterface shows.
  model.nodes.push_back(Node{"Identity", "", {"spec"}, {"spec_e"}, {}});
  model.nodes.push_back(Node{"Identity", "", {"state_in"}, {"state_out"}, {}});
  model.input_names = {"spec", "state_in"};
  model.output_names = {"spec_e", "state_out"};
}

// Returns "(built)" when the fixture builds, so a fixture that was expected to be refused shows up
// as a mismatch of text instead of a call to error() on a success.
std::string refusal(const std::string& name) {
  const Result<Graph> graph = load_fixture(name);
  return graph ? std::string("(built)") : graph.error().message;
}

// ASSERT_TRUE returns from this helper only; the calling test goes on to its next check.
void expect_tensor(const std::optional<Tensor>& value, const Shape& shape,
                   const std::vector<float>& data) {
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, ElementType::F32);
  EXPECT_EQ(value->shape, shape);
  EXPECT_EQ(value->f32, data);
}

// Gives EXPECT_EQ a vector to compare an op's slot list with. A bare braced list cannot stand as a
// macro argument because its commas would split it.
std::vector<OptionalSlot> slots(std::initializer_list<OptionalSlot> list) { return list; }

TEST(BuildGraph, NumbersSlotsInOrderOfFirstAppearance) {
  const Graph graph = loaded("slots");
  // w 0, b 1, spec 2, state_in 3, y 4, spec_e 5, state_out 6. The graph also lists w
  // and b as inputs; being initializers, they are constants.
  EXPECT_EQ(graph.slot_count, 7u);
  // Asserted rather than expected, so the indexing below cannot run past the end of values.
  ASSERT_EQ(graph.values.size(), 7u);
  expect_tensor(graph.values[0], {2}, {1, 2});
  expect_tensor(graph.values[1], {1}, {3});
  // Graph inputs and computed values have no constant in their slots.
  for (Slot slot = 2; slot < 7; ++slot) EXPECT_FALSE(graph.values[slot]) << slot;
  EXPECT_EQ(graph.inputs, (std::vector<Slot>{2, 3}));
  EXPECT_EQ(graph.outputs, (std::vector<Slot>{5, 6}));
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_EQ(graph.ops[0].kind.index(), 1u);
  // Inputs keep the node's order, spec before w, even though w was numbered first.
  EXPECT_EQ(graph.ops[0].inputs, slots({2, 0}));
  EXPECT_EQ(graph.ops[0].outputs, slots({4}));
  // Metadata properties come through as text, not parsed into numbers.
  EXPECT_EQ(graph.metadata, (std::map<std::string, std::string>{{"hop", "160"},
                                                                 {"sample_rate", "16000"}}));
}

TEST(BuildGraph, LaterInitializerOfTheSameNameReplacesTheEarlier) {
  const Graph graph = loaded("duplicate_initializer");
  // w 0, x 1, spec 2, state_in 3, spec_e 4, state_out 5.
  EXPECT_EQ(graph.slot_count, 6u);
  // w keeps the slot of its first appearance but takes the value 3 of the later initializer.
  expect_tensor(graph.values[0], {1}, {3});
  expect_tensor(graph.values[1], {1}, {2});
  EXPECT_EQ(graph.inputs, (std::vector<Slot>{2, 3}));
}

TEST(BuildGraph, RefusesAnyOtherInterface) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"swapped_inputs",
       R"(a model with inputs ["state_in", "spec"] and outputs ["spec_e", "state_out"])"},
      {"third_output",
       R"(a model with inputs ["spec", "state_in"] and outputs ["spec_e", "state_out", "extra"])"},
      {"single_input", R"(a model with inputs ["x"] and outputs ["spec_e", "state_out"])"},
      {"escaped_names",
       R"(a model with inputs ["say \"hi\"", "back\\slash", "tab\there\nnext", "\u{1}"] and outputs ["spec_e"])"},
  };
  // Streaming the fixture name labels the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fixture), c.message) << c.fixture;
}

// An empty byte buffer cannot be decoded; the decoder's message reaches the caller unchanged.
TEST(LoadGraph, PassesDecodingFailuresUp) {
  const Result<Graph> graph = load_graph({});
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message, "not an ONNX model");
}

// Each fixture holds one node that the catalogue refuses. Where a case puts two faults in one
// node, the expected message fixes which of them is reported. The last case expects the message of
// the first refused node.
TEST(Catalogue, RefusesNodes) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"domain_other", "Relu from com.example"},
      {"op_lower_case", "no relu operator"},
      {"op_empty", "no  operator"},
      {"op_shape", "no Shape operator"},
      {"op_constant", "no Constant operator"},
      {"relu_attribute", "Relu with alpha"},
      {"gemm_alpha_int", "Gemm has a malformed alpha"},
      {"gemm_transb_float", "Gemm has a malformed transB"},
      {"conv_pads_two", "Conv with padding that is not two-dimensional"},
      {"conv_pads_negative", "Conv with padding that is not two-dimensional"},
      {"conv_strides_three", "Conv has a strides that is not two-dimensional"},
      {"conv_strides_float", "Conv has a strides that is not two-dimensional"},
      {"conv_dilations_zero", "Conv has a dilations that is not two-dimensional"},
      {"conv_group_zero", "Conv with no groups"},
      {"conv_auto_pad_same", "Conv with automatic padding"},
      {"conv_auto_pad_int", "Conv with automatic padding"},
      {"conv_auto_pad_before_pads", "Conv with automatic padding"},
      {"conv_pads_before_group", "Conv with padding that is not two-dimensional"},
      {"conv_group_before_strides", "Conv with no groups"},
      {"conv_strides_before_dilations", "Conv has a strides that is not two-dimensional"},
      {"conv_unknown_before_checks", "Conv with foo"},
      {"transpose_perm_int", "Transpose has a malformed perm"},
      {"split_attribute", "Split with split"},
      {"reduce_keepdims_float", "ReduceSum has a malformed keepdims"},
      {"concat_axis_floats", "Concat has a malformed axis"},
      {"layernorm_mean_output", "LayerNormalization with its statistics as outputs"},
      {"layernorm_deviation_output", "LayerNormalization with its statistics as outputs"},
      {"layernorm_statistics_before_axis", "LayerNormalization with its statistics as outputs"},
      {"layernorm_epsilon_int", "LayerNormalization has a malformed epsilon"},
      {"gru_default_form", "a GRU other than linear-before-reset, sequence first"},
      {"gru_reset_before_product", "a GRU other than linear-before-reset, sequence first"},
      {"gru_reset_float", "GRU has a malformed linear_before_reset"},
      {"gru_batch_first", "a GRU other than linear-before-reset, sequence first"},
      {"gru_direction_text", "GRU with a malformed direction"},
      {"gru_direction_int", "GRU with a malformed direction"},
      {"gru_no_hidden_size", "GRU with no hidden size"},
      {"gru_hidden_size_zero", "GRU with no hidden size"},
      {"gru_sequence_lengths", "GRU with sequence lengths"},
      {"gru_clip", "GRU with clip"},
      {"gru_activations", "GRU with activations"},
      {"gru_form_before_direction", "a GRU other than linear-before-reset, sequence first"},
      {"gru_direction_before_hidden_size", "GRU with a malformed direction"},
      {"gru_hidden_size_before_lengths", "GRU with no hidden size"},
      {"first_failing_node", "no Elu operator"},
  };
  // Fixture files carry a "refused_" prefix that the table leaves out.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(std::string("refused_") + c.fixture), c.message) << c.fixture;
  }
}

// Nodes just inside what the catalogue accepts must each build to exactly one op.
TEST(Catalogue, AcceptsNodesAtTheEdge) {
  for (const char* fixture : {"domain_ai_onnx", "conv_auto_pad_notset", "gru_empty_fifth_input",
                              "layernorm_empty_statistics"}) {
    const Graph graph = loaded(std::string("accepted_") + fixture);
    EXPECT_EQ(graph.ops.size(), 1u) << fixture;
  }
}

// A bare node with one input "x" and, by default, one output "y". These tests call build_op_kind
// directly and need no model around it.
Node node(std::string op_type, std::unordered_map<std::string, AttributeValue> attributes = {},
          std::vector<std::string> outputs = {"y"}) {
  return Node{std::move(op_type), "", {"x"}, std::move(outputs), std::move(attributes)};
}

// On refusal this returns a MatMul. A caller's std::get of another alternative then throws
// std::bad_variant_access, which gtest reports as a failure of that test.
OpKind kind_of(const Node& n) {
  Result<OpKind> kind = build_op_kind(n);
  if (!kind) {
    ADD_FAILURE() << n.op_type << ": " << kind.error().message;
    return op::MatMul{};
  }
  return std::move(kind).value();
}

TEST(Catalogue, ElementwiseOperatorsSelectTheirFunction) {
  const struct {
    const char* op_type;
    UnaryFunction function;
  } unary[] = {{"Identity", UnaryFunction::Identity}, {"Relu", UnaryFunction::Relu},
               {"Sigmoid", UnaryFunction::Sigmoid},   {"Tanh", UnaryFunction::Tanh},
               {"Sqrt", UnaryFunction::Sqrt},         {"Log", UnaryFunction::Log}};
  for (const auto& c : unary) {
    const OpKind kind = kind_of(node(c.op_type));
    ASSERT_TRUE(std::holds_alternative<op::Unary>(kind)) << c.op_type;
    EXPECT_EQ(std::get<op::Unary>(kind).function, c.function) << c.op_type;
  }
  const struct {
    const char* op_type;
    BinaryFunction function;
  } arithmetic[] = {{"Add", BinaryFunction::Add},
                    {"Sub", BinaryFunction::Sub},
                    {"Mul", BinaryFunction::Mul},
                    {"Div", BinaryFunction::Div},
                    {"Pow", BinaryFunction::Pow}};
  for (const auto& c : arithmetic) {
    const OpKind kind = kind_of(node(c.op_type));
    ASSERT_TRUE(std::holds_alternative<op::Arithmetic>(kind)) << c.op_type;
    EXPECT_EQ(std::get<op::Arithmetic>(kind).function, c.function) << c.op_type;
  }
  const struct {
    const char* op_type;
    std::size_t index;
  } plain[] = {{"Slice", 4}, {"Squeeze", 6}, {"Unsqueeze", 7}, {"MatMul", 14}};
  // These kinds are checked only by their position in the OpKind variant.
  for (const auto& c : plain) EXPECT_EQ(kind_of(node(c.op_type)).index(), c.index) << c.op_type;
}

TEST(Catalogue, DefaultsForAbsentAttributes) {
  EXPECT_FALSE(std::get<op::Reshape>(kind_of(node("Reshape"))).allowzero);
  EXPECT_FALSE(std::get<op::Transpose>(kind_of(node("Transpose"))).perm.has_value());
  // parts counts all three outputs, including the unnamed middle one.
  const auto split = std::get<op::Split>(kind_of(node("Split", {}, {"a", "", "c"})));
  EXPECT_EQ(split.axis, 0);
  EXPECT_EQ(split.parts, 3u);
  // With no axis given, the smallest int64 is stored in place of an axis.
  EXPECT_EQ(std::get<op::Concat>(kind_of(node("Concat"))).axis,
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(std::get<op::Flatten>(kind_of(node("Flatten"))).axis, 1);
  EXPECT_EQ(std::get<op::Gather>(kind_of(node("Gather"))).axis, 0);
  const auto reduce = std::get<op::ReduceSum>(kind_of(node("ReduceSum")));
  EXPECT_TRUE(reduce.keepdims);
  EXPECT_FALSE(reduce.noop_with_empty_axes);
  const auto conv = std::get<op::Conv>(kind_of(node("Conv")));
  EXPECT_EQ(conv.group, 1);
  EXPECT_EQ(conv.strides, (std::array<int64_t, 2>{1, 1}));
  EXPECT_EQ(conv.dilations, (std::array<int64_t, 2>{1, 1}));
  EXPECT_EQ(conv.pads, (std::array<int64_t, 4>{0, 0, 0, 0}));
  const auto gemm = std::get<op::Gemm>(kind_of(node("Gemm")));
  EXPECT_EQ(gemm.alpha, 1.0f);
  EXPECT_EQ(gemm.beta, 1.0f);
  EXPECT_FALSE(gemm.transA);
  EXPECT_FALSE(gemm.transB);
  const auto norm = std::get<op::LayerNormalization>(kind_of(node("LayerNormalization")));
  EXPECT_EQ(norm.axis, -1);
  // The default epsilon is compared bit for bit, so it must be exactly this float, not merely
  // close to it.
  EXPECT_EQ(std::bit_cast<uint32_t>(norm.epsilon), 0x3727C5ACu);
  // Without linear_before_reset 1 and a positive hidden_size, the GRU is refused, as RefusesNodes
  // shows. weights_transposed starts false and is set only by pre-transposition.
  const auto gru = std::get<op::Gru>(
      kind_of(node("GRU", {{"linear_before_reset", int64_t{1}}, {"hidden_size", int64_t{4}}})));
  EXPECT_EQ(gru.direction, GruDirection::Forward);
  EXPECT_EQ(gru.hidden_size, 4);
  EXPECT_FALSE(gru.weights_transposed);
}

TEST(Catalogue, ReadsGivenAttributes) {
  // Any non-zero integer counts as true: 5 here and 7 for transB below.
  EXPECT_TRUE(
      std::get<op::Reshape>(kind_of(node("Reshape", {{"allowzero", int64_t{5}}}))).allowzero);
  // Whether perm is a permutation is the kernel's concern.
  const std::vector<int64_t> perm = {7, 7};
  // perm is stored as given, even though repeating an axis makes it no permutation.
  EXPECT_EQ(std::get<op::Transpose>(kind_of(node("Transpose", {{"perm", perm}}))).perm, perm);
  EXPECT_EQ(std::get<op::Split>(kind_of(node("Split", {{"axis", int64_t{-1}}}))).axis, -1);
  EXPECT_EQ(std::get<op::Concat>(kind_of(node("Concat", {{"axis", int64_t{2}}}))).axis, 2);
  EXPECT_EQ(std::get<op::Flatten>(kind_of(node("Flatten", {{"axis", int64_t{0}}}))).axis, 0);
  EXPECT_EQ(std::get<op::Gather>(kind_of(node("Gather", {{"axis", int64_t{-2}}}))).axis, -2);
  const auto reduce = std::get<op::ReduceSum>(kind_of(
      node("ReduceSum", {{"keepdims", int64_t{0}}, {"noop_with_empty_axes", int64_t{1}}})));
  EXPECT_FALSE(reduce.keepdims);
  EXPECT_TRUE(reduce.noop_with_empty_axes);
  // kernel_shape is accepted with three entries; the other Conv attributes are read as given.
  const auto conv = std::get<op::Conv>(kind_of(node(
      "Conv", {{"pads", std::vector<int64_t>{1, 2, 3, 4}},
               {"strides", std::vector<int64_t>{2, 3}},
               {"dilations", std::vector<int64_t>{4, 5}},
               {"group", int64_t{2}},
               {"kernel_shape", std::vector<int64_t>{3, 3, 3}}})));
  EXPECT_EQ(conv.pads, (std::array<int64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(conv.strides, (std::array<int64_t, 2>{2, 3}));
  EXPECT_EQ(conv.dilations, (std::array<int64_t, 2>{4, 5}));
  EXPECT_EQ(conv.group, 2);
  const auto gemm = std::get<op::Gemm>(kind_of(node(
      "Gemm", {{"alpha", 0.5f}, {"beta", 0.25f}, {"transA", int64_t{1}}, {"transB", int64_t{7}}})));
  EXPECT_EQ(gemm.alpha, 0.5f);
  EXPECT_EQ(gemm.beta, 0.25f);
  EXPECT_TRUE(gemm.transA);
  EXPECT_TRUE(gemm.transB);
  const auto norm = std::get<op::LayerNormalization>(kind_of(node(
      "LayerNormalization", {{"axis", int64_t{1}}, {"epsilon", 0.125f}, {"stash_type", 1.0f}})));
  EXPECT_EQ(norm.axis, 1);
  EXPECT_EQ(norm.epsilon, 0.125f);
  const struct {
    const char* text;
    GruDirection direction;
  } directions[] = {{"forward", GruDirection::Forward},
                    {"reverse", GruDirection::Reverse},
                    {"bidirectional", GruDirection::Bidirectional}};
  for (const auto& c : directions) {
    // direction is matched as lower-case text. layout 0 is the sequence-first form that the
    // catalogue accepts.
    const auto gru = std::get<op::Gru>(kind_of(node("GRU", {{"linear_before_reset", int64_t{1}},
                                                            {"layout", int64_t{0}},
                                                            {"hidden_size", int64_t{3}},
                                                            {"direction", std::string(c.text)}})));
    EXPECT_EQ(gru.direction, c.direction) << c.text;
    EXPECT_EQ(gru.hidden_size, 3);
  }
}

// u and r depend only on initializers and are folded into constants. g reads state_in, so its
// Gather stays, reading the folded r in slot 6 and state_in in slot 4.
TEST(Folding, FoldsChainsOfConstantsAndKeepsTheRest) {
  const Graph graph = loaded("fold_chain");
  // data 0, axes 1, shape 2, spec 3, state_in 4, u 5, r 6, g 7, spec_e 8, state_out 9.
  EXPECT_EQ(graph.slot_count, 10u);
  expect_tensor(graph.values[5], {1, 3}, {1, 2, 3});
  expect_tensor(graph.values[6], {3, 1}, {1, 2, 3});
  // A value computed per frame has no constant in its slot.
  EXPECT_FALSE(graph.values[7]);
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<op::Gather>(graph.ops[0].kind));
  EXPECT_EQ(graph.ops[0].inputs, slots({6, 4}));
  EXPECT_EQ(graph.ops[0].outputs, slots({7}));
}

// Every node folds away, so no op is left, and each result is stored in the slot of its output
// name.
TEST(Folding, StoresResultsByOutputPosition) {
  const Graph graph = loaded("fold_results");
  // data 0, w 1, spec 2, state_in 3, a 4, c 5, spec_e 6, state_out 7; the middle part
  // of the split has no name and is dropped.
  EXPECT_TRUE(graph.ops.empty());
  EXPECT_EQ(graph.slot_count, 8u);
  expect_tensor(graph.values[4], {2}, {1, 2});
  expect_tensor(graph.values[5], {2}, {5, 6});
  expect_tensor(graph.values[1], {2}, {1, 2});
}

// Folding is one pass in file order. A node is folded only if its inputs were already constant
// when it was reached.
TEST(Folding, DoesNotLookAheadInFileOrder) {
  const Graph graph = loaded("fold_order");
  // c 0, spec 1, state_in 2, t 3, a 4: the Relu reading t comes before the Identity
  // that makes t a constant, so it stays.
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_EQ(std::get<op::Unary>(graph.ops[0].kind).function, UnaryFunction::Relu);
  EXPECT_EQ(graph.ops[0].inputs, slots({3}));
  expect_tensor(graph.values[3], {2}, {-1, 4});
  EXPECT_FALSE(graph.values[4]);
}

// Folding failures carry the prefix "folding: ". The fixture named for a failure after the
// catalogue check expects the catalogue's message, not a folding one.
TEST(Folding, RefusesWithTheEvaluationMessage) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"fold_failure", "folding: Gather index out of range"},
      {"fold_failure_after_catalogue", "no Shape operator"},
      {"fold_no_inputs", "folding: Concat of nothing"},
      {"fold_absent_input", "folding: input 0 is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fixture), c.message) << c.fixture;
}

// A few kilobytes of model that would fold into gigabytes: the kernels refuse such
// results instead of allocating them.
TEST(Folding, RefusesResultsTooLargeToHold) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"fold_huge_broadcast", "folding: [1024, 1024, 1024] holds too many values"},
      {"fold_huge_padding", "folding: [1, 1, 32769, 32769] holds too many values"},
      {"fold_huge_empty_product", "folding: [32768, 32768] holds too many values"},
      {"fold_huge_sequence", "folding: [16777216, 1, 1, 2] holds too many values"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fixture), c.message) << c.fixture;
}

// Folded constants are held to the element bound with their sizes counted beside
// their values, or a chain of Unsqueezes sharing one long axes list would keep ever
// longer shapes of a single value each. A [2^12, 2^12] outer product fills the bound
// with its values alone; its two sizes take it past.
TEST(Folding, CountsTheSizesOfFoldedConstantsWithTheirValues) {
  constexpr uint64_t kSide = uint64_t{1} << 12;
  // Ties the test to the bound: 2^12 * 2^12 is exactly kMaxElements, so the values alone reach the
  // bound and the two sizes pass it. If the bound changes, the build stops here.
  static_assert(kSide * kSide == kMaxElements);
  DecodedModel model;
  model.initializers.push_back({"a", Tensor::floats({kSide, 1}, std::vector<float>(kSide, 1))});
  model.initializers.push_back({"b", Tensor::floats({1, kSide}, std::vector<float>(kSide, 1))});
  model.nodes.push_back(Node{"Mul", "", {"a", "b"}, {"p"}, {}});
  pass_through(model);
  // build_graph is called directly on a DecodedModel, skipping decoding, so a model too large for
  // a fixture file can be tested.
  const Result<Graph> graph = build_graph(std::move(model));
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message, "folding: the constants hold too many values together");
}

// Ops 0 and 2 each get a transposed copy of b, in slots 8 and 9, even though the copies are equal.
// Op 1 reads b from slot 0 with transB already clear.
TEST(Pretransposition, GemmWithConstantBGetsATransposedCopy) {
  const Graph graph = loaded("gemm_constant_b");
  // b 0, spec 1, state_in 2, y1 3, y2 4, y3 5, spec_e 6, state_out 7; then one new
  // slot per transposed use.
  ASSERT_EQ(graph.ops.size(), 3u);
  EXPECT_EQ(graph.slot_count, 10u);
  ASSERT_EQ(graph.values.size(), 10u);
  const auto& first = std::get<op::Gemm>(graph.ops[0].kind);
  EXPECT_FALSE(first.transB);
  EXPECT_EQ(graph.ops[0].inputs, slots({2, 8}));
  // b is [[1, 2, 3], [4, 5, 6]]; its transpose [[1, 4], [2, 5], [3, 6]] is laid out row-major.
  expect_tensor(graph.values[8], {3, 2}, {1, 4, 2, 5, 3, 6});
  EXPECT_FALSE(std::get<op::Gemm>(graph.ops[1].kind).transB);
  EXPECT_EQ(graph.ops[1].inputs, slots({2, 0}));
  EXPECT_FALSE(std::get<op::Gemm>(graph.ops[2].kind).transB);
  EXPECT_EQ(graph.ops[2].inputs, slots({1, 9}));
  expect_tensor(graph.values[9], {3, 2}, {1, 4, 2, 5, 3, 6});
  expect_tensor(graph.values[0], {2, 3}, {1, 2, 3, 4, 5, 6});
}

// When every input is constant, the Gemm folds away before pre-transposition. No op is left, and
// no slot is added beyond the seven named values.
TEST(Pretransposition, FoldedGemmKeepsTransB) {
  const Graph graph = loaded("gemm_all_constant");
  // a 0, bt 1, spec 2, state_in 3, y 4: [1, 2] times the transpose of [[1, 2], [3, 4],
  // [5, 6]] is [5, 11, 17].
  EXPECT_TRUE(graph.ops.empty());
  EXPECT_EQ(graph.slot_count, 7u);
  expect_tensor(graph.values[4], {1, 3}, {5, 11, 17});
}

// With B computed per frame there is nothing to transpose ahead, so the op keeps transB and no
// slot is added.
TEST(Pretransposition, GemmWithRuntimeBKeepsTransB) {
  const Graph graph = loaded("gemm_runtime_b");
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_TRUE(std::get<op::Gemm>(graph.ops[0].kind).transB);
  EXPECT_EQ(graph.slot_count, 5u);
}

// Each weight's last two axes are swapped per direction. For example, a [1, 6, 2] tensor holding 0
// to 11 becomes [1, 2, 6] with rows 0, 2, ..., 10 and 1, 3, ..., 11.
TEST(Pretransposition, GruWithConstantWeightsGetsTransposedCopies) {
  const Graph graph = loaded("gru_constant_weights");
  // w 0, r 1, spec 2, state_in 3, y 4, y_h 5, spec_e 6, state_out 7; W' 8, R' 9.
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_EQ(graph.slot_count, 10u);
  EXPECT_TRUE(std::get<op::Gru>(graph.ops[0].kind).weights_transposed);
  EXPECT_EQ(graph.ops[0].inputs, slots({2, 8, 9}));
  expect_tensor(graph.values[8], {1, 2, 6}, {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11});
  expect_tensor(graph.values[9], {1, 2, 6},
                {100, 102, 104, 106, 108, 110, 101, 103, 105, 107, 109, 111});
}

// If either weight is not constant, neither is transposed. The op keeps reading W from slot 0, and
// no slot is added.
TEST(Pretransposition, GruNeedsBothWeightsConstant) {
  for (const char* fixture : {"gru_runtime_r", "gru_two_inputs"}) {
    const Graph graph = loaded(fixture);
    ASSERT_EQ(graph.ops.size(), 1u) << fixture;
    EXPECT_FALSE(std::get<op::Gru>(graph.ops[0].kind).weights_transposed) << fixture;
    EXPECT_EQ(graph.ops[0].inputs[1], OptionalSlot{0}) << fixture;
    EXPECT_EQ(graph.slot_count, graph.values.size()) << fixture;
  }
  // w 0, spec 1, state_in 2, y 3, y_h 4, spec_e 5, state_out 6: no slot added.
  EXPECT_EQ(loaded("gru_runtime_r").slot_count, 7u);
}

// The fused product path needs both AVX2 and FMA on the processor the tests run on.
bool processor_fuses() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// Panels of the matrix in `slot`, or none on processors without the fused product.
void expect_panels_of(const Graph& graph, const RowPanels* panels, Slot slot) {
  if (!processor_fuses()) {
    EXPECT_EQ(panels, nullptr);
    return;
  }
  ASSERT_NE(panels, nullptr);
  const Tensor& matrix = *graph.values[slot];
  EXPECT_EQ(panels->k(), matrix.shape[matrix.shape.size() - 2]);
  EXPECT_EQ(panels->n(), matrix.shape.back());
}

// A Conv node reading `filters` as its filter bank, or without them filters computed
// from the state, in a model that passes the state through.
DecodedModel conv_model(std::optional<Tensor> filters) {
  DecodedModel model;
  if (filters) {
    model.initializers.push_back({"f", std::move(*filters)});
  } else {
    model.nodes.push_back(Node{"Identity", "", {"state_in"}, {"f"}, {}});
  }
  model.nodes.push_back(Node{"Conv", "", {"spec", "f"}, {"y"}, {}});
  pass_through(model);
  return model;
}

// Constant banks of at least one whole block of filters are set out, with AVX-512, in
// blocks holding each tap's weights side by side; the filters past the last whole block
// are left as they are.
TEST(Panels, ConstantConvFiltersAreSetOutInBlocks) {
  // 17 filters of 2 * 1 * 3 = 6 taps, each weight equal to its index. Block 0 must hold filter f's
  // tap t at tap * kFilters + f, which in the source is weights[f * 6 + t].
  const uint64_t taps = 2 * 1 * 3;
  std::vector<float> weights(17 * taps);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i);
  const Result<Graph> graph = build_graph(conv_model(Tensor::floats({17, 2, 1, 3}, weights)));
  ASSERT_TRUE(graph) << graph.error().message;
  const FilterBlocks* blocks = std::get<op::Conv>(graph->ops[0].kind).filter_blocks;
  // Blocks are built only when both AVX-512 Foundation and Vector Length are present; otherwise
  // the Conv reads its filters as they are.
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) {
    EXPECT_EQ(blocks, nullptr);
    return;
  }
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->filters(), 17u);
  EXPECT_EQ(blocks->taps(), taps);
  const float* block = blocks->block(0);
  // The block must start on a cache line.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kCacheLineBytes, 0u);
  for (uint64_t tap = 0; tap < taps; ++tap) {
    for (uint64_t f = 0; f < FilterBlocks::kFilters; ++f) {
      EXPECT_EQ(block[tap * FilterBlocks::kFilters + f], weights[f * taps + tap]);
    }
  }
}

// 15 filters make no whole block. The computed bank gives four ops: the Identity making f, the
// Conv at index 1, and the two pass-through Identities.
TEST(Panels, ConvFiltersFewerThanABlockOrComputedAreNotSetOut) {
  const Result<Graph> few =
      build_graph(conv_model(Tensor::floats({15, 1, 1, 1}, std::vector<float>(15, 1.0f))));
  ASSERT_TRUE(few) << few.error().message;
  EXPECT_EQ(std::get<op::Conv>(few->ops[0].kind).filter_blocks, nullptr);
  const Result<Graph> computed = build_graph(conv_model(std::nullopt));
  ASSERT_TRUE(computed) << computed.error().message;
  ASSERT_EQ(computed->ops.size(), 4u);
  EXPECT_EQ(std::get<op::Conv>(computed->ops[1].kind).filter_blocks, nullptr);
}

TEST(Panels, ConstantGemmAndGruWeightsAreSetOutForSingleRows) {
  const Graph gemm = loaded("gemm_constant_b");
  ASSERT_EQ(gemm.ops.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each Gemm's panels come from the matrix it actually reads, inputs[1]: the transposed copy
    // for ops 0 and 2 and b itself for op 1.
    expect_panels_of(gemm, std::get<op::Gemm>(gemm.ops[i].kind).b_panels,
                     *gemm.ops[i].inputs[1]);
  }
  EXPECT_EQ(std::get<op::Gemm>(loaded("gemm_runtime_b").ops[0].kind).b_panels, nullptr);

  const Graph gru = loaded("gru_constant_weights");
  const auto& params = std::get<op::Gru>(gru.ops[0].kind);
  expect_panels_of(gru, params.w_panels[0], 8);
  expect_panels_of(gru, params.r_panels[0], 9);
  // The model has one direction, so the second direction's panels stay null.
  EXPECT_EQ(params.w_panels[1], nullptr);
  for (const char* fixture : {"gru_runtime_r", "gru_two_inputs"}) {
    const Graph graph = loaded(fixture);
    const auto& runtime = std::get<op::Gru>(graph.ops[0].kind);
    // With either weight computed per frame, no direction gets panels, like weights_transposed
    // above.
    EXPECT_EQ(runtime.w_panels, (std::array<const RowPanels*, 2>{})) << fixture;
    EXPECT_EQ(runtime.r_panels, (std::array<const RowPanels*, 2>{})) << fixture;
  }
}

// Every matrix of a constant MatMul weight is set out, whatever its batch axes; a weight
// computed per frame is read as it is.
TEST(Panels, EveryMatrixOfAConstantMatMulStackIsSetOut) {
  DecodedModel model;
  // A [2, 3, 4, 5] weight is 2 * 3 = 6 matrices of 4 rows and 5 columns, each set out on its own.
  model.initializers.push_back({"b", Tensor::floats({2, 3, 4, 5}, std::vector<float>(120, 1.0f))});
  model.nodes.push_back(Node{"MatMul", "", {"spec", "b"}, {"y"}, {}});
  // state_in is computed per frame, so this MatMul gets no panels.
  model.nodes.push_back(Node{"MatMul", "", {"spec", "state_in"}, {"z"}, {}});
  pass_through(model);
  const Result<Graph> graph = build_graph(std::move(model));
  ASSERT_TRUE(graph) << graph.error().message;
  const auto& constant = std::get<op::MatMul>(graph->ops[0].kind).b_panels;
  EXPECT_TRUE(std::get<op::MatMul>(graph->ops[1].kind).b_panels.empty());
  if (!processor_fuses()) {
    EXPECT_TRUE(constant.empty());
    return;
  }
  ASSERT_EQ(constant.size(), 6u);
  for (const RowPanels* panels : constant) {
    ASSERT_NE(panels, nullptr);
    EXPECT_EQ(panels->k(), 4u);
    EXPECT_EQ(panels->n(), 5u);
  }
}

TEST(Panels, EveryMatrixOfAConstantFirstMatMulInputIsSetOutTransposed) {
  DecodedModel model;
  // A constant first input of [3, 4, 5] is 3 matrices, each set out transposed, so k is 5 and n is
  // 4.
  model.initializers.push_back({"a", Tensor::floats({3, 4, 5}, std::vector<float>(60, 1.0f))});
  model.initializers.push_back({"row", Tensor::floats({1, 5}, std::vector<float>(5, 1.0f))});
  model.nodes.push_back(Node{"MatMul", "", {"a", "spec"}, {"y"}, {}});
  model.nodes.push_back(Node{"MatMul", "", {"row", "spec"}, {"z"}, {}});
  pass_through(model);
  const Result<Graph> graph = build_graph(std::move(model));
  ASSERT_TRUE(graph) << graph.error().message;
  const auto& transposed = std::get<op::MatMul>(graph->ops[0].kind).a_transposed_panels;
  // A single row gains nothing from the panels.
  EXPECT_TRUE(std::get<op::MatMul>(graph->ops[1].kind).a_transposed_panels.empty());
  if (!processor_fuses()) {
    EXPECT_TRUE(transposed.empty());
    return;
  }
  ASSERT_EQ(transposed.size(), 3u);
  for (const RowPanels* panels : transposed) {
    ASSERT_NE(panels, nullptr);
    EXPECT_EQ(panels->k(), 5u);
    EXPECT_EQ(panels->n(), 4u);
  }
}

// Pre-transposition refuses a weight that is int64 or has fewer than two axes, with the messages
// below.
TEST(Pretransposition, RefusesWeightsThatAreNotFloatMatrices) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"gemm_int64_weight", "int64 values where floats were expected"},
      {"gemm_vector_weight", "a matrix with fewer than two dimensions"},
      {"gru_int64_recurrence", "int64 values where floats were expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fixture), c.message) << c.fixture;
}

}  // namespace
}  // namespace wd
