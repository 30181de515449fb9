// Running a built graph: one operation, or one audio frame through the whole graph.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "../lib/clean_error.h"
#include "frame_buffers.h"
#include "graph.h"
#include "kernels.h"
#include "result.h"

namespace wd {

// Evaluates one operation on its inputs (null for an absent input). Used both for
// folding at load time and for every frame, so both compute identically. expiring,
// when given, is inputs[0] and nothing reads it after this operation: a kernel whose
// result has X's values or is computed from them place by place may take X's data
// over for it instead of copying it or allocating anew, leaving X without data (and
// only when it succeeds). No result depends on whether it does.
Result<Outputs> evaluate_op(const OpKind& kind, Inputs inputs, Tensor* expiring = nullptr);

// Operations that only move the values of their data input, with constant other
// inputs: Reshape, Squeeze, Unsqueeze and Flatten keep them in place under a new shape;
// Transpose, Slice and Split read them out in strided runs.
enum class MoveKind : uint8_t { None, InPlace, ByReads };

// What such an operation made of an input of the shape `from`: while the input keeps
// that shape, the results are made the same way again, without the kernel working it
// out anew.
struct KeptMove {
  struct Read {
    std::vector<uint64_t> shape;
    int64_t offset = 0;
    std::vector<int64_t> strides;
  };
  bool known = false;
  std::vector<uint64_t> from;
  std::vector<Read> reads;  // one per result; for a move in place, its shape alone
};

// Runs a graph frame after frame. What depends only on the graph, each value's last
// reader, is worked out once, and how the moving operations moved their inputs is kept
// while the inputs' shapes stay the same. The frame's value table is kept from one frame
// to the next, and so is the data of the values, which the next frame's results are
// written into; the frame's small blocks come from an arena of the runner. The graph
// must outlive the runner.
class FrameRunner {
 public:
  explicit FrameRunner(const Graph& graph);

  // Runs every operation of the graph once for one frame. spectrum holds 322 values
  // (161 bins, real and imaginary). The state vector is taken over; on success it
  // holds "state_out" and the result is "spec_e", which stays valid until the next
  // step; on failure the state is left empty.
  Result<std::span<const float>, CleanError> step(uint64_t expected_state_length,
                                                  std::span<const float> spectrum,
                                                  std::vector<float>& state);

 private:
  Result<Outputs> run_op(const Op& op, std::size_t position, Tensor* expiring);
  Tensor* expiring_input(std::size_t position);
  void release_read_values(std::size_t position);
  void release(std::optional<Tensor>& value);
  Result<Tensor, CleanError> collect_output(Slot slot);

  const Graph& graph_;
  // Declared before everything that may hold its blocks, so that it outlives them.
  FrameArena arena_;
  // Per slot, the position in the graph's operations of the last one that reads it; one
  // past the last operation for a graph output, which must survive them all.
  std::vector<std::size_t> last_read_;
  // Per input of every operation, in order, the constant it names, or else the slot of
  // the frame value it reads (none for an absent input). A constant is seen before a
  // value of the same slot.
  struct InputSource {
    const Tensor* constant = nullptr;
    OptionalSlot slot;
  };
  std::vector<InputSource> inputs_;
  // Per operation, the slot of its input 0 when that is a value of the frame that no
  // later operation reads and no other input of this one names: a kernel may take it
  // over.
  std::vector<OptionalSlot> expiring_slots_;
  // The slots whose last reader is each operation, one run per operation in order;
  // release_starts_ holds where each run starts, and where the last one ends.
  std::vector<Slot> releases_;
  std::vector<std::size_t> release_starts_;
  // The slots that may hold a value of the frame: those of the graph's inputs and of the
  // operations' outputs.
  std::vector<Slot> frame_slots_;
  std::vector<MoveKind> moves_;
  std::vector<KeptMove> kept_moves_;
  std::vector<std::optional<Tensor>> values_;
  std::vector<const Tensor*> op_inputs_;
  BufferPool buffers_;
  std::vector<float> spectrum_out_;
};

}  // namespace wd
