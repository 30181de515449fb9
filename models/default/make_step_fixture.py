#!/usr/bin/python3
"""Writes the fixture that ties the bundled model to its network: the spectra of the first
FRAMES frames of a bundled noisy sample, each followed by the cleaned spectrum the network's
step form gives for it, then the state after the last frame; little-endian float32.

usage: make_step_fixture.py MODEL.onnx RECORDING.raw OUT.bin"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import verify_export  # noqa: E402

FRAMES = 40


def main(model_path, recording, out):
    samples = np.fromfile(recording, dtype="<i2").astype(np.float32) / 32768
    spectra = verify_export.recording_spectra(samples)[:FRAMES]
    outputs, states = verify_export.step_form(export.load_exported(model_path), spectra)
    rows = np.concatenate([spectra.reshape(FRAMES, -1), outputs], axis=1)
    np.concatenate([rows.ravel(), states[-1]]).astype("<f4").tofile(out)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
