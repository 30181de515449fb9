#!/usr/bin/python3
"""Writes the trained network as the cleaner's per-frame ONNX model.

The graph is the step form of network.py, operation for operation: one call takes the
frame's spectrum "spec" [1, 1, 161, 2] and the state vector "state_in", and gives the cleaned
spectrum of the frame LAG hops earlier as "spec_e" and the next state as "state_out".

usage: export.py CHECKPOINT OUT.onnx
"""
import os
import sys

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import network as net  # noqa: E402
import streaming_family  # noqa: E402

SPEC_VALUES = 2 * net.BINS


def f32(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def i64(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def onnx_gru_weights(gru):
    """PyTorch keeps the gates in the order reset, update, new; ONNX wants update, reset,
    new, with one leading axis for the direction."""
    def reordered(tensor):
        r, z, n = tensor.detach().numpy().reshape(3, net.HIDDEN, -1)
        return np.concatenate([z, r, n]).reshape(tensor.shape)[None]
    w = reordered(gru.weight_ih_l0)
    r = reordered(gru.weight_hh_l0)
    bias = np.concatenate([reordered(gru.bias_ih_l0)[0], reordered(gru.bias_hh_l0)[0]])[None]
    return w, r, bias


def weights(model):
    w, r, b = onnx_gru_weights(model.gru)
    encoder = model.encoder.weight.detach().permute(0, 2, 1).reshape(net.ENCODED, -1)
    return [
        f32("band_matrix", net.band_matrix()),
        f32("encoder_w", encoder.numpy()), f32("encoder_b", model.encoder.bias.detach()),
        f32("gru_w", w), f32("gru_r", r), f32("gru_b", b),
        f32("decoder_w", model.decoder.weight.detach()),
        f32("decoder_b", model.decoder.bias.detach()),
        f32("gains_w", model.gains.weight.detach()), f32("gains_b", model.gains.bias.detach()),
    ]


def constants():
    return [
        i64("state_parts", list(net.STATE_PARTS.values())),
        i64("bins_by_two", [net.BINS, 2]),
        i64("power_row", [1, net.BINS]),
        i64("feature_row", [1, -1]),
        i64("flat", [-1]),
        i64("axis1", [1]),
        i64("zero", [0]), i64("low_bins", [net.LOW_BINS]),
        i64("features", [net.FEATURES]), i64("context_end", [net.KERNEL * net.FEATURES]),
        i64("spec_values", [SPEC_VALUES]),
        i64("history_end", [(net.LAG + 1) * SPEC_VALUES]),
        i64("gru_shape", [1, 1, net.ENCODED]),
        i64("hidden_shape", [1, 1, net.HIDDEN]),
        i64("gain_column", [net.BINS, 1]),
        i64("spec_shape", [1, 1, net.BINS, 2]),
        f32("power_floor", net.POWER_FLOOR),
        f32("magnitude_floor", net.MAGNITUDE_FLOOR),
        f32("keep", np.float32(net.NORM_KEEP)),
        f32("take", np.float32(1 - net.NORM_KEEP)),
        f32("band_scale", net.BAND_SCALE),
        f32("floor_keep", net.FLOOR_SMOOTHING),
        f32("floor_take", 1 - net.FLOOR_SMOOTHING),
        f32("floor_rise", np.float32(net.FLOOR_RISE)),
    ]


def running_mean(mean, value, keep, take, after):
    """mean * keep + value * take, in that order of operations."""
    n = helper.make_node
    return [
        n("Mul", [mean, keep], [mean + "_kept"]),
        n("Mul", [value, take], [value + "_taken"]),
        n("Add", [mean + "_kept", value + "_taken"], [after]),
    ]


def nodes():
    n = helper.make_node
    return [
        n("Split", ["state_in", "state_parts"],
          ["band_mean", "magnitude_mean", "floor", "smoothed_power", "context", "hidden",
           "history"], axis=0),
        # features: band log powers less their running mean, the low bins over their
        # running mean magnitude, and the low bins' log powers above their noise floors
        n("Reshape", ["spec", "bins_by_two"], ["x"]),
        n("Mul", ["x", "x"], ["x_squared"]),
        n("ReduceSum", ["x_squared", "axis1"], ["power"], keepdims=0),
        n("Reshape", ["power", "power_row"], ["power_row_2d"]),
        n("MatMul", ["power_row_2d", "band_matrix"], ["band_power"]),
        n("Add", ["band_power", "power_floor"], ["band_power_floored"]),
        n("Log", ["band_power_floored"], ["bands_2d"]),
        n("Reshape", ["bands_2d", "flat"], ["bands"]),
        *running_mean("band_mean", "bands", "keep", "take", "band_mean_next"),
        n("Sub", ["bands", "band_mean_next"], ["band_centred"]),
        n("Mul", ["band_centred", "band_scale"], ["band_features"]),
        n("Slice", ["power", "zero", "low_bins"], ["low_power"]),
        n("Sqrt", ["low_power"], ["magnitude"]),
        *running_mean("magnitude_mean", "magnitude", "keep", "take", "magnitude_mean_next"),
        n("Add", ["magnitude_mean_next", "magnitude_floor"], ["low_scale"]),
        n("Unsqueeze", ["low_scale", "axis1"], ["low_scale_column"]),
        n("Slice", ["x", "zero", "low_bins"], ["low"]),
        n("Div", ["low", "low_scale_column"], ["low_normalised"]),
        n("Reshape", ["low_normalised", "flat"], ["low_features"]),
        # the noise floor: min(log smoothed power, floor + rise) written as a - relu(a - b)
        *running_mean("smoothed_power", "low_power", "floor_keep", "floor_take",
                      "smoothed_power_next"),
        n("Add", ["smoothed_power_next", "power_floor"], ["smoothed_floored"]),
        n("Log", ["smoothed_floored"], ["log_smoothed"]),
        n("Add", ["floor", "floor_rise"], ["floor_risen"]),
        n("Sub", ["log_smoothed", "floor_risen"], ["floor_excess"]),
        n("Relu", ["floor_excess"], ["floor_excess_positive"]),
        n("Sub", ["log_smoothed", "floor_excess_positive"], ["floor_next"]),
        n("Add", ["low_power", "power_floor"], ["low_power_floored"]),
        n("Log", ["low_power_floored"], ["low_log_power"]),
        n("Sub", ["low_log_power", "floor_next"], ["above_floor"]),
        n("Mul", ["above_floor", "band_scale"], ["floor_features"]),
        n("Concat", ["band_features", "low_features", "floor_features"], ["frame_features"],
          axis=0),
        # the causal convolution over the last KERNEL frames of features
        n("Concat", ["context", "frame_features"], ["window"], axis=0),
        n("Slice", ["window", "features", "context_end"], ["context_next"]),
        n("Reshape", ["window", "feature_row"], ["window_row"]),
        n("Gemm", ["window_row", "encoder_w", "encoder_b"], ["encoder_out"], transB=1),
        n("Relu", ["encoder_out"], ["encoded"]),
        # the recurrence
        n("Reshape", ["encoded", "gru_shape"], ["gru_in"]),
        n("Reshape", ["hidden", "hidden_shape"], ["hidden_start"]),
        n("GRU", ["gru_in", "gru_w", "gru_r", "gru_b", "", "hidden_start"],
          ["gru_sequence", "hidden_end"], hidden_size=net.HIDDEN, linear_before_reset=1),
        n("Reshape", ["hidden_end", "feature_row"], ["hidden_row"]),
        # the decoder: per-bin gains
        n("Gemm", ["hidden_row", "decoder_w", "decoder_b"], ["decoder_out"], transB=1),
        n("Tanh", ["decoder_out"], ["decoded"]),
        n("Gemm", ["decoded", "gains_w", "gains_b"], ["gain_logits"], transB=1),
        n("Sigmoid", ["gain_logits"], ["gains"]),
        # the spectra of frames t - LAG .. t; the output frame is the first of them
        n("Reshape", ["spec", "flat"], ["spec_flat"]),
        n("Concat", ["history", "spec_flat"], ["frames"], axis=0),
        n("Slice", ["frames", "spec_values", "history_end"], ["history_next"]),
        n("Slice", ["frames", "zero", "spec_values"], ["output_flat"]),
        n("Reshape", ["output_flat", "bins_by_two"], ["output_frame"]),
        n("Reshape", ["gains", "gain_column"], ["gain_column_2d"]),
        n("Mul", ["output_frame", "gain_column_2d"], ["cleaned"]),
        n("Reshape", ["cleaned", "spec_shape"], ["spec_e"]),
        n("Reshape", ["hidden_end", "flat"], ["hidden_next"]),
        n("Concat", ["band_mean_next", "magnitude_mean_next", "floor_next",
                     "smoothed_power_next", "context_next", "hidden_next", "history_next"],
          ["state_out"], axis=0),
    ]


def float_list(values):
    return ",".join(repr(float(np.float32(v))) for v in values)


def build(model):
    return streaming_family.streaming_model(
        "denoise", nodes(), weights(model) + constants(), net.STATE_SIZE,
        erb_norm_init=float_list(model.band_start),
        spec_norm_init=float_list(torch.cat([model.magnitude_start, model.floor_start])))


def load_exported(path):
    """The network whose weights an exported model holds (the inverse of `weights`)."""
    exported = onnx.load(path)
    stored = {t.name: numpy_helper.to_array(t).copy() for t in exported.graph.initializer}
    metadata = {p.key: p.value for p in exported.metadata_props}

    def torch_gates(onnx_tensor):
        z, r, n = onnx_tensor.reshape(3, net.HIDDEN, -1)
        return torch.from_numpy(np.concatenate([r, z, n]).reshape(onnx_tensor.shape))
    model = net.Denoiser()
    with torch.no_grad():
        encoder = stored["encoder_w"].reshape(net.ENCODED, net.KERNEL, net.FEATURES)
        model.encoder.weight.copy_(torch.from_numpy(encoder).permute(0, 2, 1))
        model.encoder.bias.copy_(torch.from_numpy(stored["encoder_b"]))
        model.gru.weight_ih_l0.copy_(torch_gates(stored["gru_w"][0]))
        model.gru.weight_hh_l0.copy_(torch_gates(stored["gru_r"][0]))
        biases = stored["gru_b"][0].reshape(2, -1)
        model.gru.bias_ih_l0.copy_(torch_gates(biases[0]))
        model.gru.bias_hh_l0.copy_(torch_gates(biases[1]))
        for layer in ("decoder", "gains"):
            getattr(model, layer).weight.copy_(torch.from_numpy(stored[layer + "_w"]))
            getattr(model, layer).bias.copy_(torch.from_numpy(stored[layer + "_b"]))
        model.band_start.copy_(torch.tensor([float(v) for v in
                                             metadata["erb_norm_init"].split(",")]))
        spectrum_starts = torch.tensor([float(v) for v in metadata["spec_norm_init"].split(",")])
        model.magnitude_start.copy_(spectrum_starts[:net.LOW_BINS])
        model.floor_start.copy_(spectrum_starts[net.LOW_BINS:])
    model.eval()
    return model


def load_trained(checkpoint):
    model = net.Denoiser()
    model.load_state_dict(torch.load(checkpoint)["model"])
    model.eval()
    return model


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    trained = load_trained(sys.argv[1])
    onnx.save(build(trained), sys.argv[2])
    print(f"{sys.argv[2]}: {net.parameter_count(trained)} parameters, "
          f"state of {net.STATE_SIZE} values")
