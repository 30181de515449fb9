#!/usr/bin/python3
"""Makes the bundled samples, raw 16-bit little-endian mono PCM at 16 kHz:
  - speech-clean.raw, synthetic speech from espeak-ng, and the same speech with white
    noise (speech-white.raw) and with mains hum (speech-hum.raw), each at 5 dB SNR;
  - voice-clean.raw, a human voice (KLettres' British English words strung together, a
    voice the trained network never heard), and the same voice with keyboard typing
    (voice-keyboard.raw) and with the babble of other voices (voice-babble.raw), each at
    5 dB SNR: noise that comes and goes."""
import io
import os
import subprocess
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "default"))
import noise  # noqa: E402
import speech  # noqa: E402

TEXT = ("Remember to buy milk and bread on the way home. The meeting moved to Thursday "
        "at three o'clock, and the report is due next week.")
RATE = 16000
SNR_DB = 5.0
WORDS = ["car", "dog", "key", "sky", "jet", "hot", "say", "no"]
KLETTRES_WORDS = "/usr/share/klettres/en_GB/syllab"


def speak(text):
    wav = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "--stdout", text],
                         check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(wav)) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return resample(samples.astype(np.float64) / 32768.0, rate, RATE)


def resample(x, rate_in, rate_out):
    # Band-limited resampling in the frequency domain; the speech has no energy near
    # the edges, so the circular wrap of the transform is harmless.
    count = int(round(len(x) * rate_out / rate_in))
    spectrum = np.fft.rfft(x)
    kept = np.zeros(count // 2 + 1, dtype=complex)
    bins = min(len(kept), len(spectrum))
    kept[:bins] = spectrum[:bins]
    return np.fft.irfft(kept, count) * (count / len(x))


def at_snr(clean, noise):
    scale = np.sqrt(np.mean(clean ** 2) / np.mean(noise ** 2) / 10 ** (SNR_DB / 10))
    return clean + noise * scale


def hum(count):
    t = np.arange(count) / RATE
    return sum(np.sin(2 * np.pi * 50 * h * t + h) / h for h in range(1, 8))


def human_voice(rng):
    """The KLettres words one after another, with short pauses between them."""
    pieces = []
    for word in WORDS:
        word_audio = speech.trimmed(speech.to_rate(os.path.join(KLETTRES_WORDS, word + ".ogg")))
        pieces.append(word_audio / 32768.0)
        pieces.append(np.zeros(int(rng.uniform(0.1, 0.3) * RATE)))
    voice = np.concatenate(pieces)
    return 0.5 * voice / np.max(np.abs(voice))


def babble(rng, count):
    voices = [("espeak", speak_as(text, voice)) for text, voice in
              [(TEXT, "en-us+f3"), ("The weather was fine all week long.", "en+m3"),
               ("Where is the nearest train station?", "en-gb+f2"),
               ("I would like a cup of tea please.", "en+m7")]]
    return noise.babble(rng, count, voices)


def speak_as(text, voice):
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "--stdout", text],
                         check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(wav)) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return resample(samples.astype(np.float64) / 32768.0, rate, RATE)


def write_pcm(path, x):
    pcm = np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2")
    with open(path, "wb") as f:
        f.write(pcm.tobytes())


def write_synthetic_samples():
    clean = 0.5 * speak(TEXT)
    rng = np.random.default_rng(20261211)
    write_pcm(os.path.join(HERE, "speech-clean.raw"), clean)
    write_pcm(os.path.join(HERE, "speech-white.raw"),
              at_snr(clean, rng.standard_normal(len(clean))))
    write_pcm(os.path.join(HERE, "speech-hum.raw"), at_snr(clean, hum(len(clean))))


def write_human_samples():
    rng = np.random.default_rng(20261213)
    clean = human_voice(rng)
    write_pcm(os.path.join(HERE, "voice-clean.raw"), clean)
    write_pcm(os.path.join(HERE, "voice-keyboard.raw"),
              at_snr(clean, noise.keyboard(rng, len(clean))))
    write_pcm(os.path.join(HERE, "voice-babble.raw"), at_snr(clean, babble(rng, len(clean))))


if __name__ == "__main__":
    if sys.argv[1:] != ["--human-only"]:
        write_synthetic_samples()
    write_human_samples()
