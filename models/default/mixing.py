"""Noisy and clean example pairs, made from the speech corpus and synthesised noise.

An example is a few seconds of speech (one synthetic utterance, or several KLettres clips
of one language strung together with pauses), now and then reverberant or band-limited,
with noise of one or two families at an SNR of about -5 to 20 dB, or no noise at all, at a
random level, quantised to 16 bits as the cleaner would read it. Everything is drawn from
the generator passed in, so a batch is fixed by its seed.
"""
import numpy as np

import noise

RATE = 16000
SNR_RANGE = (-5.0, 20.0)
CLEAN_SHARE = 0.08
REVERB_SHARE = 0.2
BAND_LIMIT_SHARE = 0.15
SECOND_NOISE_SHARE = 0.25
LEVEL_DBFS = (-45.0, -12.0)
TRAINING_FAMILIES = list(noise.FAMILIES)


class Speech:
    """The utterances of one split, with the KLettres clips grouped by language."""

    def __init__(self, utterances):
        self.synthetic = [s for source, s in utterances if not source.startswith("klettres")]
        self.clips = {}
        for source, samples in utterances:
            if source.startswith("klettres"):
                self.clips.setdefault(source, []).append(samples)
        self.languages = sorted(self.clips)
        self.all = utterances

    def draw(self, rng, length):
        if self.languages and rng.random() < 0.45:
            speech = self.clip_run(rng, length)
        else:
            speech = self.synthetic_run(rng, length)
        return place(rng, speech, length)

    def clip_run(self, rng, length):
        clips = self.clips[self.languages[rng.integers(len(self.languages))]]
        pieces = []
        while sum(map(len, pieces)) < length:
            pieces.append(clips[rng.integers(len(clips))] * rng.uniform(0.5, 1.0))
            pieces.append(np.zeros(int(rng.uniform(0.05, 0.5) * RATE), dtype=np.float32))
        return np.concatenate(pieces)

    def synthetic_run(self, rng, length):
        pieces = []
        while sum(map(len, pieces)) < length:
            pieces.append(self.synthetic[rng.integers(len(self.synthetic))])
            pieces.append(np.zeros(int(rng.uniform(0.1, 0.6) * RATE), dtype=np.float32))
        return np.concatenate(pieces)


def place(rng, speech, length):
    """A window of `length` samples of the speech, sometimes starting or ending in silence."""
    out = np.zeros(length, dtype=np.float32)
    lead = int(rng.uniform(0, 0.3) * length) if rng.random() < 0.3 else 0
    start = rng.integers(0, max(1, len(speech) - (length - lead)))
    piece = speech[start:start + length - lead]
    out[lead:lead + len(piece)] = piece
    return out


def reverberant(rng, x):
    """Convolution with a synthetic room response: a direct path and an exponential tail."""
    rt60 = rng.uniform(0.1, 0.5)
    length = int(rt60 * RATE)
    tail = rng.standard_normal(length) * np.exp(-6.9 * np.arange(length) / length)
    response = tail * rng.uniform(0.05, 0.3) / np.sqrt(np.sum(tail ** 2))
    response[0] = 1.0
    return np.convolve(x, response)[:len(x)].astype(np.float32)


def band_limited(rng, x, y):
    """Both signals through one random low-pass (and sometimes high-pass) channel."""
    frequencies = np.fft.rfftfreq(len(x), 1 / RATE)
    cutoff = rng.uniform(3400, 7500)
    response = 1 / np.sqrt(1 + (frequencies / cutoff) ** 8)
    if rng.random() < 0.5:
        high = rng.uniform(80, 300)
        response *= 1 / np.sqrt(1 + (high / np.maximum(frequencies, 1)) ** 4)

    def filtered(s):
        return np.fft.irfft(np.fft.rfft(s) * response, len(s)).astype(np.float32)
    return filtered(x), filtered(y)


def rms(x):
    return float(np.sqrt(np.mean(np.asarray(x, dtype=np.float64) ** 2)))


def noise_mix(rng, length, speech, clips, families):
    first = rng.choice(families)
    mixed = noise.make(first, rng, length, speech.all, clips)
    if rng.random() < SECOND_NOISE_SHARE:
        second = noise.make(rng.choice(families), rng, length, speech.all, clips)
        mixed = mixed + second * 10 ** (rng.uniform(-12, 0) / 20)
    return mixed


def example(rng, speech, clips, length, families=TRAINING_FAMILIES):
    """(noisy, clean) float32 arrays of `length` samples."""
    clean = speech.draw(rng, length)
    if rng.random() < REVERB_SHARE:
        clean = reverberant(rng, clean)
    if rng.random() < CLEAN_SHARE:
        noisy = clean.copy()
    else:
        background = noise_mix(rng, length, speech, clips, families)
        snr = rng.uniform(*SNR_RANGE)
        noisy = clean + background * (rms(clean) / max(rms(background), 1e-9) / 10 ** (snr / 20))
    if rng.random() < BAND_LIMIT_SHARE:
        noisy, clean = band_limited(rng, noisy, clean)
    return at_level(rng, noisy, clean)


def at_level(rng, noisy, clean):
    gain = 10 ** (rng.uniform(*LEVEL_DBFS) / 20) / max(rms(noisy), 1e-9)
    gain = min(gain, 0.99 / max(np.max(np.abs(noisy)), 1e-9))
    quantised = np.clip(np.round(noisy * gain * 32768), -32768, 32767) / 32768
    return quantised.astype(np.float32), (clean * gain).astype(np.float32)


def mixture(rng, clean, background, snr_db):
    """The clean speech with the noise at the given SNR over the whole recording."""
    scale = rms(clean) / max(rms(background), 1e-9) / 10 ** (snr_db / 20)
    return (clean + background * scale).astype(np.float32)
