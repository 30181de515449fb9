"""What the generated benchmark models of the cleaner's family have in common: the
model contract (inputs "spec" and "state_in", outputs "spec_e" and "state_out", the
signal-processing metadata), seeded random weights, the layers that keep their past in
the state, and the command line of every generator.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BINS = 161
# Slice ends that run to the end of their axis, forwards and backwards.
TO_THE_END = np.iinfo(np.int64).max
TO_THE_START = np.iinfo(np.int64).min

node = helper.make_node


class Weights:
    """Random float constants drawn in the order they are asked for, so that a seed
    always gives the same model."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def weight(self, name, shape, fan_in):
        values = self.rng.standard_normal(shape) / np.sqrt(fan_in)
        return numpy_helper.from_array(values.astype(np.float32), name)

    def bias(self, name, size):
        values = 0.01 * self.rng.standard_normal(size)
        return numpy_helper.from_array(values.astype(np.float32), name)

    def gru(self, prefix, directions, inputs, hidden):
        return [self.weight(prefix + "_w", [directions, 3 * hidden, inputs], inputs),
                self.weight(prefix + "_r", [directions, 3 * hidden, hidden], hidden),
                self.bias(prefix + "_b", [directions, 6 * hidden])]


def ones(name, size):
    return numpy_helper.from_array(np.ones(size, np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def add_part(constants, nodes, part):
    """Appends the (constants, nodes) of a layer to those of the model."""
    part_constants, part_nodes = part
    constants += part_constants
    nodes += part_nodes


def causal_conv(name, context, x, frames_kept, **attributes):
    """A rectified convolution over (time, frequency), with the weights name + "_w" and
    name + "_b", whose kernel reaches back over the frames before this one: `context`
    holds the last `frames_kept` frames of its input, `x` this frame's. Writes `name`
    and the next context, name + "_context". Returns (constants, nodes)."""
    constants = [ints(name + "_kept_from", [-frames_kept]), ints(name + "_kept_to", [TO_THE_END]),
                 ints(name + "_time_axis", [2])]
    nodes = [
        node("Concat", [context, x], [name + "_in"], axis=2),
        node("Conv", [name + "_in", name + "_w", name + "_b"], [name + "_out"], **attributes),
        node("Relu", [name + "_out"], [name]),
        node("Slice", [name + "_in", name + "_kept_from", name + "_kept_to", name + "_time_axis"],
             [name + "_context"]),
    ]
    return constants, nodes


def bottleneck(x, row):
    """`x` flattened to `row` through the Gemm of "bottleneck_w" (stored transposed),
    Relu and the LayerNormalization of "norm_scale" and "norm_bias": writes "normed"."""
    return [
        node("Reshape", [x, row], ["features"]),
        node("Gemm", ["features", "bottleneck_w", "bottleneck_b"], ["bottleneck_out"], transB=1),
        node("Relu", ["bottleneck_out"], ["bottleneck"]),
        node("LayerNormalization", ["bottleneck", "norm_scale", "norm_bias"], ["normed"], axis=-1),
    ]


def stacked_grus(x, sequence_shape, hidden_sizes):
    """GRUs one after the other, each carried from frame to frame. GRU k (from 1) reads
    the output of the one before it, or `x`, reshaped to `sequence_shape` (one step of a
    batch of one), uses the weights "gruk_w", "gruk_r" and "gruk_b", starts from
    "hk_start" and writes "gruk_y" and its next hidden vector "hk_next"."""
    nodes = []
    for k, hidden in enumerate(hidden_sizes, 1):
        gru = f"gru{k}"
        nodes += [
            node("Reshape", [x, sequence_shape], [gru + "_in"]),
            node("GRU", [gru + "_in", gru + "_w", gru + "_r", gru + "_b", "", f"h{k}_start"],
                 [gru + "_y", f"h{k}_next"], hidden_size=hidden, linear_before_reset=1),
        ]
        x = gru + "_y"
    return nodes


def deep_filter(coefficients, history, gain, order, bins, newest_first=False):
    """The cleaned spectrum "spec_e": the lowest `bins` bins filtered by a complex filter
    of `order` taps over this frame's spectrum and the `order` - 1 before it, the bins
    above them scaled by `gain` ([1, 1, BINS, 1]). `history` holds those earlier spectra
    flat, oldest first; `coefficients` the filter, `order` x `bins` complex values, tap
    by tap. The first tap meets the oldest spectrum, or with `newest_first` this frame's.
    Writes the next history as "df_history"; every other name it gives starts with "df_"
    too. Returns (constants, nodes)."""
    constants = [
        ints("df_low_start", [0]), ints("df_low_end", [bins]), ints("df_high_end", [BINS]),
        ints("df_bin_axis", [2]), ints("df_tap_axis", [0]),
        ints("df_frame_shape", [1, bins, 2]), ints("df_past_shape", [order - 1, bins, 2]),
        ints("df_window_shape", [order, bins, 2]), ints("df_output_shape", [1, 1, bins, 2]),
        ints("df_halves", [1, 1]), ints("df_history_start", [1]),
        ints("df_history_end", [order]), ints("df_flat", [-1]),
    ]
    nodes = [
        node("Slice", ["spec", "df_low_start", "df_low_end", "df_bin_axis"], ["df_low"]),
        node("Reshape", ["df_low", "df_frame_shape"], ["df_frame"]),
        node("Reshape", [history, "df_past_shape"], ["df_past"]),
        node("Concat", ["df_past", "df_frame"], ["df_window"], axis=0),
        node("Slice", ["df_window", "df_history_start", "df_history_end", "df_tap_axis"],
             ["df_history_kept"]),
        node("Reshape", ["df_history_kept", "df_flat"], ["df_history"]),
    ]
    taps = "df_window"
    if newest_first:
        taps = "df_taps"
        constants += [ints("df_newest", [-1]), ints("df_before_oldest", [TO_THE_START]),
                      ints("df_backwards", [-1])]
        nodes.append(node("Slice", ["df_window", "df_newest", "df_before_oldest", "df_tap_axis",
                                    "df_backwards"], [taps]))
    nodes += [
        # (a + bi)(c + di) = (ac - bd) + (ad + bc)i, summed over the taps
        node("Split", [taps, "df_halves"], ["df_re", "df_im"], axis=2),
        node("Reshape", [coefficients, "df_window_shape"], ["df_coefficients"]),
        node("Split", ["df_coefficients", "df_halves"], ["df_c_re", "df_c_im"], axis=2),
        node("Mul", ["df_re", "df_c_re"], ["df_re_re"]),
        node("Mul", ["df_im", "df_c_im"], ["df_im_im"]),
        node("Mul", ["df_re", "df_c_im"], ["df_re_im"]),
        node("Mul", ["df_im", "df_c_re"], ["df_im_re"]),
        node("Sub", ["df_re_re", "df_im_im"], ["df_products_re"]),
        node("Add", ["df_re_im", "df_im_re"], ["df_products_im"]),
        node("Concat", ["df_products_re", "df_products_im"], ["df_products"], axis=2),
        node("ReduceSum", ["df_products", "df_tap_axis"], ["df_sum"], keepdims=1),
        node("Reshape", ["df_sum", "df_output_shape"], ["df_filtered"]),
        node("Slice", ["spec", "df_low_end", "df_high_end", "df_bin_axis"], ["df_high"]),
        node("Slice", [gain, "df_low_end", "df_high_end", "df_bin_axis"], ["df_high_gain"]),
        node("Mul", ["df_high", "df_high_gain"], ["df_scaled"]),
        node("Concat", ["df_filtered", "df_scaled"], ["spec_e"], axis=2),
    ]
    return constants, nodes


def streaming_model(name, nodes, constants, state_size, erb_norm_init="0", spec_norm_init="0"):
    """The model around a graph that reads "spec" and "state_in" and writes "spec_e" and
    "state_out", with the metadata the cleaner requires; the state starts at zero except
    for the two normalisation starts (comma-separated values) at its head."""
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 1, BINS, 2]),
         helper.make_tensor_value_info("state_in", TensorProto.FLOAT, [state_size])],
        [helper.make_tensor_value_info("spec_e", TensorProto.FLOAT, [1, 1, BINS, 2]),
         helper.make_tensor_value_info("state_out", TensorProto.FLOAT, [state_size])],
        constants)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="wrenpad")
    model.ir_version = 8
    helper.set_model_props(model, {
        "model_type": "dpdfnet", "sample_rate": "16000", "n_fft": "320",
        "hop_length": "160", "window_length": "320", "window_type": "vorbis",
        "normalized": "0", "center": "1", "pad_mode": "reflect", "freq_bins": "161",
        "state_size": str(state_size), "erb_norm_init": erb_norm_init,
        "spec_norm_init": spec_norm_init,
    })
    onnx.checker.check_model(model)
    return model


def parameter_count(model):
    return sum(int(np.prod(t.dims)) for t in model.graph.initializer
               if t.data_type == TensorProto.FLOAT)


def write_model(build, usage):
    """The command line of every generator: `build` makes the model, which is written to
    the one argument."""
    if len(sys.argv) != 2:
        sys.exit(usage)
    built = build()
    onnx.save(built, sys.argv[1])
    parameters = parameter_count(built)
    state_size = built.graph.input[1].type.tensor_type.shape.dim[0].dim_value
    print(f"{sys.argv[1]}: {parameters} parameters ({4 * parameters} bytes of weights), "
          f"state of {state_size} values")
