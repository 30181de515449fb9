#!/usr/bin/python3
"""Cleaning quality side by side: the noisy input, the bundled classical model, the peer
denoiser (RNNoise, run in node) and the trained network, over the held-out split.

Held-out speech (voices never trained on, half of it human recordings) is mixed with each
evaluation noise family at 0, 5 and 10 dB SNR from noise seeds training never draws. For
every method it prints, per family and SNR, the SI-SDR improvement, the SNR improvement and
the log-spectral distance, each after aligning the output to the clean speech; then the
SI-SDR of the output when the input is clean speech, and the time per second of audio.
Writes spectrograms (noisy, peer, ours, clean) of a few cases into OUTDIR.

usage: quality_bench.py CLEANER CORPUS_DIR OUTDIR [--per-case N] [--classical MODEL]
                        [--trained MODEL]
  CLEANER     the wrenpad-clean program
  CORPUS_DIR  the speech corpus made by models/default/speech.py
  MODEL       the models compared (default: the two bundled ones, models/classical and
              models/default)
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "models", "default"))
sys.path.insert(0, os.path.join(ROOT, "models", "sample"))
import mixing  # noqa: E402
import noise  # noqa: E402
import speech  # noqa: E402
import spectrogram  # noqa: E402

RATE = 16000
PEER_RATE = 48000
SECONDS = 8.0
PEAK = 0.5
SNRS = [0, 5, 10]
MAX_LAG = 480
LAG = 640
HELD_OUT_TAG = 7
BUNDLED = {"classical": os.path.join(ROOT, "models", "classical", "denoise.onnx"),
           "trained": os.path.join(ROOT, "models", "default", "denoise.onnx")}
METHODS = ["noisy", "classical", "rnnoise", "trained"]


def write_pcm(path, x):
    np.clip(np.round(x * 32768), -32768, 32767).astype("<i2").tofile(path)


def read_pcm(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64) / 32768


def resample(src, dst, rate_in, rate_out):
    subprocess.run(["sox", "-t", "raw", "-r", str(rate_in), "-e", "signed-integer", "-b", "16",
                    "-c", "1", "-L", src, "-t", "raw", "-r", str(rate_out), "-e",
                    "signed-integer", "-b", "16", "-c", "1", "-L", dst, "rate", "-v"],
                   check=True)


def run_cleaner(cleaner, model, src, dst):
    """Cleans one recording; returns the wall-clock seconds the program ran."""
    started = time.perf_counter()
    subprocess.run([cleaner, "--quiet", "--model", model, src, dst], check=True)
    return time.perf_counter() - started


def run_peer(inputs, outputs, scratch):
    """Cleans each input at the peer's rate; returns the seconds the peer spent cleaning
    (the resampling on either side not counted)."""
    pairs = []
    for i, src in enumerate(inputs):
        pairs += [os.path.join(scratch, f"peer-in-{i}.raw"), os.path.join(scratch, f"peer-out-{i}.raw")]
        resample(src, pairs[-2], RATE, PEER_RATE)
    done = subprocess.run(["node", os.path.join(HERE, "rnnoise.mjs"), *pairs], check=True,
                          capture_output=True, text=True, cwd=HERE)
    for i, dst in enumerate(outputs):
        resample(pairs[2 * i + 1], dst, PEER_RATE, RATE)
    return float(done.stdout.strip())


def aligned(output, clean):
    """The output shifted by the lag (0 to MAX_LAG samples) that best matches the clean
    speech, over the span every method covers."""
    span = len(clean) - LAG - MAX_LAG
    scores = [np.dot(output[lag:lag + span], clean[:span]) for lag in range(MAX_LAG + 1)]
    lag = int(np.argmax(scores))
    return output[lag:lag + span], clean[:span]


def si_sdr(estimate, reference):
    estimate = estimate - estimate.mean()
    reference = reference - reference.mean()
    target = np.dot(estimate, reference) / max(np.dot(reference, reference), 1e-12) * reference
    return 10 * np.log10(np.sum(target ** 2) / max(np.sum((estimate - target) ** 2), 1e-12))


def snr(estimate, reference):
    return 10 * np.log10(np.sum(reference ** 2) / max(np.sum((estimate - reference) ** 2), 1e-12))


def log_spectral_distance(estimate, reference):
    """The RMS over bins of the difference of the log power spectra, averaged over frames;
    both spectra are floored 80 dB below the clean speech's loudest bin, so silence does not
    count differences far below anything audible."""
    def power(x):
        frames = np.lib.stride_tricks.sliding_window_view(x, 320)[::160] * np.hanning(320)
        return np.abs(np.fft.rfft(frames, axis=-1)) ** 2
    reference_power = power(reference)
    floor = reference_power.max() * 1e-8
    difference = (10 * np.log10(np.maximum(power(estimate), floor))
                  - 10 * np.log10(np.maximum(reference_power, floor)))
    return float(np.mean(np.sqrt(np.mean(difference ** 2, axis=-1))))


def cases(corpus_dir, per_case):
    """(family, snr, clean, noisy) for the held-out speech, half of it human recordings."""
    held_out = mixing.Speech(speech.load(corpus_dir, "heldout"))
    clips = noise.sound_theme_clips(lambda p: speech.to_rate(p).astype(np.float32) / 32768)
    length = int(SECONDS * RATE)
    for f, family in enumerate(noise.EVALUATION_FAMILIES):
        for s, snr_db in enumerate(SNRS):
            for k in range(per_case):
                rng = np.random.default_rng([HELD_OUT_TAG, f, s, k])
                clean = held_out.draw(rng, length) if k % 2 else human_speech(held_out, rng, length)
                clean = clean * (10 ** (rng.uniform(-30, -18) / 20) / max(mixing.rms(clean), 1e-9))
                background = noise.make(family, rng, length, held_out.all, clips)
                noisy = mixing.mixture(rng, clean, background, snr_db)
                headroom = min(1.0, PEAK / np.max(np.abs(noisy)))
                yield family, snr_db, clean * headroom, noisy * headroom


def human_speech(held_out, rng, length):
    return mixing.place(rng, held_out.clip_run(rng, length), length)


def clean_only_cases(corpus_dir, count):
    held_out = mixing.Speech(speech.load(corpus_dir, "heldout"))
    for k in range(count):
        rng = np.random.default_rng([HELD_OUT_TAG, 99, k])
        clean = held_out.draw(rng, int(SECONDS * RATE))
        yield clean * (10 ** (rng.uniform(-30, -18) / 20) / max(mixing.rms(clean), 1e-9))


def clean_all(cleaner, models, noisy_list, scratch, name):
    """Runs every method over the recordings; returns {method: outputs}."""
    inputs = []
    for i, x in enumerate(noisy_list):
        path = os.path.join(scratch, f"{name}-{i}.raw")
        write_pcm(path, x)
        inputs.append(path)
    outputs = {"noisy": [read_pcm(p) for p in inputs]}
    for method, model in models.items():
        paths = [p.replace(".raw", f".{method}.raw") for p in inputs]
        for src, dst in zip(inputs, paths):
            run_cleaner(cleaner, model, src, dst)
        outputs[method] = [read_pcm(p) for p in paths]
    paths = [p.replace(".raw", ".rnnoise.raw") for p in inputs]
    run_peer(inputs, paths, scratch)
    outputs["rnnoise"] = [read_pcm(p) for p in paths]
    return outputs


def seconds_per_second(cleaner, models, recordings, scratch):
    """Each method's time per second of audio over all recordings end to end, in one run:
    for the cleaner the whole program run, model loading included."""
    whole = os.path.join(scratch, "all.raw")
    write_pcm(whole, np.concatenate(recordings))
    audio_seconds = sum(map(len, recordings)) / RATE
    cleaned = os.path.join(scratch, "all-cleaned.raw")
    times = {method: run_cleaner(cleaner, model, whole, cleaned)
             for method, model in models.items()}
    times["rnnoise"] = run_peer([whole], [cleaned], scratch)
    return {method: t / audio_seconds for method, t in times.items()}


def table(rows, families):
    print(f"{'family':10} {'SNR':>4} " + " ".join(
        f"{m + ' ' + metric:>18}" for metric in ("SI-SDRi", "SNRi", "LSD")
        for m in METHODS[1:]))
    for family in families + ["all"]:
        for snr_db in SNRS + ["avg"]:
            picked = [r for r in rows if family in ("all", r["family"])
                      and snr_db in ("avg", r["snr"])]
            cells = []
            for metric in ("sisdr_i", "snr_i", "lsd"):
                for method in METHODS[1:]:
                    cells.append(f"{np.mean([r[method][metric] for r in picked]):18.2f}")
            print(f"{family:10} {snr_db!s:>4} " + " ".join(cells))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cleaner")
    parser.add_argument("corpus")
    parser.add_argument("outdir")
    parser.add_argument("--per-case", type=int, default=6)
    for method, path in BUNDLED.items():
        parser.add_argument(f"--{method}", default=path)
    args = parser.parse_args()
    models = {method: getattr(args, method) for method in BUNDLED}
    os.makedirs(args.outdir, exist_ok=True)
    all_cases = list(cases(args.corpus, args.per_case))
    with tempfile.TemporaryDirectory() as scratch:
        outputs = clean_all(args.cleaner, models, [c[3] for c in all_cases], scratch, "case")
        rows = []
        for i, (family, snr_db, clean, noisy) in enumerate(all_cases):
            row = {"family": family, "snr": snr_db}
            base_out, base_ref = aligned(outputs["noisy"][i], clean)
            for method in METHODS[1:]:
                out, ref = aligned(outputs[method][i], clean)
                row[method] = {"sisdr_i": si_sdr(out, ref) - si_sdr(base_out, base_ref),
                               "snr_i": snr(out, ref) - snr(base_out, base_ref),
                               "lsd": log_spectral_distance(out, ref)}
            rows.append(row)
        print(f"{len(all_cases)} held-out recordings of {SECONDS:.0f} s; improvements in dB over "
              "the noisy input, log-spectral distance in dB (lower is better)")
        table(rows, noise.EVALUATION_FAMILIES)
        print(f"noisy input LSD: {np.mean([log_spectral_distance(*aligned(outputs['noisy'][i], c[2])) for i, c in enumerate(all_cases)]):.2f} dB")
        rates = seconds_per_second(args.cleaner, models, [c[3] for c in all_cases], scratch)
        print("time per second of audio: " + ", ".join(
            f"{m} {1000 * rates[m]:.2f} ms" for m in METHODS[1:]))
        pictures(args.outdir, all_cases, outputs)

        clean_inputs = list(clean_only_cases(args.corpus, 12))
        clean_outputs = clean_all(args.cleaner, models, clean_inputs, scratch, "clean")
        print("clean speech in, SI-SDR of the output: " + ", ".join(
            f"{m} {np.mean([si_sdr(*aligned(clean_outputs[m][i], c)) for i, c in enumerate(clean_inputs)]):.1f} dB"
            for m in METHODS[1:]))


def pictures(outdir, all_cases, outputs):
    shown = {}
    for i, (family, snr_db, clean, noisy) in enumerate(all_cases):
        if snr_db == 5 and family not in shown:
            shown[family] = i
    for family, i in shown.items():
        spectrogram.write(os.path.join(outdir, f"spectrogram-{family}-5dB.png"),
                          f"{family} noise at 5 dB SNR",
                          [("noisy", outputs["noisy"][i]), ("RNNoise", outputs["rnnoise"][i]),
                           ("ours (trained)", outputs["trained"][i]), ("clean", all_cases[i][2])])


if __name__ == "__main__":
    main()
