#!/usr/bin/python3
"""Writes a larger speech-enhancement model of the family the cleaner is made for, with
random weights, for benchmarks: causal convolutions whose past frames travel in the
state, a Gemm bottleneck with LayerNormalization, two stacked 256-unit GRUs carried from
frame to frame, a bidirectional GRU across frequency bands within the frame, and Gemm
layers that end in a per-bin gain. About two million parameters.

usage: make_large_model.py OUTPUT.onnx
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "common"))
from onnx import helper  # noqa: E402
from streaming_family import (BINS, Weights, bottleneck, ints, ones,  # noqa: E402
                              stacked_grus, streaming_model, write_model)

CONTEXT = 2              # past frames each causal convolution sees
CONV1, CONV2, CONV3 = 32, 32, 16
BANDS = 81               # frequency columns after the strided convolution
HIDDEN = 256
BAND_HIDDEN = 32
BAND_FEATURES = 4
WIDE = 1024

STATE_PARTS = [CONTEXT * 2 * BINS, CONTEXT * CONV1 * BINS, HIDDEN, HIDDEN]
STATE_SIZE = sum(STATE_PARTS)


def build():
    random = Weights(7)
    weight, bias = random.weight, random.bias
    constants = [
        weight("conv1_w", [CONV1, 2, 3, 3], 2 * 9), bias("conv1_b", [CONV1]),
        weight("conv2_w", [CONV2, CONV1, 3, 3], CONV1 * 9), bias("conv2_b", [CONV2]),
        weight("conv3_w", [CONV3, CONV2, 1, 1], CONV2), bias("conv3_b", [CONV3]),
        weight("bottleneck_w", [HIDDEN, CONV3 * BANDS], CONV3 * BANDS),
        bias("bottleneck_b", [HIDDEN]),
        ones("norm_scale", HIDDEN),
        bias("norm_bias", [HIDDEN]),
        *random.gru("gru1", 1, HIDDEN, HIDDEN),
        *random.gru("gru2", 1, HIDDEN, HIDDEN),
        *random.gru("bands", 2, CONV3, BAND_HIDDEN),
        weight("band_out_w", [2 * BAND_HIDDEN, BAND_FEATURES], 2 * BAND_HIDDEN),
        weight("wide_w", [HIDDEN + BANDS * BAND_FEATURES, WIDE], HIDDEN + BANDS * BAND_FEATURES),
        bias("wide_b", [WIDE]),
        weight("gain_w", [WIDE, BINS], WIDE), bias("gain_b", [BINS]),
        ints("state_parts", STATE_PARTS),
        ints("ctx1_shape", [1, 2, CONTEXT, BINS]),
        ints("ctx2_shape", [1, CONV1, CONTEXT, BINS]),
        ints("hidden_shape", [1, 1, HIDDEN]),
        ints("row", [1, -1]),
        ints("flat", [-1]),
        ints("bands_by_channels", [CONV3, BANDS]),
        ints("band_sequence", [BANDS, 1, CONV3]),
        ints("band_rows", [BANDS, 2 * BAND_HIDDEN]),
        ints("gain_shape", [1, 1, BINS, 1]),
        ints("one", [1]), ints("context_end", [CONTEXT + 1]), ints("time_axis", [2]),
    ]
    n = helper.make_node
    nodes = [
        n("Split", ["state_in", "state_parts"], ["ctx1_flat", "ctx2_flat", "h1", "h2"], axis=0),
        n("Reshape", ["ctx1_flat", "ctx1_shape"], ["ctx1"]),
        n("Reshape", ["ctx2_flat", "ctx2_shape"], ["ctx2"]),
        n("Reshape", ["h1", "hidden_shape"], ["h1_start"]),
        n("Reshape", ["h2", "hidden_shape"], ["h2_start"]),
        # causal convolutions over (time, frequency); the last CONTEXT frames are kept
        n("Transpose", ["spec"], ["frame"], perm=[0, 3, 1, 2]),
        n("Concat", ["ctx1", "frame"], ["conv1_in"], axis=2),
        n("Conv", ["conv1_in", "conv1_w", "conv1_b"], ["conv1_out"], pads=[0, 1, 0, 1]),
        n("Relu", ["conv1_out"], ["conv1"]),
        n("Slice", ["conv1_in", "one", "context_end", "time_axis"], ["ctx1_next"]),
        n("Concat", ["ctx2", "conv1"], ["conv2_in"], axis=2),
        n("Conv", ["conv2_in", "conv2_w", "conv2_b"], ["conv2_out"], pads=[0, 1, 0, 1],
          strides=[1, 2]),
        n("Relu", ["conv2_out"], ["conv2"]),
        n("Slice", ["conv2_in", "one", "context_end", "time_axis"], ["ctx2_next"]),
        n("Conv", ["conv2", "conv3_w", "conv3_b"], ["conv3_out"]),
        n("Relu", ["conv3_out"], ["conv3"]),
        # bottleneck and the two recurrent layers
        *bottleneck("conv3", "row"),
        *stacked_grus("normed", "hidden_shape", [HIDDEN, HIDDEN]),
        # a bidirectional GRU across the frequency bands of this frame
        n("Reshape", ["conv3", "bands_by_channels"], ["channels_by_band"]),
        n("Transpose", ["channels_by_band"], ["band_by_channels"], perm=[1, 0]),
        n("Reshape", ["band_by_channels", "band_sequence"], ["band_in"]),
        n("GRU", ["band_in", "bands_w", "bands_r", "bands_b"], ["band_y"],
          hidden_size=BAND_HIDDEN, linear_before_reset=1, direction="bidirectional"),
        n("Reshape", ["band_y", "band_rows"], ["band_rows_out"]),
        n("MatMul", ["band_rows_out", "band_out_w"], ["band_features"]),
        n("Reshape", ["band_features", "row"], ["band_row"]),
        n("Reshape", ["h2_next", "row"], ["h2_row"]),
        n("Concat", ["h2_row", "band_row"], ["joined"], axis=1),
        n("Gemm", ["joined", "wide_w", "wide_b"], ["wide_out"]),
        n("Relu", ["wide_out"], ["wide"]),
        n("Gemm", ["wide", "gain_w", "gain_b"], ["gain_logit"]),
        n("Sigmoid", ["gain_logit"], ["gain"]),
        n("Reshape", ["gain", "gain_shape"], ["gain_column"]),
        n("Mul", ["spec", "gain_column"], ["spec_e"]),
        n("Reshape", ["ctx1_next", "flat"], ["ctx1_out"]),
        n("Reshape", ["ctx2_next", "flat"], ["ctx2_out"]),
        n("Reshape", ["h1_next", "flat"], ["h1_out"]),
        n("Reshape", ["h2_next", "flat"], ["h2_out"]),
        n("Concat", ["ctx1_out", "ctx2_out", "h1_out", "h2_out"], ["state_out"], axis=0),
    ]
    return streaming_model("large", nodes, constants, STATE_SIZE)


if __name__ == "__main__":
    write_model(build, __doc__)
