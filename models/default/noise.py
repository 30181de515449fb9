"""Noise the network learns to remove, synthesised per example from a seeded generator.

Every generator takes a numpy Generator and a sample count and returns float32 noise at
16 kHz with unit RMS. FAMILIES names the generators; EVALUATION_FAMILIES are the ones the
quality benchmark reports on.
"""
import glob
import os

import numpy as np

RATE = 16000
SOUND_THEME = "/usr/share/sounds/freedesktop/stereo"
# These clips of the sound theme are spoken words, not noise.
SPOKEN_SOUNDS = ("audio-channel-",)


def unit(x):
    x = np.asarray(x, dtype=np.float64)
    rms = np.sqrt(np.mean(x ** 2))
    return (x / rms if rms > 0 else x).astype(np.float32)


def shaped(rng, n, gain_of_frequency):
    """White noise shaped in the frequency domain by an amplitude response."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    frequencies = np.fft.rfftfreq(n, 1 / RATE)
    return unit(np.fft.irfft(spectrum * gain_of_frequency(frequencies), n))


def power_law(exponent, low=20.0):
    """Amplitude response f^(exponent/2), flat below `low` Hz so the noise keeps no DC."""
    return lambda f: np.maximum(f, low) ** (exponent / 2)


def resonances(rng, count):
    centres = rng.uniform(100, 7000, count)
    widths = centres * rng.uniform(0.03, 0.3, count)
    heights = rng.uniform(1, 8, count)

    def response(f):
        bumps = sum(h * np.exp(-0.5 * ((f - c) / w) ** 2)
                    for c, w, h in zip(centres, widths, heights))
        return 1 + bumps
    return response


def slow_walk(rng, n, rate_hz, depth):
    """A smooth random curve around 1, changing at about rate_hz."""
    points = max(2, int(n / RATE * rate_hz) + 2)
    knots = 1 + depth * rng.uniform(-1, 1, points)
    return np.interp(np.arange(n), np.linspace(0, n, points), knots)


def white(rng, n):
    return unit(rng.standard_normal(n))


def pink(rng, n):
    return shaped(rng, n, power_law(-1.0))


def brown(rng, n):
    return shaped(rng, n, power_law(-2.0))


def coloured(rng, n):
    slope = power_law(rng.uniform(-2.5, 1.0))
    bumps = resonances(rng, rng.integers(0, 5))
    return shaped(rng, n, lambda f: slope(f) * bumps(f))


def hum(rng, n):
    fundamental = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
    t = np.arange(n) / RATE
    wave = np.zeros(n)
    odd_boost = rng.uniform(1, 4)
    for harmonic in range(1, rng.integers(4, 30)):
        level = rng.uniform(0.2, 1) / harmonic ** rng.uniform(0.3, 1.5)
        if harmonic % 2:
            level *= odd_boost
        wave += level * np.sin(2 * np.pi * fundamental * harmonic * t + rng.uniform(0, 6.3))
    buzz = 0.05 * rng.uniform() * white(rng, n)
    return unit(wave + buzz)


def whine(rng, n):
    wave = np.zeros(n)
    for _ in range(rng.integers(1, 4)):
        frequency = rng.uniform(300, 7500) * slow_walk(rng, n, 0.5, rng.uniform(0, 0.01))
        phase = 2 * np.pi * np.cumsum(frequency) / RATE
        wave += rng.uniform(0.3, 1) * slow_walk(rng, n, 2, 0.3) * np.sin(phase)
    return unit(wave)


def fan(rng, n):
    body = shaped(rng, n, lambda f: power_law(rng.uniform(-2, -0.5))(f)
                  / (1 + (f / rng.uniform(500, 4000)) ** 2))
    blade_rate = rng.uniform(8, 60)
    t = np.arange(n) / RATE
    flutter = 1 + rng.uniform(0.1, 0.5) * np.sin(2 * np.pi * blade_rate * t)
    tones = sum(np.sin(2 * np.pi * blade_rate * k * rng.uniform(2, 6) * t) / k
                for k in range(1, 4))
    return unit(body * flutter * slow_walk(rng, n, 0.3, 0.2)
                + rng.uniform(0, 0.5) * unit(tones))


def engine(rng, n):
    fundamental = rng.uniform(20, 120) * slow_walk(rng, n, 0.4, rng.uniform(0.05, 0.3))
    phase = 2 * np.pi * np.cumsum(fundamental) / RATE
    wave = sum(np.sin(k * phase + rng.uniform(0, 6.3)) * rng.uniform(0.3, 1) / k ** 0.7
               for k in range(1, 40))
    return unit(unit(wave) + rng.uniform(0.2, 1) * brown(rng, n))


def events(rng, n, rate_per_second, make_event):
    """Places events at random times; each event is a short array from make_event."""
    out = np.zeros(n)
    count = rng.poisson(rate_per_second * n / RATE) + 1
    for start in rng.integers(0, n, count):
        event = make_event()
        end = min(n, start + len(event))
        out[start:end] += event[:end - start]
    return out


def decaying(rng, length, decay_seconds):
    return np.exp(-np.arange(length) / (decay_seconds * RATE))


def clicks(rng, n):
    def click():
        length = rng.integers(20, 200)
        return rng.uniform(0.2, 1) * rng.standard_normal(length) * decaying(rng, length, 0.001)
    return unit(events(rng, n, rng.uniform(1, 20), click) + 1e-4 * rng.standard_normal(n))


def knocks(rng, n):
    def knock():
        length = int(0.25 * RATE)
        frequency = rng.uniform(60, 900)
        t = np.arange(length) / RATE
        return (rng.uniform(0.2, 1) * np.sin(2 * np.pi * frequency * t)
                * decaying(rng, length, rng.uniform(0.01, 0.08)))
    return unit(events(rng, n, rng.uniform(0.5, 4), knock) + 1e-4 * rng.standard_normal(n))


def keyboard(rng, n):
    centre = rng.uniform(1500, 5000)

    def keystroke():
        length = int(rng.uniform(0.005, 0.025) * RATE)
        burst = shaped(rng, max(length, 64), lambda f: np.exp(-0.5 * ((f - centre) / 1500) ** 2))
        burst = burst[:length] * decaying(rng, length, rng.uniform(0.002, 0.008))
        release_gap = int(rng.uniform(0.05, 0.15) * RATE)
        stroke = np.zeros(length + release_gap + length)
        stroke[:length] = burst
        stroke[release_gap:release_gap + length] += 0.5 * burst
        return rng.uniform(0.3, 1) * stroke
    typing = events(rng, n, rng.uniform(3, 12), keystroke)
    return unit(typing + 1e-3 * pink(rng, n))


def babble(rng, n, voices):
    """3 to 8 other voices talking at once, each looped to the length."""
    out = np.zeros(n)
    for _ in range(rng.integers(3, 9)):
        _, speech = voices[rng.integers(len(voices))]
        looped = np.resize(speech, n + len(speech))
        start = rng.integers(0, len(speech))
        out += rng.uniform(0.5, 1) * unit(looped[start:start + n])
    return unit(out)


def recorded(rng, n, clips):
    """Non-speech sounds of the desktop's sound theme at random times."""
    def sound():
        return clips[rng.integers(len(clips))] * rng.uniform(0.3, 1)
    return unit(events(rng, n, rng.uniform(0.3, 2), sound) + 1e-3 * pink(rng, n))


def sound_theme_clips(read):
    paths = sorted(glob.glob(os.path.join(SOUND_THEME, "*.oga")))
    return [read(p) for p in paths if not os.path.basename(p).startswith(SPOKEN_SOUNDS)]


FAMILIES = {
    "white": white, "pink": pink, "brown": brown, "coloured": coloured, "hum": hum,
    "whine": whine, "fan": fan, "engine": engine, "clicks": clicks, "knocks": knocks,
    "keyboard": keyboard, "babble": babble, "recorded": recorded,
}
EVALUATION_FAMILIES = ["white", "pink", "brown", "hum", "fan", "keyboard", "babble"]


def make(family, rng, n, voices=None, clips=None):
    if family == "babble":
        return babble(rng, n, voices)
    if family == "recorded":
        return recorded(rng, n, clips)
    return FAMILIES[family](rng, n)
