#!/usr/bin/python3
"""Trains the network on examples mixed afresh for every step.

Batch k is made from a generator seeded with (SEED, k), so a run is reproducible and a
resumed run sees exactly the batches it would have seen. A checkpoint (network, optimiser,
step) is written every CHECKPOINT_EVERY steps and at the end; starting again with the same
directory picks up from the last one. SIGINT or SIGTERM writes a checkpoint and stops.

usage: train.py CORPUS_DIR RUN_DIR [--steps N]
"""
import argparse
import multiprocessing
import os
import signal
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixing  # noqa: E402
import network  # noqa: E402
import noise  # noqa: E402
import speech  # noqa: E402

SEED = 20261213
BATCH = 12
# Long examples: the features' running means take about a second to settle from their
# start values, and on short ones that second is most of what the network sees.
SECONDS = 6.0
STEPS = 7500
PEAK_LR = 1e-3
FINAL_LR = 5e-5
WARMUP = 150
CHECKPOINT_EVERY = 50
VALIDATE_EVERY = 250


def read_audio(path):
    return speech.to_rate(path).astype(np.float32) / 32768.0


class Batches:
    """Makes batch k from seed (SEED, k); the speech and clips are loaded once."""

    def __init__(self, corpus_dir, split):
        self.speech = mixing.Speech(speech.load(corpus_dir, split))
        self.clips = noise.sound_theme_clips(read_audio)

    def make(self, k, count=BATCH, tag=0):
        rng = np.random.default_rng([SEED, tag, k])
        length = int(SECONDS * network.RATE)
        pairs = [mixing.example(rng, self.speech, self.clips, length) for _ in range(count)]
        noisy = np.stack([p[0] for p in pairs])
        clean = np.stack([p[1] for p in pairs])
        return torch.from_numpy(noisy), torch.from_numpy(clean)


_worker_batches = None


def _init_worker(corpus_dir):
    global _worker_batches
    torch.set_num_threads(1)
    _worker_batches = Batches(corpus_dir, "train")


def _make_batch(k):
    return _worker_batches.make(k)


def stft(x):
    window = torch.from_numpy(network.vorbis_window())
    spec = torch.stft(x, network.FRAME, network.HOP, window=window, center=True,
                      pad_mode="reflect", return_complex=True)
    return torch.view_as_real(spec).transpose(1, 2).contiguous()


def istft(spec, length):
    window = torch.from_numpy(network.vorbis_window())
    complex_spec = torch.view_as_complex(spec.transpose(1, 2).contiguous())
    return torch.istft(complex_spec, network.FRAME, network.HOP, window=window, center=True,
                       length=length)


def magnitude(spec):
    return (spec * spec).sum(-1).sqrt()


def si_sdr(estimate, reference):
    reference = reference - reference.mean(-1, keepdim=True)
    estimate = estimate - estimate.mean(-1, keepdim=True)
    scale = (estimate * reference).sum(-1, keepdim=True) / (
        (reference * reference).sum(-1, keepdim=True) + 1e-9)
    target = scale * reference
    residual = estimate - target
    return 10 * torch.log10((target * target).sum(-1) / ((residual * residual).sum(-1) + 1e-9)
                            + 1e-9)


def loss_terms(model, noisy, clean):
    """The squared error of the gains against the ideal ratio mask (the clean magnitude over
    the noisy one, at most 1), and for the log the SI-SDR of the output."""
    spec_noisy, spec_clean = stft(noisy), stft(clean)
    gains = model.gains_of(spec_noisy)
    frames = gains.shape[1]
    noisy_magnitude = magnitude(spec_noisy[:, :frames])
    ideal = (magnitude(spec_clean[:, :frames]) / (noisy_magnitude + 1e-9)).clamp(max=1.0)
    mask_loss = (gains - ideal).pow(2).mean()
    with torch.no_grad():
        samples = (frames - 1) * network.HOP
        cleaned = network.apply_gains(spec_noisy, gains)
        sdr = si_sdr(istft(cleaned, samples), clean[:, :samples])
    return mask_loss, sdr


def learning_rate(step, steps):
    if step < WARMUP:
        return PEAK_LR * (step + 1) / WARMUP
    progress = (step - WARMUP) / max(1, steps - WARMUP)
    return FINAL_LR + 0.5 * (PEAK_LR - FINAL_LR) * (1 + np.cos(np.pi * min(progress, 1.0)))


def set_normalisation_starts(model, batches):
    """The running means start at the average band log power and low-bin magnitude of
    training speech, so the first second of a recording is not judged against zero."""
    noisy, _ = batches.make(0, count=32, tag=1)
    spec = stft(noisy)
    power = (spec * spec).sum(-1)
    bands = torch.log(power @ torch.from_numpy(network.band_matrix()) + network.POWER_FLOOR)
    model.band_start.copy_(bands.mean((0, 1)))
    model.magnitude_start.copy_(torch.sqrt(power[..., :network.LOW_BINS]).mean((0, 1)))


def save(path, model, optimiser, step):
    scratch = path + ".partial"
    torch.save({"model": model.state_dict(), "optimiser": optimiser.state_dict(),
                "step": step}, scratch)
    os.replace(scratch, path)


@torch.no_grad()
def validate(model, validation):
    """The mean SI-SDR improvement over the noisy examples (clean ones left out: their
    input is already the target)."""
    improvements = []
    for noisy, clean in validation:
        spec = stft(noisy)
        cleaned = model(spec)
        samples = (cleaned.shape[1] - 1) * network.HOP
        after = si_sdr(istft(cleaned, samples), clean[:, :samples])
        before = si_sdr(noisy[:, :samples], clean[:, :samples])
        noisy_ones = before < 40
        improvements += (after - before)[noisy_ones].tolist()
    return float(np.mean(improvements))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("run")
    parser.add_argument("--steps", type=int, default=STEPS)
    args = parser.parse_args()
    os.makedirs(args.run, exist_ok=True)
    torch.manual_seed(SEED)
    # One thread: the batches are made in a second process, and on a shared machine the
    # threads of a parallel region wait on each other far longer than they save.
    torch.set_num_threads(1)
    torch.set_flush_denormal(True)

    model = network.Denoiser()
    optimiser = torch.optim.AdamW(model.parameters(), lr=PEAK_LR, weight_decay=1e-4)
    checkpoint = os.path.join(args.run, "checkpoint.pt")
    step = 0
    if os.path.exists(checkpoint):
        state = torch.load(checkpoint)
        model.load_state_dict(state["model"])
        optimiser.load_state_dict(state["optimiser"])
        step = state["step"]
        print(f"resuming at step {step}", flush=True)
    else:
        set_normalisation_starts(model, Batches(args.corpus, "train"))
    print(f"{network.parameter_count(model)} parameters", flush=True)

    held_out = Batches(args.corpus, "heldout")
    validation = [held_out.make(k, count=16, tag=2) for k in range(2)]

    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))

    context = multiprocessing.get_context("fork")
    with context.Pool(1, initializer=_init_worker, initargs=(args.corpus,)) as pool:
        pending = {k: pool.apply_async(_make_batch, (k,)) for k in range(step, step + 3)}
        started, seen = time.time(), 0
        while step < args.steps and not stopping:
            noisy, clean = pending.pop(step).get()
            pending[step + 3] = pool.apply_async(_make_batch, (step + 3,))
            for group in optimiser.param_groups:
                group["lr"] = learning_rate(step, args.steps)
            loss, sdr = loss_terms(model, noisy, clean)
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimiser.step()
            step += 1
            seen += 1
            if step % 20 == 0:
                rate = (time.time() - started) / seen
                print(f"step {step} loss {loss.item():.4f} si-sdr {sdr.mean().item():.2f} dB"
                      f" {rate:.2f} s/step", flush=True)
            if step % CHECKPOINT_EVERY == 0:
                save(checkpoint, model, optimiser, step)
            if step % VALIDATE_EVERY == 0:
                print(f"step {step} held-out SI-SDR improvement {validate(model, validation):.2f} dB",
                      flush=True)
    save(checkpoint, model, optimiser, step)
    print(f"stopped at step {step}; held-out SI-SDR improvement "
          f"{validate(model, validation):.2f} dB", flush=True)


if __name__ == "__main__":
    main()
