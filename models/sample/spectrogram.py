#!/usr/bin/python3
"""Draws spectrograms of recordings one above the other into a PNG picture.

usage: spectrogram.py OUT.png TITLE LABEL=RECORDING.raw [LABEL=RECORDING.raw ...]
(raw 16-bit little-endian mono PCM at 16 kHz)"""
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RATE = 16000


def write(path, title, recordings):
    """recordings: (label, samples as floats in [-1, 1)) pairs, drawn top to bottom."""
    figure, axes = plt.subplots(len(recordings), 1, figsize=(10, 2.2 * len(recordings)),
                                sharex=True, squeeze=False)
    for axis, (label, samples) in zip(axes[:, 0], recordings):
        axis.specgram(samples + 1e-7, NFFT=320, Fs=RATE, noverlap=160, cmap="magma",
                      vmin=-150, vmax=-40, scale="dB")
        axis.set_ylabel(f"{label}\nHz")
    axes[0, 0].set_title(title)
    axes[-1, 0].set_xlabel("seconds")
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)


if __name__ == "__main__":
    if len(sys.argv) < 4 or not all("=" in a for a in sys.argv[3:]):
        sys.exit(__doc__)
    write(sys.argv[1], sys.argv[2],
          [(label, np.fromfile(p, dtype="<i2").astype(np.float64) / 32768)
           for label, p in (a.split("=", 1) for a in sys.argv[3:])])
