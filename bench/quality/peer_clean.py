#!/usr/bin/python3
"""Cleans a 16 kHz raw PCM recording with the peer denoiser (RNNoise, run in node at its own
rate through sox) and takes out its one-frame lag, so that the output lines up with the input
as the cleaner's does.

usage: peer_clean.py IN.raw OUT.raw
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_bench  # noqa: E402

PEER_LAG = quality_bench.RATE // 100     # 10 ms


def main(source, destination):
    with tempfile.TemporaryDirectory() as scratch:
        lagged = os.path.join(scratch, "lagged.raw")
        quality_bench.run_peer([source], [lagged], scratch)
        samples = np.fromfile(lagged, dtype="<i2")
    lined_up = np.concatenate([samples[PEER_LAG:], np.zeros(PEER_LAG, dtype="<i2")])
    lined_up.astype("<i2").tofile(destination)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
