// Building the executable graph from a decoded model: the interface check, slots
// for every value name, constant folding and pre-transposition of constant weights.
#include "builder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor.h"
#include "filter_blocks.h"
#include "product.h"
#include "kernels.h"
#include "work.h"

namespace wd {
namespace {

using ValueTable = std::vector<std::optional<Tensor>>;

// Slots are numbered from 0 in order of first appearance of a name.
class SlotNames {
 public:
  Slot slot(const std::string& name) {
    return slots_.try_emplace(name, slots_.size()).first->second;
  }
  OptionalSlot optional_slot(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return slot(name);
  }
  bool contains(const std::string& name) const { return slots_.contains(name); }
  uint64_t count() const { return slots_.size(); }

 private:
  std::unordered_map<std::string, Slot> slots_;
};

void append_quoted(std::string& out, const std::string& name) {
  out += '"';
  for (const char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

Status<> check_interface(const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  const std::vector<std::string> expected_inputs = {"spec", "state_in"};
  const std::vector<std::string> expected_outputs = {"spec_e", "state_out"};
  if (inputs == expected_inputs && outputs == expected_outputs) return Ok{};
  return fail("a model with inputs " + name_list(inputs) + " and outputs " + name_list(outputs));
}

bool holds_constant(const ValueTable& values, const OptionalSlot& slot) {
  return slot && values[*slot].has_value();
}

// Constants made while the graph is built (folded results, weights with their axes
// swapped) live as long as the graph, so together they are held to the bound of one
// tensor, their sizes counted with their values: a small file must not keep many
// tensors just under it, nor many shapes of a great many axes, nor many copies of one
// weight.
Status<> hold_constant(uint64_t& held, uint64_t values, uint64_t axes) {
  held += values + axes;
  if (held > kMaxElements) return fail("the constants hold too many values together");
  return Ok{};
}

// Evaluates an operation whose inputs are all constants and stores its results as
// constants. Their work is bounded together as well, so that many operations each
// within the bound of one cannot add up to hours.
Status<> fold(const Op& op, ValueTable& values, uint64_t& constant_count, WorkBudget& work) {
  std::vector<const Tensor*> inputs;
  inputs.reserve(op.inputs.size());
  for (const OptionalSlot& slot : op.inputs) inputs.push_back(slot ? &*values[*slot] : nullptr);
  Result<Outputs> results = evaluate_op(op.kind, inputs);
  if (!results) return fail("folding: " + results.error().message);
  if (!work.spend(operation_work(op.kind, inputs, *results))) {
    return fail("folding: the operations need too much work together");
  }
  for (std::size_t k = 0; k < results->size() && k < op.outputs.size(); ++k) {
    if (!op.outputs[k]) continue;
    Tensor& result = (*results)[k];
    const Status<> held =
        hold_constant(constant_count, result.f32.size() + result.i64.size(), result.shape.size());
    if (!held) return fail("folding: " + held.error().message);
    values[*op.outputs[k]] = std::move(result);
  }
  return Ok{};
}

// Replaces the constant weight of input i by a copy with its last two axes swapped,
// in a new slot; the original stays for any other operation that reads it.
Status<> pretranspose(Op& op, std::size_t i, ValueTable& values, uint64_t& constant_count) {
  WD_TRY(const FloatView weight, as_floats(*values[*op.inputs[i]]));
  WD_CHECK(hold_constant(constant_count, weight.data.size(), weight.rank()));
  WD_TRY(Tensor swapped, swap_last_axes(weight));
  values.emplace_back(std::move(swapped));
  op.inputs[i] = values.size() - 1;
  return Ok{};
}

// Constant weights set out for the kernels (panels for the fused single-row products,
// filter blocks for the convolutions), kept by the graph and held together to the bound
// of one tensor: many operations sharing one large weight, or weights of very few
// columns padded to a whole vector, must not multiply the model in memory. Past the
// bound, the kernels read the weights in their own layout.
class PanelBudget {
 public:
  explicit PanelBudget(Graph& graph) : graph_(graph) {}

  const RowPanels* arrange(std::span<const float> b, uint64_t k, uint64_t n) {
    return keep(RowPanels::padded_values(k, n), [&] { return RowPanels::arrange(b, k, n); },
                graph_.panels);
  }

  // Every k x n matrix of a stack, or none of them when the stack does not fit whole.
  std::vector<const RowPanels*> arrange_stack(std::span<const float> stack, uint64_t matrices,
                                              uint64_t k, uint64_t n) {
    uint64_t values = 0;
    if (__builtin_mul_overflow(matrices, RowPanels::padded_values(k, n), &values) ||
        values > left_) {
      return {};
    }
    std::vector<const RowPanels*> panels;
    for (uint64_t i = 0; i < matrices; ++i) {
      const RowPanels* arranged = arrange(stack.subspan(i * k * n, k * n), k, n);
      if (arranged == nullptr) return {};
      panels.push_back(arranged);
    }
    return panels;
  }

  const FilterBlocks* arrange_filters(std::span<const float> weights, uint64_t filters,
                                      uint64_t taps) {
    return keep(FilterBlocks::block_values(filters, taps),
                [&] { return FilterBlocks::arrange(weights, filters, taps); },
                graph_.filter_blocks);
  }

 private:
  template <typename Arrange, typename Kept>
  auto keep(uint64_t values, Arrange&& arrange, std::vector<std::shared_ptr<const Kept>>& kept)
      -> const Kept* {
    if (values > left_) return nullptr;
    std::shared_ptr<const Kept> arranged = arrange();
    if (!arranged) return nullptr;
    left_ -= values;
    kept.push_back(std::move(arranged));
    return kept.back().get();
  }

  Graph& graph_;
  uint64_t left_ = kMaxElements;
};

const RowPanels* matrix_panels(const ValueTable& values, const OptionalSlot& slot,
                               PanelBudget& budget) {
  if (!holds_constant(values, slot)) return nullptr;
  const Result<FloatView> matrix = as_floats(*values[*slot]);
  if (!matrix || matrix->rank() != 2) return nullptr;
  return budget.arrange(matrix->data, matrix->dims()[0], matrix->dims()[1]);
}

// A constant of two or more dimensions, a stack of matrices; none otherwise.
std::optional<FloatView> constant_stack(const ValueTable& values, const OptionalSlot& slot) {
  if (!holds_constant(values, slot)) return std::nullopt;
  const Result<FloatView> stack = as_floats(*values[*slot]);
  if (!stack || stack->rank() < 2) return std::nullopt;
  return *stack;
}

// The panels of every matrix of a constant B, in the row-major order of its batch axes.
std::vector<const RowPanels*> stacked_panels(const ValueTable& values, const OptionalSlot& slot,
                                             PanelBudget& budget) {
  const std::optional<FloatView> stack = constant_stack(values, slot);
  if (!stack) return {};
  const uint64_t k = stack->dims()[stack->rank() - 2];
  const uint64_t n = stack->dims().back();
  if (k == 0 || n == 0) return {};
  return budget.arrange_stack(stack->data, stack->data.size() / (k * n), k, n);
}

// The panels of every matrix of a constant A of more than one row, each transposed, in
// the row-major order of its batch axes.
std::vector<const RowPanels*> transposed_stack_panels(const ValueTable& values,
                                                      const OptionalSlot& slot,
                                                      PanelBudget& budget) {
  const std::optional<FloatView> stack = constant_stack(values, slot);
  if (!stack) return {};
  const uint64_t m = stack->dims()[stack->rank() - 2];
  const uint64_t k = stack->dims().back();
  if (m < 2 || k == 0) return {};
  const Result<Tensor> transposed = swap_last_axes(*stack);
  if (!transposed) return {};
  return budget.arrange_stack(transposed->f32, transposed->f32.size() / (k * m), k, m);
}

// The panels of each direction's matrix of a transposed GRU weight, [directions, k, n];
// none when its shape does not have that form, which the kernel then refuses.
std::array<const RowPanels*, 2> direction_panels(const ValueTable& values, Slot slot,
                                                 const op::Gru& gru, PanelBudget& budget) {
  const uint64_t directions = gru.direction == GruDirection::Bidirectional ? 2 : 1;
  const Result<FloatView> matrices = as_floats(*values[slot]);
  if (!matrices || matrices->rank() != 3 || matrices->dims()[0] != directions) return {};
  const uint64_t k = matrices->dims()[1];
  const uint64_t n = matrices->dims()[2];
  const std::vector<const RowPanels*> stack =
      budget.arrange_stack(matrices->data, directions, k, n);
  std::array<const RowPanels*, 2> panels = {};
  std::copy(stack.begin(), stack.end(), panels.begin());
  return panels;
}

// The blocks of a constant four-dimensional filter bank; none for any other shape, which
// the kernel then refuses or reads as it is.
const FilterBlocks* conv_filter_blocks(const ValueTable& values, const OptionalSlot& slot,
                                       PanelBudget& budget) {
  if (!holds_constant(values, slot)) return nullptr;
  const Result<FloatView> filters = as_floats(*values[*slot]);
  if (!filters || filters->rank() != 4) return nullptr;
  const Shape& dims = filters->dims();
  const Result<uint64_t> count = checked_element_count(dims);
  if (!count || *count != filters->data.size() || dims[0] == 0) return nullptr;
  return budget.arrange_filters(filters->data, dims[0], *count / dims[0]);
}

// Lets the per-frame kernels read constant Conv, Gemm, MatMul and GRU weights in the
// layout they prefer instead of transposing them on every frame.
Status<> prepare(Op& op, ValueTable& values, PanelBudget& budget, uint64_t& constant_count) {
  if (auto* conv = std::get_if<op::Conv>(&op.kind)) {
    if (op.inputs.size() > 1) {
      conv->filter_blocks = conv_filter_blocks(values, op.inputs[1], budget);
    }
  } else if (auto* gemm = std::get_if<op::Gemm>(&op.kind)) {
    if (gemm->transB && op.inputs.size() > 1 && holds_constant(values, op.inputs[1])) {
      WD_CHECK(pretranspose(op, 1, values, constant_count));
      gemm->transB = false;
    }
    if (!gemm->transB && op.inputs.size() > 1) {
      gemm->b_panels = matrix_panels(values, op.inputs[1], budget);
    }
  } else if (auto* matmul = std::get_if<op::MatMul>(&op.kind)) {
    if (op.inputs.size() > 1) {
      matmul->b_panels = stacked_panels(values, op.inputs[1], budget);
      matmul->a_transposed_panels = transposed_stack_panels(values, op.inputs[0], budget);
    }
  } else if (auto* gru = std::get_if<op::Gru>(&op.kind)) {
    if (!gru->weights_transposed && op.inputs.size() > 2 &&
        holds_constant(values, op.inputs[1]) && holds_constant(values, op.inputs[2])) {
      WD_CHECK(pretranspose(op, 1, values, constant_count));
      WD_CHECK(pretranspose(op, 2, values, constant_count));
      gru->weights_transposed = true;
    }
    if (gru->weights_transposed && op.inputs.size() > 2 &&
        holds_constant(values, op.inputs[1]) && holds_constant(values, op.inputs[2])) {
      gru->w_panels = direction_panels(values, *op.inputs[1], *gru, budget);
      gru->r_panels = direction_panels(values, *op.inputs[2], *gru, budget);
    }
  }
  return Ok{};
}

}  // namespace

Result<Graph> load_graph(std::span<const uint8_t> bytes) {
  WD_TRY(DecodedModel model, decode_model(bytes));
  return build_graph(std::move(model));
}

Result<Graph> build_graph(DecodedModel model) {
  Graph graph;
  SlotNames names;
  ValueTable& values = graph.values;

  for (Initializer& initializer : model.initializers) {
    const Slot slot = names.slot(initializer.name);
    if (values.size() <= slot) values.resize(slot + 1);
    values[slot] = std::move(initializer.tensor);
  }

  // An input that is also an initializer is a constant, not something fed per frame.
  std::vector<std::string> inputs;
  for (const std::string& name : model.input_names) {
    if (!names.contains(name)) inputs.push_back(name);
  }
  WD_CHECK(check_interface(inputs, model.output_names));
  for (const std::string& name : inputs) graph.inputs.push_back(names.slot(name));

  std::vector<Op> built;
  built.reserve(model.nodes.size());
  for (const Node& node : model.nodes) {
    WD_TRY(OpKind kind, build_op_kind(node));
    Op op{std::move(kind), {}, {}};
    for (const std::string& name : node.inputs) op.inputs.push_back(names.optional_slot(name));
    for (const std::string& name : node.outputs) op.outputs.push_back(names.optional_slot(name));
    built.push_back(std::move(op));
  }

  for (const std::string& name : model.output_names) graph.outputs.push_back(names.slot(name));
  values.resize(names.count());

  // In file order, so a chain of operations on constants folds in this one pass.
  uint64_t constant_count = 0;
  WorkBudget folding_work;
  PanelBudget panel_budget(graph);
  for (Op& op : built) {
    bool constant = true;
    for (const OptionalSlot& slot : op.inputs) constant = constant && (!slot || values[*slot]);
    if (constant) {
      WD_CHECK(fold(op, values, constant_count, folding_work));
    } else {
      WD_CHECK(prepare(op, values, panel_budget, constant_count));
      graph.ops.push_back(std::move(op));
    }
  }

  graph.slot_count = values.size();
  graph.metadata = std::move(model.metadata);
  return graph;
}

}  // namespace wd
