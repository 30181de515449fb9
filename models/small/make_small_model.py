#!/usr/bin/python3
"""Writes a small speech-enhancement model of the family the cleaner is made for, with
random weights, for benchmarks: two causal convolutions whose past frames travel in the
state, a Gemm bottleneck with LayerNormalization, two stacked GRUs carried from frame to
frame, a per-bin gain and deep-filter taps: a complex filter over this frame's spectrum
and the ones before it (kept in the state) for the lowest bins. About two hundred
thousand parameters, which stay in the processor's caches from frame to frame.

usage: make_small_model.py OUTPUT.onnx
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "common"))
from onnx import helper  # noqa: E402
from streaming_family import (BINS, Weights, add_part, bottleneck, causal_conv,  # noqa: E402
                              deep_filter, ints, ones, stacked_grus, streaming_model,
                              write_model)

CONTEXT = 2              # past frames each causal convolution sees
CONV1, CONV2, CONV3 = 16, 16, 8
COLUMNS1, COLUMNS2 = 81, 41  # frequency columns after each strided convolution
BOTTLENECK = 128
HIDDEN1, HIDDEN2 = 128, 64
DF_ORDER = 3             # taps of the deep filter: this frame and the two before it
DF_BINS = 32

STATE_PARTS = [CONTEXT * 2 * BINS, CONTEXT * CONV1 * COLUMNS1, HIDDEN1, HIDDEN2,
               (DF_ORDER - 1) * DF_BINS * 2]
STATE_SIZE = sum(STATE_PARTS)


def build():
    random = Weights(11)
    weight, bias = random.weight, random.bias
    constants = [
        weight("conv1_w", [CONV1, 2, 3, 3], 2 * 9), bias("conv1_b", [CONV1]),
        weight("conv2_w", [CONV2, CONV1, 3, 3], CONV1 * 9), bias("conv2_b", [CONV2]),
        weight("conv3_w", [CONV3, CONV2, 1, 1], CONV2), bias("conv3_b", [CONV3]),
        weight("bottleneck_w", [BOTTLENECK, CONV3 * COLUMNS2], CONV3 * COLUMNS2),
        bias("bottleneck_b", [BOTTLENECK]),
        ones("norm_scale", BOTTLENECK), bias("norm_bias", [BOTTLENECK]),
        *random.gru("gru1", 1, BOTTLENECK, HIDDEN1),
        *random.gru("gru2", 1, HIDDEN1, HIDDEN2),
        weight("gain_w", [HIDDEN2, BINS], HIDDEN2), bias("gain_b", [BINS]),
        weight("filter_w", [HIDDEN2, DF_ORDER * DF_BINS * 2], HIDDEN2),
        bias("filter_b", [DF_ORDER * DF_BINS * 2]),
        ints("state_parts", STATE_PARTS),
        ints("ctx1_shape", [1, 2, CONTEXT, BINS]),
        ints("ctx2_shape", [1, CONV1, CONTEXT, COLUMNS1]),
        ints("h1_shape", [1, 1, HIDDEN1]), ints("h2_shape", [1, 1, HIDDEN2]),
        ints("sequence", [1, 1, -1]), ints("row", [1, -1]), ints("flat", [-1]),
        ints("gain_shape", [1, 1, BINS, 1]),
    ]
    n = helper.make_node
    nodes = [
        n("Split", ["state_in", "state_parts"],
          ["ctx1_flat", "ctx2_flat", "h1", "h2", "past_spectra"], axis=0),
        n("Reshape", ["ctx1_flat", "ctx1_shape"], ["ctx1"]),
        n("Reshape", ["ctx2_flat", "ctx2_shape"], ["ctx2"]),
        n("Reshape", ["h1", "h1_shape"], ["h1_start"]),
        n("Reshape", ["h2", "h2_shape"], ["h2_start"]),
        n("Transpose", ["spec"], ["frame"], perm=[0, 3, 1, 2]),
    ]
    for name, context, x in (("conv1", "ctx1", "frame"), ("conv2", "ctx2", "conv1")):
        add_part(constants, nodes, causal_conv(name, context, x, CONTEXT, pads=[0, 1, 0, 1],
                                               strides=[1, 2]))
    nodes += [
        n("Conv", ["conv2", "conv3_w", "conv3_b"], ["conv3_out"]),
        n("Relu", ["conv3_out"], ["conv3"]),
        *bottleneck("conv3", "row"),
        *stacked_grus("normed", "sequence", [HIDDEN1, HIDDEN2]),
        n("Reshape", ["gru2_y", "row"], ["recurrent"]),
        n("Gemm", ["recurrent", "gain_w", "gain_b"], ["gain_logit"]),
        n("Sigmoid", ["gain_logit"], ["gain"]),
        n("Reshape", ["gain", "gain_shape"], ["gain_column"]),
        n("Gemm", ["recurrent", "filter_w", "filter_b"], ["filter_logit"]),
        n("Tanh", ["filter_logit"], ["filter_coefficients"]),
    ]
    add_part(constants, nodes, deep_filter("filter_coefficients", "past_spectra", "gain_column",
                                           DF_ORDER, DF_BINS))
    nodes += [
        n("Reshape", ["conv1_context", "flat"], ["ctx1_out"]),
        n("Reshape", ["conv2_context", "flat"], ["ctx2_out"]),
        n("Reshape", ["h1_next", "flat"], ["h1_out"]),
        n("Reshape", ["h2_next", "flat"], ["h2_out"]),
        n("Concat", ["ctx1_out", "ctx2_out", "h1_out", "h2_out", "df_history"], ["state_out"],
          axis=0),
    ]
    return streaming_model("small", nodes, constants, STATE_SIZE)


if __name__ == "__main__":
    write_model(build, __doc__)
