#include <algorithm>
#include <cstddef>
#include <span>

#include "frame_buffers.h"
#include "kernels.h"

namespace wd {

namespace {

// Where only leading axes are reduced: adds the blocks of x, each as long as the sums,
// one after another. Each sum then takes its terms in the order of x, as in the walk
// below.
void add_blocks(std::span<const float> x, std::vector<float>& sums) {
  const uint64_t width = sums.size();
  if (width == 0) return;
  for (uint64_t start = 0; start + width <= x.size(); start += width) {
    for (uint64_t j = 0; j < width; ++j) sums[j] += x[start + j];
  }
}

// Adds every element of x, in its order, onto the kept element with its own indices on
// the kept axes and index 0 on the reduced ones.
void add_at_kept_places(FloatView x, const FrameVector<bool>& reduced, const Shape& kept,
                        std::vector<float>& sums) {
  const FrameVector<uint64_t> kept_strides = strides(kept);
  FrameVector<int64_t> walk(x.rank(), 0);
  for (std::size_t axis = 0; axis < x.rank(); ++axis) {
    if (!reduced[axis]) walk[axis] = static_cast<int64_t>(kept_strides[axis]);
  }
  const FrameVector<int64_t> offsets = offset_table(x.dims(), walk);
  if (offsets.size() != x.data.size()) internal_fault("a tensor whose data does not fit its shape");
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    sums[static_cast<uint64_t>(offsets[i])] += x.data[i];
  }
}

}  // namespace

Result<Outputs> reduce_sum_kernel(const op::ReduceSum& params, Inputs inputs) {
  WD_TRY(const Tensor* x_tensor, input(inputs, 0));
  WD_TRY(const FloatView x, as_floats(*x_tensor));
  const Shape& dims = x.dims();
  const uint64_t rank = x.rank();

  std::span<const int64_t> listed;
  if (inputs.size() > 1 && inputs[1] != nullptr) {
    WD_TRY(listed, as_int64s(*inputs[1]));
  }
  FrameVector<bool> reduced(rank, false);
  if (listed.empty()) {
    Outputs outputs;
    if (params.noop_with_empty_axes) {
      outputs.push_back(Tensor::floats(dims, frame_copy(x.data)));
      return outputs;
    }
    reduced.assign(rank, true);
  } else {
    WD_TRY(const FrameVector<uint64_t> axes, normalize_axes(listed, rank));
    // A rank-0 tensor accepts axis 0 although it has no axis to mark; its one
    // value is then summed on its own.
    for (const uint64_t axis : axes) {
      if (axis < rank) reduced[axis] = true;
    }
  }

  Shape kept = dims;
  Shape dropped;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (reduced[axis]) {
      kept[axis] = 1;
    } else {
      dropped.push_back(dims[axis]);
    }
  }

  // Not larger than x, which exists; but x may hold no values while the kept
  // shape, with 1 in place of its zero sizes, is large.
  WD_TRY(const uint64_t count, checked_element_count(kept));

  std::vector<float> sums = frame_zeros(count);
  const auto first_kept = std::find(reduced.begin(), reduced.end(), false);
  if (std::find(first_kept, reduced.end(), true) == reduced.end()) {
    add_blocks(x.data, sums);
  } else {
    add_at_kept_places(x, reduced, kept, sums);
  }

  Outputs outputs;
  outputs.push_back(Tensor::floats(params.keepdims ? std::move(kept) : std::move(dropped),
                                   std::move(sums)));
  return outputs;
}

}  // namespace wd
