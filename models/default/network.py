"""The speech-enhancement network, in a sequence form for training and a per-frame step
form that mirrors, operation for operation, the ONNX graph that export.py writes.

Per frame t the network sees the frame's spectrum (161 bins of a 320-point transform of
16 kHz audio, hop 160) and gives the cleaned spectrum of frame t - LAG: the cleaning run
drops the first LAG frames of its output, so those frames are look-ahead for free.

  features   log power in BANDS bands, less its running mean; the complex values of the
             lowest LOW_BINS bins over their running mean magnitude; and the log power of
             each of those bins above its noise floor. The floor follows the bin's smoothed
             power down at once and rises by at most FLOOR_RISE a frame, so it sits on the
             steady part of the bin: a steady tone (mains hum, a whine) stays near its floor,
             speech stands out of it. The running means, the smoothed powers and the floors
             live in the state, so level changes are followed without any training.
  encoder    a causal convolution over the last KERNEL frames of the features (its past
             frames live in the state), then a ReLU
  recurrence one GRU of HIDDEN units, its hidden vector in the state
  decoder    a tanh layer, then per-bin gains (sigmoid) for all 161 bins, applied to the
             spectrum of frame t - LAG; the spectra of the last LAG frames live in the state.
"""
import math

import numpy as np
import torch
from torch import nn

RATE = 16000
FRAME = 320
HOP = 160
BINS = 161
LAG = 4
BANDS = 40
LOW_BINS = 64
KERNEL = LAG + 1                 # the output frame and its look-ahead are all in view
FEATURES = BANDS + 3 * LOW_BINS
ENCODED = 128
HIDDEN = 192
POWER_FLOOR = 1e-10
MAGNITUDE_FLOOR = 1e-4
NORM_KEEP = math.exp(-HOP / RATE / 1.0)   # running means with a one-second time constant
BAND_SCALE = 0.125
FLOOR_SMOOTHING = 0.5                     # weight of the previous smoothed power
FLOOR_RISE = math.log(1.02)               # about 8.6 dB a second
FLOOR_START = math.log(1e5)               # above any power: the floor falls onto the first frame

STATE_PARTS = {
    "band_mean": BANDS,
    "magnitude_mean": LOW_BINS,
    "floor": LOW_BINS,
    "smoothed_power": LOW_BINS,
    "context": (KERNEL - 1) * FEATURES,
    "hidden": HIDDEN,
    "history": LAG * BINS * 2,
}
STATE_SIZE = sum(STATE_PARTS.values())


def vorbis_window():
    """The analysis window, computed in float32 exactly as the cleaner computes it."""
    h = np.float32(np.pi / 2)
    i = np.arange(FRAME, dtype=np.float32)
    t = ((i + np.float32(0.5)) * h) / np.float32(160)
    s = np.sin(t).astype(np.float32)
    return np.sin((h * s) * s).astype(np.float32)


def band_edges():
    """Band edges in bins, evenly spaced on the ERB-rate scale where that gives bands of a
    bin or more; below that every bin is a band of its own."""
    def erb_rate(f):
        return 21.4 * np.log10(1 + 0.00437 * f)
    top = erb_rate(RATE / 2)
    edges = [0]
    for k in range(1, BANDS):
        frequency = (10 ** (top * k / BANDS / 21.4) - 1) / 0.00437
        edge = max(int(round(frequency / (RATE / FRAME))), edges[-1] + 1)
        edges.append(min(edge, BINS - (BANDS - k)))
    edges.append(BINS)
    return edges


def band_matrix():
    """[BINS, BANDS]: the mean of the bins' powers in each band."""
    edges = band_edges()
    matrix = np.zeros((BINS, BANDS), dtype=np.float32)
    for band in range(BANDS):
        low, high = edges[band], edges[band + 1]
        matrix[low:high, band] = 1.0 / (high - low)
    return matrix


def levels(spec):
    """spec [..., BINS, 2] -> the band log powers [..., BANDS] and the low bins' powers
    [..., LOW_BINS], the quantities the features are normalised by."""
    power = (spec * spec).sum(-1)
    bands = torch.log(power @ torch.from_numpy(band_matrix()) + POWER_FLOOR)
    return bands, power[..., :LOW_BINS]


def normalised(spec, bands, low_power, band_mean, magnitude_mean, floor):
    low = spec[..., :LOW_BINS, :] / (magnitude_mean + MAGNITUDE_FLOOR).unsqueeze(-1)
    above_floor = torch.log(low_power + POWER_FLOOR) - floor
    return torch.cat([(bands - band_mean) * BAND_SCALE, low.flatten(-2),
                      above_floor * BAND_SCALE], dim=-1)


def decayed(mean, value, keep):
    """One step of a running mean that keeps `keep` of the previous value."""
    return mean * keep + value * (1 - keep)


def floor_step(low_power, smoothed, floor):
    """One frame of the noise floor tracker: the smoothed powers and the log floors after it.
    The minimum is written as a - relu(a - b), as the exported graph computes it."""
    smoothed = decayed(smoothed, low_power, FLOOR_SMOOTHING)
    log_smoothed = torch.log(smoothed + POWER_FLOOR)
    return smoothed, log_smoothed - torch.relu(log_smoothed - (floor + FLOOR_RISE))


def frame_features(spec, parts):
    """The features of one frame, spec [..., BINS, 2], given the state parts before it;
    returns the features [..., FEATURES] and the normalisation parts after it."""
    bands, low_power = levels(spec)
    after = {
        "band_mean": decayed(parts["band_mean"], bands, NORM_KEEP),
        "magnitude_mean": decayed(parts["magnitude_mean"], torch.sqrt(low_power), NORM_KEEP),
    }
    after["smoothed_power"], after["floor"] = floor_step(low_power, parts["smoothed_power"],
                                                         parts["floor"])
    return normalised(spec, bands, low_power, after["band_mean"], after["magnitude_mean"],
                      after["floor"]), after


def running_mean(x, start):
    """x [B, T, C] -> the running means after each frame, [B, T, C], starting from start [C]:
    the recursion of frame_features written as one product with the decay weights."""
    t = torch.arange(x.shape[1], dtype=torch.float64)
    lag = t[:, None] - t[None, :]
    weights = torch.where(lag >= 0, (1 - NORM_KEEP) * NORM_KEEP ** lag.clamp(min=0), 0.0)
    carried = NORM_KEEP ** (t + 1)
    return (weights.float() @ x) + carried.float()[:, None] * start


def floors(low_power, start):
    """low_power [B, T, LOW_BINS] -> the noise floors after each frame, from start [LOW_BINS]
    and smoothed powers of zero. A minimum has no product form: this runs frame by frame."""
    smoothed = torch.zeros_like(low_power[:, 0])
    floor = start.expand_as(smoothed)
    tracked = []
    for t in range(low_power.shape[1]):
        smoothed, floor = floor_step(low_power[:, t], smoothed, floor)
        tracked.append(floor)
    return torch.stack(tracked, dim=1)


def features(spec, band_start, magnitude_start, floor_start):
    """spec: [B, T, BINS, 2] -> [B, T, FEATURES], the same as frame_features frame by frame."""
    bands, low_power = levels(spec)
    return normalised(spec, bands, low_power, running_mean(bands, band_start),
                      running_mean(torch.sqrt(low_power), magnitude_start),
                      floors(low_power, floor_start))


class Denoiser(nn.Module):
    def __init__(self):
        super().__init__()
        self.encoder = nn.Conv1d(FEATURES, ENCODED, KERNEL)
        self.gru = nn.GRU(ENCODED, HIDDEN, batch_first=True)
        self.decoder = nn.Linear(HIDDEN, HIDDEN)
        self.gains = nn.Linear(HIDDEN, BINS)
        nn.init.constant_(self.gains.bias, 2.0)
        self.register_buffer("band_start", torch.full((BANDS,), -10.0))
        self.register_buffer("magnitude_start", torch.full((LOW_BINS,), 0.01))
        self.register_buffer("floor_start", torch.full((LOW_BINS,), FLOOR_START))

    def gains_of(self, spec):
        """spec: [B, T, BINS, 2] -> the gains [B, U, BINS] of the output frames 0 to
        U - 1 = T - 1 - LAG."""
        with torch.no_grad():
            feats = features(spec, self.band_start, self.magnitude_start, self.floor_start)
        padded = nn.functional.pad(feats.transpose(1, 2), (KERNEL - 1, 0))
        encoded = torch.relu(self.encoder(padded)).transpose(1, 2)
        hidden, _ = self.gru(encoded)
        decoded = torch.tanh(self.decoder(hidden[:, LAG:]))
        return torch.sigmoid(self.gains(decoded))

    def forward(self, spec):
        """spec: [B, T, BINS, 2] -> the cleaned spectra of frames 0 to T - 1 - LAG."""
        return apply_gains(spec, self.gains_of(spec))


def apply_gains(spec, gains):
    """Gains [B, U, BINS] for output frames u = 0..U-1 (computed at frame u + LAG) applied to
    the input spectra spec [B, T, BINS, 2]."""
    return spec[:, :gains.shape[1]] * gains.unsqueeze(-1)


def start_state(model):
    state = torch.zeros(STATE_SIZE)
    state[:BANDS] = model.band_start
    state[BANDS:BANDS + LOW_BINS] = model.magnitude_start
    state[BANDS + LOW_BINS:BANDS + 2 * LOW_BINS] = model.floor_start
    return state


def split_state(state):
    parts, at = {}, 0
    for name, size in STATE_PARTS.items():
        parts[name] = state[at:at + size]
        at += size
    return parts


def gru_cell(gru, x, h):
    """One step of the GRU in the linear-before-reset form the exported graph uses."""
    w_ih, w_hh, b_ih, b_hh = gru.weight_ih_l0, gru.weight_hh_l0, gru.bias_ih_l0, gru.bias_hh_l0
    gi = x @ w_ih.T + b_ih
    gh = h @ w_hh.T + b_hh
    r = torch.sigmoid(gi[:HIDDEN] + gh[:HIDDEN])
    z = torch.sigmoid(gi[HIDDEN:2 * HIDDEN] + gh[HIDDEN:2 * HIDDEN])
    n = torch.tanh(gi[2 * HIDDEN:] + r * gh[2 * HIDDEN:])
    return (1 - z) * n + z * h


@torch.no_grad()
def step(model, spec, state):
    """One frame: spec [BINS, 2] and the state vector -> (cleaned spectrum of frame t - LAG,
    next state), in the order of operations of the exported graph."""
    parts = split_state(state)
    feats, norms = frame_features(spec, parts)
    context = torch.cat([parts["context"], feats])
    weight = model.encoder.weight.permute(0, 2, 1).reshape(ENCODED, -1)
    encoded = torch.relu(context @ weight.T + model.encoder.bias)
    hidden = gru_cell(model.gru, encoded, parts["hidden"])
    decoded = torch.tanh(model.decoder(hidden))
    frames = torch.cat([parts["history"], spec.flatten()]).view(LAG + 1, BINS, 2)
    cleaned = frames[0] * torch.sigmoid(model.gains(decoded)).unsqueeze(-1)
    next_state = torch.cat([norms["band_mean"], norms["magnitude_mean"], norms["floor"],
                            norms["smoothed_power"], context[FEATURES:], hidden,
                            frames[1:].flatten()])
    return cleaned, next_state


def parameter_count(model):
    return sum(p.numel() for p in model.parameters())
