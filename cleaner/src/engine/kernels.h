// The operator kernels, one per operation kind, in the form the executor calls:
// the operation's parameters and its input list in, the output tensors or a failure
// message out. Kernels never see slots or names. A kernel that takes `expiring` may
// take over that tensor's data, which the executor passes only when it is input 0
// and nothing reads it afterwards (see evaluate_op).
#pragma once

#include <vector>

#include "graph.h"
#include "result.h"
#include "tensor.h"

namespace wd {

using Outputs = FrameVector<Tensor>;

// Element-wise (elementwise.cpp)
Result<Outputs> unary_kernel(const op::Unary& params, Inputs inputs,
                             Tensor* expiring = nullptr);
Result<Outputs> arithmetic_kernel(const op::Arithmetic& params, Inputs inputs,
                                  Tensor* expiring = nullptr);

// Shape and indexing (shape_ops.cpp)
Result<Outputs> reshape_kernel(const op::Reshape& params, Inputs inputs,
                               Tensor* expiring = nullptr);
Result<Outputs> transpose_kernel(const op::Transpose& params, Inputs inputs);
Result<Outputs> slice_kernel(const op::Slice& params, Inputs inputs);
Result<Outputs> split_kernel(const op::Split& params, Inputs inputs);
Result<Outputs> squeeze_kernel(const op::Squeeze& params, Inputs inputs,
                               Tensor* expiring = nullptr);
Result<Outputs> unsqueeze_kernel(const op::Unsqueeze& params, Inputs inputs,
                                 Tensor* expiring = nullptr);
Result<Outputs> concat_kernel(const op::Concat& params, Inputs inputs);
Result<Outputs> flatten_kernel(const op::Flatten& params, Inputs inputs,
                               Tensor* expiring = nullptr);
Result<Outputs> gather_kernel(const op::Gather& params, Inputs inputs);

// Reduction (reduce.cpp)
Result<Outputs> reduce_sum_kernel(const op::ReduceSum& params, Inputs inputs);

// Convolution (conv.cpp)
Result<Outputs> conv_kernel(const op::Conv& params, Inputs inputs);

// Gemm and MatMul (gemm.cpp)
Result<Outputs> gemm_kernel(const op::Gemm& params, Inputs inputs);
Result<Outputs> matmul_kernel(const op::MatMul& params, Inputs inputs);

// LayerNormalization (layernorm.cpp)
Result<Outputs> layer_normalization_kernel(const op::LayerNormalization& params, Inputs inputs,
                                           Tensor* expiring = nullptr);

// GRU (gru.cpp)
Result<Outputs> gru_kernel(const op::Gru& params, Inputs inputs);

// How Transpose, Slice and Split read their results out of input 0, each result one
// strided gather (see gather_strided); the kernels are these reads, gathered. The
// reads depend only on the parameters, on the shape of input 0 and on the values of the
// other inputs. (shape_ops.cpp)
struct StridedRead {
  Shape shape;
  int64_t offset = 0;
  FrameVector<int64_t> strides;
};
using StridedReads = FrameVector<StridedRead>;
Result<StridedReads> transpose_reads(const op::Transpose& params, Inputs inputs);
Result<StridedReads> slice_reads(const op::Slice& params, Inputs inputs);
Result<StridedReads> split_reads(const op::Split& params, Inputs inputs);
// The results of reads out of x, in their order.
Outputs gathered(std::span<const float> x, StridedReads reads);

// Axis permutation (shape_ops.cpp). perm holds rank distinct axes; not validated here.
Tensor permute_axes(FloatView x, std::span<const uint64_t> perm);
// The last two axes exchanged; fails with "a matrix with fewer than two dimensions".
Result<Tensor> swap_last_axes(FloatView x);

}  // namespace wd
