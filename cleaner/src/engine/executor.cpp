#include "executor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "work.h"

namespace wd {
namespace {

using KernelEntry = Result<Outputs> (*)(const OpKind&, Inputs, Tensor*);

// Kernels that cannot use an expiring input are not offered it.
template <typename Params, auto Kernel>
Result<Outputs> dispatch(const OpKind& kind, Inputs inputs, Tensor* expiring) {
  if constexpr (std::is_invocable_v<decltype(Kernel), const Params&, Inputs, Tensor*>) {
    return Kernel(std::get<Params>(kind), inputs, expiring);
  } else {
    return Kernel(std::get<Params>(kind), inputs);
  }
}

// One entry per operation kind, in the order of the OpKind variant.
constexpr std::array<KernelEntry, std::variant_size_v<OpKind>> kKernels = {
    dispatch<op::Unary, unary_kernel>,
    dispatch<op::Arithmetic, arithmetic_kernel>,
    dispatch<op::Reshape, reshape_kernel>,
    dispatch<op::Transpose, transpose_kernel>,
    dispatch<op::Slice, slice_kernel>,
    dispatch<op::Split, split_kernel>,
    dispatch<op::Squeeze, squeeze_kernel>,
    dispatch<op::Unsqueeze, unsqueeze_kernel>,
    dispatch<op::Concat, concat_kernel>,
    dispatch<op::Flatten, flatten_kernel>,
    dispatch<op::Gather, gather_kernel>,
    dispatch<op::ReduceSum, reduce_sum_kernel>,
    dispatch<op::Conv, conv_kernel>,
    dispatch<op::Gemm, gemm_kernel>,
    dispatch<op::MatMul, matmul_kernel>,
    dispatch<op::LayerNormalization, layer_normalization_kernel>,
    dispatch<op::Gru, gru_kernel>,
};

constexpr uint64_t kSpectrumValues = 322;

CleanError step_failure(std::string message) { return CleanError::other(std::move(message)); }

uint64_t value_count(const Tensor& tensor) { return tensor.f32.size() + tensor.i64.size(); }

std::vector<std::size_t> last_reads(const Graph& graph) {
  std::vector<std::size_t> last_read(graph.slot_count, 0);
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    for (const OptionalSlot& slot : graph.ops[i].inputs) {
      if (slot && *slot < last_read.size()) last_read[*slot] = i;
    }
  }
  for (const Slot slot : graph.outputs) {
    if (slot < last_read.size()) last_read[slot] = graph.ops.size();
  }
  return last_read;
}

const Tensor* constant_at(const Graph& graph, const OptionalSlot& slot) {
  const bool constant = slot && *slot < graph.values.size() && graph.values[*slot];
  return constant ? &*graph.values[*slot] : nullptr;
}

// A slot that can hold a value of the frame; none for an absent input or a constant.
OptionalSlot frame_slot(const Graph& graph, const OptionalSlot& slot) {
  if (!slot || *slot >= graph.slot_count || constant_at(graph, slot) != nullptr) return {};
  return slot;
}

OptionalSlot expiring_slot(const Graph& graph, const Op& op, std::size_t position,
                           std::span<const std::size_t> last_read) {
  if (op.inputs.empty()) return {};
  const OptionalSlot slot = frame_slot(graph, op.inputs[0]);
  if (!slot || last_read[*slot] != position) return {};
  if (std::find(op.inputs.begin() + 1, op.inputs.end(), op.inputs[0]) != op.inputs.end()) {
    return {};
  }
  return slot;
}

// How each operation moves the values of its data input, worked out from inputs that
// are all constants but the first.
std::vector<MoveKind> movement_kinds(const Graph& graph) {
  std::vector<MoveKind> moves;
  for (const Op& op : graph.ops) {
    bool constant_rest = !op.inputs.empty();
    for (std::size_t i = 1; i < op.inputs.size(); ++i) {
      constant_rest = constant_rest && (!op.inputs[i] || constant_at(graph, op.inputs[i]));
    }
    const bool in_place = std::holds_alternative<op::Reshape>(op.kind) ||
                          std::holds_alternative<op::Squeeze>(op.kind) ||
                          std::holds_alternative<op::Unsqueeze>(op.kind) ||
                          std::holds_alternative<op::Flatten>(op.kind);
    const bool by_reads = std::holds_alternative<op::Transpose>(op.kind) ||
                          std::holds_alternative<op::Slice>(op.kind) ||
                          std::holds_alternative<op::Split>(op.kind);
    moves.push_back(!constant_rest ? MoveKind::None
                    : in_place     ? MoveKind::InPlace
                    : by_reads     ? MoveKind::ByReads
                                   : MoveKind::None);
  }
  return moves;
}

// The results of a move made before, made again of an input of the same shape.
Outputs repeated_move(MoveKind kind, const KeptMove& kept, const Tensor& x, Tensor* expiring) {
  Outputs outputs;
  for (const KeptMove::Read& read : kept.reads) {
    Shape shape(read.shape.begin(), read.shape.end());
    std::vector<float> data = kind == MoveKind::ByReads
                                  ? gather_strided(x.f32, shape, read.offset, read.strides)
                              : expiring != nullptr ? std::move(expiring->f32)
                                                    : frame_copy(x.f32);
    outputs.push_back(Tensor::floats(std::move(shape), std::move(data)));
  }
  return outputs;
}

Result<StridedReads> strided_reads(const OpKind& kind, Inputs inputs) {
  if (const auto* transpose = std::get_if<op::Transpose>(&kind)) {
    return transpose_reads(*transpose, inputs);
  }
  if (const auto* slice = std::get_if<op::Slice>(&kind)) return slice_reads(*slice, inputs);
  if (const auto* split = std::get_if<op::Split>(&kind)) return split_reads(*split, inputs);
  internal_fault("strided reads of an operation that does not read so");
}

std::vector<Slot> frame_slots(const Graph& graph) {
  std::vector<Slot> slots;
  for (const Slot slot : graph.inputs) {
    if (slot < graph.slot_count) slots.push_back(slot);
  }
  for (const Op& op : graph.ops) {
    for (const OptionalSlot& slot : op.outputs) {
      if (slot && *slot < graph.slot_count) slots.push_back(*slot);
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

}  // namespace

Result<Outputs> evaluate_op(const OpKind& kind, Inputs inputs, Tensor* expiring) {
  if (expiring != nullptr && (inputs.empty() || inputs[0] != expiring)) {
    internal_fault("an expiring tensor that is not input 0");
  }
  return kKernels[kind.index()](kind, inputs, expiring);
}

FrameRunner::FrameRunner(const Graph& graph)
    : graph_(graph),
      last_read_(last_reads(graph)),
      frame_slots_(frame_slots(graph)),
      moves_(movement_kinds(graph)),
      kept_moves_(graph.ops.size()),
      values_(graph.slot_count),
      buffers_(graph.slot_count) {
  for (std::size_t position = 0; position < graph.ops.size(); ++position) {
    const Op& op = graph.ops[position];
    release_starts_.push_back(releases_.size());
    for (const OptionalSlot& slot : op.inputs) {
      const OptionalSlot read = frame_slot(graph, slot);
      inputs_.push_back(InputSource{constant_at(graph, slot), read});
      const auto run = releases_.begin() + static_cast<std::ptrdiff_t>(release_starts_.back());
      if (read && last_read_[*read] == position &&
          std::find(run, releases_.end(), *read) == releases_.end()) {
        releases_.push_back(*read);
      }
    }
    expiring_slots_.push_back(expiring_slot(graph, op, position, last_read_));
  }
  release_starts_.push_back(releases_.size());
}

void FrameRunner::release(std::optional<Tensor>& value) {
  if (!value) return;
  buffers_.give(std::move(value->f32));
  value.reset();
}

Result<Outputs> FrameRunner::run_op(const Op& op, std::size_t position, Tensor* expiring) {
  const Tensor* x = op_inputs_.empty() ? nullptr : op_inputs_[0];
  const MoveKind kind = moves_[position];
  KeptMove& kept = kept_moves_[position];
  if (kind == MoveKind::None || x == nullptr || x->type != ElementType::F32) {
    return evaluate_op(op.kind, op_inputs_, expiring);
  }
  if (kept.known &&
      std::equal(x->shape.begin(), x->shape.end(), kept.from.begin(), kept.from.end())) {
    return repeated_move(kind, kept, *x, expiring);
  }
  kept.known = false;
  kept.from.assign(x->shape.begin(), x->shape.end());
  kept.reads.clear();
  if (kind == MoveKind::InPlace) {
    Result<Outputs> results = evaluate_op(op.kind, op_inputs_, expiring);
    if (!results || results->size() != 1) return results;
    const Shape& shape = (*results)[0].shape;
    kept.reads.push_back(KeptMove::Read{{shape.begin(), shape.end()}, 0, {}});
    kept.known = true;
    return results;
  }
  WD_TRY(StridedReads reads, strided_reads(op.kind, op_inputs_));
  for (const StridedRead& read : reads) {
    kept.reads.push_back(KeptMove::Read{{read.shape.begin(), read.shape.end()},
                                        read.offset,
                                        {read.strides.begin(), read.strides.end()}});
  }
  kept.known = true;
  return gathered(x->f32, std::move(reads));
}

// Input 0 of the operation at `position` when a kernel may take it over.
Tensor* FrameRunner::expiring_input(std::size_t position) {
  const OptionalSlot& slot = expiring_slots_[position];
  return slot && values_[*slot] ? &*values_[*slot] : nullptr;
}

// Drops the values whose last reader is the operation at `position`, so that the
// operations after it reuse their memory while it is still in the cache.
void FrameRunner::release_read_values(std::size_t position) {
  for (std::size_t i = release_starts_[position]; i < release_starts_[position + 1]; ++i) {
    release(values_[releases_[i]]);
  }
}

Result<Tensor, CleanError> FrameRunner::collect_output(Slot slot) {
  std::optional<Tensor> found;
  if (slot < values_.size() && values_[slot]) {
    found = std::move(values_[slot]);
    values_[slot].reset();
  } else if (slot < graph_.values.size() && graph_.values[slot]) {
    found = *graph_.values[slot];
  }
  if (!found || found->type != ElementType::F32) {
    return step_failure("an output was never computed");
  }
  return std::move(*found);
}

Result<std::span<const float>, CleanError> FrameRunner::step(uint64_t expected_state_length,
                                                             std::span<const float> spectrum,
                                                             std::vector<float>& state) {
  // A spectrum of another length would make a tensor whose data does not match its
  // shape; the cleaning run never passes one.
  if (spectrum.size() != kSpectrumValues) internal_fault("a frame spectrum of the wrong length");
  const PoolScope scope(buffers_, arena_);
  // Values no operation reads stay until the next frame begins.
  for (const Slot slot : frame_slots_) release(values_[slot]);
  buffers_.give(std::move(spectrum_out_));
  arena_.rewind();
  std::vector<float> state_data = std::exchange(state, {});
  const uint64_t state_length = state_data.size();
  std::array<Tensor, 2> frame_inputs = {
      Tensor::floats({1, 1, 161, 2}, frame_copy(spectrum)),
      Tensor::floats({state_length}, std::move(state_data)),
  };

  for (std::size_t i = 0; i < graph_.inputs.size() && i < frame_inputs.size(); ++i) {
    const Slot slot = graph_.inputs[i];
    if (slot >= values_.size()) internal_fault("graph input slot out of range");
    values_[slot] = std::move(frame_inputs[i]);
  }

  // The values of the frame are counted as if every one were kept until the frame
  // ends, so together they are held to the bound of one tensor, their sizes counted
  // with their values: a small graph must not keep many just under it, nor many
  // shapes of a great many axes. Their work is bounded together too, as many
  // operations each within the bound of one could add up to hours per frame.
  uint64_t computed_count = 0;
  WorkBudget frame_work;
  const InputSource* source = inputs_.data();
  for (std::size_t position = 0; position < graph_.ops.size(); ++position) {
    const Op& op = graph_.ops[position];
    op_inputs_.clear();
    for (std::size_t i = 0; i < op.inputs.size(); ++i, ++source) {
      const bool computed = source->slot && values_[*source->slot];
      op_inputs_.push_back(source->constant ? source->constant
                           : computed       ? &*values_[*source->slot]
                                            : nullptr);
    }
    Tensor* expiring = expiring_input(position);
    const uint64_t expiring_count = expiring ? value_count(*expiring) : 0;
    Result<Outputs> results = run_op(op, position, expiring);
    if (!results) return step_failure(std::move(results).error().message);
    // Values a kernel took over from the expiring input were read all the same.
    uint64_t work = operation_work(op.kind, op_inputs_, *results);
    if (expiring && __builtin_add_overflow(work, expiring_count - value_count(*expiring), &work)) {
      work = UINT64_MAX;
    }
    if (!frame_work.spend(work)) {
      return step_failure("the frame's operations need too much work together");
    }
    // Released before the results are stored, so that a result written into the
    // slot it was computed from is kept like any other.
    release_read_values(position);
    Outputs& produced = *results;
    for (std::size_t k = 0; k < produced.size(); ++k) {
      // A result the graph does not name keeps its buffer for the next frame all the same.
      if (k >= op.outputs.size() || !op.outputs[k]) {
        buffers_.give(std::move(produced[k].f32));
        continue;
      }
      const Slot slot = *op.outputs[k];
      if (slot >= values_.size()) internal_fault("operation output slot out of range");
      computed_count +=
          produced[k].f32.size() + produced[k].i64.size() + produced[k].shape.size();
      if (computed_count > kMaxElements) {
        return step_failure("the frame's values hold too many values together");
      }
      release(values_[slot]);
      values_[slot] = std::move(produced[k]);
    }
  }

  FrameVector<Tensor> collected;
  collected.reserve(graph_.outputs.size());
  for (const Slot slot : graph_.outputs) {
    WD_TRY(Tensor tensor, collect_output(slot));
    collected.push_back(std::move(tensor));
  }
  if (collected.empty()) return step_failure("the model gave no state");
  if (collected.size() == 1) return step_failure("the model gave no output");
  Tensor& next_state = collected.back();
  Tensor& spectrum_out = collected[collected.size() - 2];
  if (next_state.f32.size() != expected_state_length ||
      spectrum_out.f32.size() != kSpectrumValues) {
    return step_failure("the model's outputs have the wrong size");
  }
  state = std::move(next_state.f32);
  spectrum_out_ = std::move(spectrum_out.f32);
  return std::span<const float>(spectrum_out_);
}

}  // namespace wd
