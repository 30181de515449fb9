#!/usr/bin/python3
"""Checks an exported model against the network it came from, frame by frame.

Runs the recording's spectra through the cleaner's engine (compare_bench --dump) and
through the step form of the network with the weights read back from the model file,
and prints the SNR of their difference for the cleaned spectra and for the state; then
the same for the sequence form used in training against the step form.

usage: verify_export.py COMPARE_BENCH MODEL.onnx RECORDING.raw [--seconds S]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import network as net  # noqa: E402

SPEC_VALUES = 2 * net.BINS


def recording_spectra(samples):
    """The spectra the cleaning run hands the model: frames centred on every hop of the
    reflect-padded recording, windowed, with the imaginary parts of the end bins zeroed."""
    padded = np.pad(samples, net.FRAME // 2, mode="reflect")
    count = len(samples) // net.HOP + 1
    window = net.vorbis_window()
    frames = np.stack([padded[t * net.HOP:t * net.HOP + net.FRAME] for t in range(count)])
    spectra = np.fft.rfft((frames * window).astype(np.float32).astype(np.float64), axis=-1)
    out = np.stack([spectra.real, spectra.imag], axis=-1).astype(np.float32)
    out[:, 0, 1] = 0
    out[:, -1, 1] = 0
    return out


def snr_db(reference, other):
    noise = np.sum((reference.astype(np.float64) - other) ** 2)
    return 10 * np.log10(np.sum(reference.astype(np.float64) ** 2) / max(noise, 1e-30))


def step_form(model, spectra):
    state = net.start_state(model)
    outputs, states = [], []
    for spectrum in spectra:
        cleaned, state = net.step(model, torch.from_numpy(spectrum), state)
        outputs.append(cleaned.numpy().ravel())
        states.append(state.numpy().copy())
    return np.stack(outputs), np.stack(states)


def engine(compare_bench, model_path, recording, frames):
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "dump.bin")
        subprocess.run([compare_bench, "--dump", dump, model_path, recording], check=True)
        values = np.fromfile(dump, dtype="<f4").reshape(-1, SPEC_VALUES + net.STATE_SIZE)
    return values[:frames, :SPEC_VALUES], values[:frames, SPEC_VALUES:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("compare_bench")
    parser.add_argument("model")
    parser.add_argument("recording")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    samples = np.fromfile(args.recording, dtype="<i2").astype(np.float32) / 32768
    samples = samples[:int(args.seconds * net.RATE)]
    with tempfile.NamedTemporaryFile(suffix=".raw") as excerpt:
        (samples * 32768).astype("<i2").tofile(excerpt.name)
        spectra = recording_spectra(samples)
        model = export.load_exported(args.model)
        step_out, step_state = step_form(model, spectra)
        engine_out, engine_state = engine(args.compare_bench, args.model, excerpt.name,
                                          len(spectra))
    print(f"{len(spectra)} frames: engine against the step form: cleaned spectra "
          f"{snr_db(step_out, engine_out):.1f} dB, state {snr_db(step_state, engine_state):.1f} dB")
    with torch.no_grad():
        sequence = model(torch.from_numpy(spectra)[None])[0].numpy().reshape(-1, SPEC_VALUES)
    print(f"sequence form against the step form: "
          f"{snr_db(step_out[net.LAG:], sequence):.1f} dB")


if __name__ == "__main__":
    main()
