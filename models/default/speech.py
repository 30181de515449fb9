#!/usr/bin/python3
"""Builds the speech corpus the network is trained and evaluated on.

Sources, all from Debian packages:
  - espeak-ng, every language, with its voice variants, at varied rates and pitches;
  - flite's voices and Festival's voices;
  - the human recordings of KLettres (package klettres-data) in the languages listed in
    KLETTRES_LANGUAGES; their clips are letters, syllables and words, so an utterance is
    several clips of one language strung together at mixing time.

Every voice is put either in the training split or in the held-out split, so the held-out
figures are for voices the network never heard. Writes, per split, corpus-SPLIT.npz under the
output directory: the utterances as 16 kHz int16 samples end to end, their offsets, and a
source name per utterance. Re-running skips splits already written.

usage: speech.py OUTDIR [--quick]
"""
import hashlib
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 16000
KLETTRES = "/usr/share/klettres"
KLETTRES_LANGUAGES = ["ar", "en", "en_GB", "he", "id", "ml", "nb", "nds", "nn", "pt_BR",
                      "ru", "tn", "uk"]
KLETTRES_HELD_OUT = {"en_GB", "uk", "nds"}
ESPEAK_HELD_OUT_LANGUAGES = {"en-gb-scotland", "pt", "pl", "sv", "tr", "hi", "vi", "sk", "eo",
                             "ro", "fi", "ka"}
ESPEAK_HELD_OUT_VARIANTS = {"f4", "m4", "Annie", "david", "steph2", "grandma", "Mike"}
ESPEAK_LEFT_OUT_VARIANTS = {"Demonic", "UniRobot", "whisper", "whisperf", "anikaRobot",
                            "robosoft2", "robosoft5", "robosoft7"}
FLITE_HELD_OUT = {"rms"}
FESTIVAL_VOICES = ["voice_kal_diphone", "voice_ked_diphone", "voice_cmu_us_slt_arctic_hts",
                   "voice_msu_ru_nsh_clunits"]
FESTIVAL_HELD_OUT = {"voice_ked_diphone"}

SENTENCES = [
    "Remember to buy milk and bread on the way home.",
    "The meeting moved to Thursday at three o'clock.",
    "Could you send me the report before the end of the week?",
    "I left my keys on the kitchen table next to the window.",
    "The train to the city leaves every twenty minutes.",
    "Please call the dentist and ask about next Monday.",
    "We should plant tomatoes and beans in the garden this spring.",
    "The quick brown fox jumps over the lazy dog.",
    "My sister is flying in from Lisbon on Saturday morning.",
    "Turn left at the bakery, then walk straight for two blocks.",
    "The battery is almost empty, so I will charge it tonight.",
    "Thank you for the lovely dinner and the long conversation.",
    "Add a note to check the invoices from September.",
    "The weather will be cold and windy with some rain later.",
    "She practised the piano for an hour every evening.",
    "Idea for the project: a simple map of all the bike paths.",
    "Don't forget the umbrella, it looks like a storm is coming.",
    "He asked whether the library opens early on Sundays.",
    "Seven hundred and forty two people signed the petition.",
    "Write down the phone number before you lose it again.",
    "The children built a sandcastle with towers and a moat.",
    "Our flight was delayed by almost four hours yesterday.",
    "The recipe needs two eggs, a cup of flour and some butter.",
    "I think the blue one looks better than the green one.",
    "Where did you put the charger for the old laptop?",
    "Every morning the baker opens the shop at half past six.",
    "A short walk after lunch helps me think more clearly.",
    "The museum has a new exhibition about ancient ships.",
    "Let's meet at the corner cafe around noon.",
    "The doctor said to rest for a few days and drink water.",
]
SYLLABLES = ["ka", "to", "mi", "ra", "ne", "su", "lo", "pe", "di", "ba", "go", "ha", "ve",
             "za", "shi", "chu", "an", "el", "or", "un", "ist", "ver", "mon", "tal", "pri",
             "sko", "dra", "bel", "nor", "vik", "sa", "le", "du", "fi", "jo", "ri", "ta"]


def voice_in_held_out(source):
    kind, _, name = source.partition(":")
    if kind == "espeak":
        language, _, variant = name.partition("+")
        return language in ESPEAK_HELD_OUT_LANGUAGES or variant in ESPEAK_HELD_OUT_VARIANTS
    if kind == "flite":
        return name in FLITE_HELD_OUT
    if kind == "festival":
        return name in FESTIVAL_HELD_OUT
    if kind == "klettres":
        return name in KLETTRES_HELD_OUT
    raise ValueError(source)


def to_rate(path):
    """Reads any audio file sox reads as 16 kHz mono int16."""
    raw = subprocess.run(["sox", path, "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16",
                          "-e", "signed-integer", "-L", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i2")


def text_for(rng, language):
    if language.startswith("en") or rng.random() < 0.3:
        return " ".join(rng.choice(SENTENCES, size=rng.integers(1, 3)))
    words = [("".join(rng.choice(SYLLABLES, size=rng.integers(1, 4)))) for _ in
             range(rng.integers(5, 14))]
    return " ".join(words).capitalize() + "."


def espeak_languages():
    listing = subprocess.run(["espeak-ng", "--voices"], check=True, capture_output=True,
                             text=True).stdout.splitlines()[1:]
    return sorted({line.split()[1] for line in listing})


def espeak_variants():
    listing = subprocess.run(["espeak-ng", "--voices=variant"], check=True,
                             capture_output=True, text=True).stdout.splitlines()[1:]
    names = [line.split()[-1].removeprefix("!v/") for line in listing]
    return sorted(set(names) - ESPEAK_LEFT_OUT_VARIANTS)


def synthesise(job):
    """The job's speech, or nothing where the voice cannot speak it."""
    try:
        return speak(*job)
    except subprocess.CalledProcessError:
        return np.zeros(0, dtype="<i2")


def speak(kind, name, text, options):
    with tempfile.TemporaryDirectory() as scratch:
        wav = os.path.join(scratch, "speech.wav")
        if kind == "espeak":
            subprocess.run(["espeak-ng", "-v", name, *options, "-w", wav, text], check=True,
                           capture_output=True)
        elif kind == "flite":
            subprocess.run(["flite", "-voice", name, "-t", text, "-o", wav], check=True,
                           capture_output=True)
        else:
            script = os.path.join(scratch, "say.txt")
            with open(script, "w") as f:
                f.write(text)
            subprocess.run(["text2wave", "-eval", f"({name})", script, "-o", wav],
                           check=True, capture_output=True)
        return to_rate(wav)


def synthetic_jobs(rng, count):
    languages = espeak_languages()
    variants = espeak_variants()
    flite_voices = ["kal", "kal16", "awb", "rms", "slt"]
    jobs = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.78:
            language = rng.choice(languages)
            variant = rng.choice(variants)
            options = ["-s", str(rng.integers(110, 230)), "-p", str(rng.integers(15, 85))]
            jobs.append(("espeak", f"{language}+{variant}", text_for(rng, language), options))
        elif roll < 0.93:
            jobs.append(("flite", rng.choice(flite_voices), text_for(rng, "en"), []))
        else:
            jobs.append(("festival", rng.choice(FESTIVAL_VOICES), text_for(rng, "en"), []))
    return jobs


def klettres_clips():
    for language in KLETTRES_LANGUAGES:
        for root, _, files in os.walk(os.path.join(KLETTRES, language)):
            for name in sorted(files):
                if name.endswith(".ogg"):
                    yield language, os.path.join(root, name)


def trimmed(samples):
    """Drops the leading and trailing near-silence a synthesiser leaves, keeping 50 ms."""
    level = np.abs(samples.astype(np.float32))
    loud = np.nonzero(level > 0.01 * max(level.max(initial=0.0), 1.0))[0]
    if len(loud) == 0:
        return samples[:0]
    margin = RATE // 20
    return samples[max(0, loud[0] - margin):loud[-1] + margin]


def build(outdir, quick):
    rng = np.random.default_rng(20261213)
    jobs = synthetic_jobs(rng, 60 if quick else 2400)
    sources = [f"{kind}:{name}" for kind, name, _, _ in jobs]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        audio = list(pool.map(synthesise, jobs))
    for language, path in klettres_clips():
        sources.append(f"klettres:{language}")
        audio.append(to_rate(path))
    split = {"train": [], "heldout": []}
    for source, samples in zip(sources, audio):
        samples = trimmed(samples)
        if len(samples) >= RATE // 4:
            split["heldout" if voice_in_held_out(source) else "train"].append((source, samples))
    for name, items in split.items():
        lengths = [len(samples) for _, samples in items]
        np.savez(os.path.join(outdir, f"corpus-{name}.npz"),
                 audio=np.concatenate([samples for _, samples in items]),
                 offsets=np.concatenate([[0], np.cumsum(lengths)]),
                 sources=np.array([source for source, _ in items]))
        hours = sum(lengths) / RATE / 3600
        print(f"{name}: {len(items)} utterances, {hours:.2f} h")


def load(outdir, split):
    """Returns the split's utterances as a list of (source, float32 samples in [-1, 1))."""
    data = np.load(os.path.join(outdir, f"corpus-{split}.npz"))
    audio, offsets, sources = data["audio"], data["offsets"], data["sources"]
    return [(str(sources[i]), audio[offsets[i]:offsets[i + 1]].astype(np.float32) / 32768.0)
            for i in range(len(sources))]


def corpus_digest(outdir):
    digest = hashlib.sha256()
    for split in ("train", "heldout"):
        with open(os.path.join(outdir, f"corpus-{split}.npz"), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:16]


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    if all(os.path.exists(os.path.join(sys.argv[1], f"corpus-{s}.npz"))
           for s in ("train", "heldout")):
        print("corpus already built")
    else:
        build(sys.argv[1], quick=sys.argv[2:] == ["--quick"])
