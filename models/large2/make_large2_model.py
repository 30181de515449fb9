#!/usr/bin/python3
"""Writes a second large speech-enhancement model of the family the cleaner is made for,
with random weights, for benchmarks. Its encoder runs causal convolutions whose past
frames travel in the state: a strided one, a depthwise one with a pointwise mix, and one
dilated in time; a grouped linear layer, computed as a batched MatMul with 3-D weights,
and LayerNormalization feed two stacked 384-unit GRUs carried from frame to frame, while
a bidirectional GRU runs across the frequency bands within the frame. The decoder widens
the spectrum again by sub-pixel steps (5-D Reshape and Transpose) down to a per-bin
gain; deep-filter taps, reversed by a Slice with step -1 so that the first tap meets
this frame, filter the lowest bins. About three million parameters.

usage: make_large2_model.py OUTPUT.onnx
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "common"))
from onnx import helper  # noqa: E402
from streaming_family import (BINS, Weights, add_part, causal_conv, deep_filter,  # noqa: E402
                              ints, ones, stacked_grus, streaming_model, write_model)

CONTEXT = 2              # past frames of the 3-row kernels
DILATION = 2             # time dilation of the dilated convolution
DILATED_CONTEXT = 2 * DILATION
CONV1, POINTWISE = 32, 64
COLUMNS1, COLUMNS2 = 81, 41  # frequency columns after each strided convolution
GROUPS = 4               # of the grouped linear layers
EMBEDDING = 512
HIDDEN = 384
BAND_HIDDEN = 32
UP1, UP2 = 32, 16        # channels after each sub-pixel step, which doubles the columns
DF_ORDER = 5             # taps of the deep filter: this frame and the four before it
DF_BINS = 96

FEATURES = POINTWISE * COLUMNS2
STATE_PARTS = [CONTEXT * 2 * BINS, CONTEXT * CONV1 * COLUMNS1,
               DILATED_CONTEXT * POINTWISE * COLUMNS1, HIDDEN, HIDDEN,
               (DF_ORDER - 1) * DF_BINS * 2]
STATE_SIZE = sum(STATE_PARTS)

n = helper.make_node


def sub_pixel(x, channels, columns, name):
    """[1, 2 * channels, 1, columns] to [1, channels, 1, 2 * columns]: channel 2c + j
    becomes column 2f + j of channel c. Returns (constants, nodes)."""
    constants = [ints(name + "_split", [1, channels, 2, 1, columns]),
                 ints(name + "_joined", [1, channels, 1, 2 * columns])]
    nodes = [
        n("Reshape", [x, name + "_split"], [name + "_pairs"]),
        n("Transpose", [name + "_pairs"], [name + "_interleaved"], perm=[0, 1, 3, 4, 2]),
        n("Reshape", [name + "_interleaved", name + "_joined"], [name]),
    ]
    return constants, nodes


def build():
    random = Weights(13)
    weight, bias = random.weight, random.bias
    constants = [
        weight("conv1_w", [CONV1, 2, 3, 3], 2 * 9), bias("conv1_b", [CONV1]),
        weight("depthwise_w", [CONV1, 1, 3, 3], 9), bias("depthwise_b", [CONV1]),
        weight("pointwise_w", [POINTWISE, CONV1, 1, 1], CONV1), bias("pointwise_b", [POINTWISE]),
        weight("dilated_w", [POINTWISE, POINTWISE, 3, 3], POINTWISE * 9),
        bias("dilated_b", [POINTWISE]),
        weight("encode_w", [GROUPS, FEATURES // GROUPS, EMBEDDING // GROUPS],
               FEATURES // GROUPS),
        bias("encode_b", [GROUPS, 1, EMBEDDING // GROUPS]),
        ones("norm_scale", EMBEDDING), bias("norm_bias", [EMBEDDING]),
        *random.gru("gru1", 1, EMBEDDING, HIDDEN),
        *random.gru("gru2", 1, HIDDEN, HIDDEN),
        *random.gru("bands", 2, POINTWISE, BAND_HIDDEN),
        weight("decode_w", [GROUPS, HIDDEN // GROUPS, FEATURES // GROUPS], HIDDEN // GROUPS),
        bias("decode_b", [GROUPS, 1, FEATURES // GROUPS]),
        weight("mix_w", [2 * UP1, 3 * POINTWISE, 1, 1], 3 * POINTWISE), bias("mix_b", [2 * UP1]),
        weight("smooth_w", [UP1, 1, 1, 3], 3), bias("smooth_b", [UP1]),
        weight("widen_w", [2 * UP2, UP1, 1, 1], UP1), bias("widen_b", [2 * UP2]),
        weight("gain_w", [1, UP2, 1, 1], UP2), bias("gain_b", [1]),
        weight("filter_w", [HIDDEN, DF_ORDER * DF_BINS * 2], HIDDEN),
        bias("filter_b", [DF_ORDER * DF_BINS * 2]),
        ints("state_parts", STATE_PARTS),
        ints("ctx1_shape", [1, 2, CONTEXT, BINS]),
        ints("depthwise_ctx_shape", [1, CONV1, CONTEXT, COLUMNS1]),
        ints("dilated_ctx_shape", [1, POINTWISE, DILATED_CONTEXT, COLUMNS1]),
        ints("hidden_shape", [1, 1, HIDDEN]),
        ints("groups_of_features", [GROUPS, 1, FEATURES // GROUPS]),
        ints("groups_of_hidden", [GROUPS, 1, HIDDEN // GROUPS]),
        ints("sequence", [1, 1, -1]),
        ints("channels_by_band", [POINTWISE, COLUMNS2]),
        ints("band_sequence", [COLUMNS2, 1, POINTWISE]),
        ints("band_rows", [COLUMNS2, 2 * BAND_HIDDEN]),
        ints("feature_map", [1, POINTWISE, 1, COLUMNS2]),
        ints("row", [1, -1]), ints("flat", [-1]),
        ints("bins_start", [0]), ints("bins_end", [BINS]), ints("column_axis", [3]),
        ints("gain_shape", [1, 1, BINS, 1]),
    ]
    nodes = [
        n("Split", ["state_in", "state_parts"],
          ["ctx1_flat", "depthwise_ctx_flat", "dilated_ctx_flat", "h1", "h2", "past_spectra"],
          axis=0),
        n("Reshape", ["ctx1_flat", "ctx1_shape"], ["ctx1"]),
        n("Reshape", ["depthwise_ctx_flat", "depthwise_ctx_shape"], ["depthwise_ctx"]),
        n("Reshape", ["dilated_ctx_flat", "dilated_ctx_shape"], ["dilated_ctx"]),
        n("Reshape", ["h1", "hidden_shape"], ["h1_start"]),
        n("Reshape", ["h2", "hidden_shape"], ["h2_start"]),
        n("Transpose", ["spec"], ["frame"], perm=[0, 3, 1, 2]),
    ]
    add_part(constants, nodes, causal_conv("conv1", "ctx1", "frame", CONTEXT, pads=[0, 1, 0, 1],
                                           strides=[1, 2]))
    add_part(constants, nodes, causal_conv("depthwise", "depthwise_ctx", "conv1", CONTEXT,
                                           pads=[0, 1, 0, 1], group=CONV1))
    nodes += [n("Conv", ["depthwise", "pointwise_w", "pointwise_b"], ["pointwise_out"]),
              n("Relu", ["pointwise_out"], ["pointwise"])]
    add_part(constants, nodes, causal_conv("dilated", "dilated_ctx", "pointwise", DILATED_CONTEXT,
                                           pads=[0, 1, 0, 1], strides=[1, 2],
                                           dilations=[DILATION, 1]))
    nodes += [
        # grouped linear layer: each group of features has its own weights
        n("Reshape", ["dilated", "groups_of_features"], ["encode_in"]),
        n("MatMul", ["encode_in", "encode_w"], ["encode_product"]),
        n("Add", ["encode_product", "encode_b"], ["encode_out"]),
        n("Relu", ["encode_out"], ["encoded"]),
        n("Reshape", ["encoded", "row"], ["embedding"]),
        n("LayerNormalization", ["embedding", "norm_scale", "norm_bias"], ["normed"], axis=-1),
        *stacked_grus("normed", "sequence", [HIDDEN, HIDDEN]),
        # a bidirectional GRU across the frequency bands of this frame
        n("Reshape", ["dilated", "channels_by_band"], ["channels"]),
        n("Transpose", ["channels"], ["bands"], perm=[1, 0]),
        n("Reshape", ["bands", "band_sequence"], ["band_in"]),
        n("GRU", ["band_in", "bands_w", "bands_r", "bands_b"], ["band_y"],
          hidden_size=BAND_HIDDEN, linear_before_reset=1, direction="bidirectional"),
        n("Reshape", ["band_y", "band_rows"], ["band_features"]),
        n("Transpose", ["band_features"], ["band_channels"], perm=[1, 0]),
        n("Reshape", ["band_channels", "feature_map"], ["band_map"]),
        # decoder: a grouped linear layer back to the feature map, then sub-pixel steps
        n("Reshape", ["gru2_y", "groups_of_hidden"], ["decode_in"]),
        n("MatMul", ["decode_in", "decode_w"], ["decode_product"]),
        n("Add", ["decode_product", "decode_b"], ["decode_out"]),
        n("Relu", ["decode_out"], ["decoded"]),
        n("Reshape", ["decoded", "feature_map"], ["decoded_map"]),
        n("Concat", ["decoded_map", "band_map", "dilated"], ["joined"], axis=1),
        n("Conv", ["joined", "mix_w", "mix_b"], ["mix_out"]),
        n("Relu", ["mix_out"], ["mixed"]),
    ]
    add_part(constants, nodes, sub_pixel("mixed", UP1, COLUMNS2, "up1"))
    nodes += [
        n("Conv", ["up1", "smooth_w", "smooth_b"], ["smooth_out"], pads=[0, 1, 0, 1], group=UP1),
        n("Relu", ["smooth_out"], ["smoothed"]),
        n("Conv", ["smoothed", "widen_w", "widen_b"], ["widen_out"]),
        n("Relu", ["widen_out"], ["widened"]),
    ]
    add_part(constants, nodes, sub_pixel("widened", UP2, 2 * COLUMNS2, "up2"))
    nodes += [
        n("Conv", ["up2", "gain_w", "gain_b"], ["gain_out"]),
        n("Slice", ["gain_out", "bins_start", "bins_end", "column_axis"], ["gain_logit"]),
        n("Sigmoid", ["gain_logit"], ["gain"]),
        n("Reshape", ["gain", "gain_shape"], ["gain_column"]),
        n("Reshape", ["gru2_y", "row"], ["recurrent"]),
        n("Gemm", ["recurrent", "filter_w", "filter_b"], ["filter_logit"]),
        n("Tanh", ["filter_logit"], ["filter_coefficients"]),
    ]
    add_part(constants, nodes, deep_filter("filter_coefficients", "past_spectra", "gain_column",
                                           DF_ORDER, DF_BINS, newest_first=True))
    nodes += [
        n("Reshape", ["conv1_context", "flat"], ["ctx1_out"]),
        n("Reshape", ["depthwise_context", "flat"], ["depthwise_ctx_out"]),
        n("Reshape", ["dilated_context", "flat"], ["dilated_ctx_out"]),
        n("Reshape", ["h1_next", "flat"], ["h1_out"]),
        n("Reshape", ["h2_next", "flat"], ["h2_out"]),
        n("Concat", ["ctx1_out", "depthwise_ctx_out", "dilated_ctx_out", "h1_out", "h2_out",
                     "df_history"], ["state_out"], axis=0),
    ]
    return streaming_model("large2", nodes, constants, STATE_SIZE)


if __name__ == "__main__":
    write_model(build, __doc__)
