"""Behaviour of the wrenpad-clean command as a user meets it in a terminal."""
import ctypes
import math
import os
import re
import struct
import subprocess
import sys
import time
import wave

import pytest

TOOL = os.environ["WRENPAD_CLEAN"]
SOURCE = os.environ["WD_SOURCE_DIR"]
SAMPLE = os.path.join(SOURCE, "models", "sample")
DEFAULT_MODEL = os.path.join(SOURCE, "models", "default", "denoise.onnx")
CLASSICAL_MODEL = os.path.join(SOURCE, "models", "classical", "denoise.onnx")
MANUAL_PAGE = os.path.join(SOURCE, "tools", "wrenpad-clean", "wrenpad-clean.1")

sys.path.insert(0, SAMPLE)
import snr_gain  # noqa: E402


def run(*args, **kwargs):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120, **kwargs)


def write_raw(path, samples):
    with open(path, "wb") as f:
        f.write(struct.pack("<%dh" % len(samples), *samples))


def tone(count, rate, channels, frequency=440.0):
    frames = []
    for i in range(count):
        value = int(8000 * math.sin(2 * math.pi * frequency * i / rate))
        frames.extend([value] * channels)
    return frames


def write_wav(path, rate, channels, frames):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(frames), *frames))


@pytest.mark.parametrize("args, code, stream, text", [
    (["--help"], 0, "stdout", "usage: wrenpad-clean"),
    (["--version"], 0, "stdout", "cleaner interface 1"),
    ([], 64, "stderr", "expected an input and an output"),
    (["only-one"], 64, "stderr", "expected an input and an output"),
    (["--frobnicate", "a", "b"], 64, "stderr", "unknown option --frobnicate"),
    (["--model"], 64, "stderr", "--model needs a file"),
    (["--raw", "--check", "m.onnx"], 64, "stderr", "--check takes only the model"),
])
def test_command_line(args, code, stream, text):
    result = run(*args)
    assert result.returncode == code
    assert text in getattr(result, stream)


def test_the_manual_page_is_warning_free_roff():
    result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MANUAL_PAGE],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")


def test_the_manual_page_describes_every_option_of_the_usage_text():
    options = re.findall(r"^  (--[a-z]+)", run("--help").stdout, re.MULTILINE)
    assert len(options) >= 6
    with open(MANUAL_PAGE) as f:
        page = f.read().replace("\\-", "-")
    described = [o for o in options if re.search(r"^\.B[IR]? .*%s\b" % o, page, re.MULTILINE)]
    assert described == options


@pytest.mark.parametrize("model, state_size", [(DEFAULT_MODEL, 2640), (CLASSICAL_MODEL, 1932)])
def test_check_describes_each_bundled_model(model, state_size):
    result = run("--check", model)
    assert result.returncode == 0, result.stderr
    assert "metadata: accepted" in result.stdout
    assert f"state size: {state_size} values" in result.stdout
    assert "operations after folding:" in result.stdout
    assert "constants:" in result.stdout


def test_check_reports_the_library_error(tmp_path):
    result = run("--check", str(tmp_path / "missing.onnx"))
    assert result.returncode == 2
    assert result.stderr == "wrenpad-clean: model: No such file or directory (os error 2)\n"


def test_bundled_model_is_found_beside_the_program(tmp_path):
    # The build puts the program in bundle/libexec and the model in bundle/share/wrenpad.
    source = tmp_path / "in.raw"
    write_raw(source, tone(4000, 16000, 1))
    result = run("--quiet", str(source), str(tmp_path / "out.raw"))
    assert result.returncode == 0, result.stderr
    assert os.path.getsize(tmp_path / "out.raw") == os.path.getsize(source)


# Floors a margin below what each bundled model gives on each bundled sample (SNR and SI-SDR
# gains in dB): a regression guard, not a target.
@pytest.mark.parametrize("model, sample, snr_floor, si_sdr_floor", [
    (DEFAULT_MODEL, "speech-white", 5.2, 5.3),
    (DEFAULT_MODEL, "speech-hum", 2.7, 2.4),
    (DEFAULT_MODEL, "voice-keyboard", 12.0, 12.0),
    (DEFAULT_MODEL, "voice-babble", 2.6, 2.1),
    (CLASSICAL_MODEL, "speech-white", 6.0, 5.5),
    (CLASSICAL_MODEL, "speech-hum", 6.0, 5.5),
    (CLASSICAL_MODEL, "voice-keyboard", 0.0, 0.0),
    (CLASSICAL_MODEL, "voice-babble", 0.5, 0.4),
])
def test_each_bundled_model_improves_each_bundled_sample(tmp_path, model, sample, snr_floor,
                                                         si_sdr_floor):
    noisy = os.path.join(SAMPLE, f"{sample}.raw")
    clean = os.path.join(SAMPLE, sample.split("-")[0] + "-clean.raw")
    cleaned = tmp_path / "cleaned.raw"
    result = run("--model", model, noisy, str(cleaned))
    assert result.returncode == 0, result.stderr
    snr, si_sdr = snr_gain.main(clean, noisy, str(cleaned))
    assert snr >= snr_floor
    assert si_sdr >= si_sdr_floor


def test_wav_output_is_16_khz_mono(tmp_path):
    source = tmp_path / "in.raw"
    write_raw(source, tone(8000, 16000, 1))
    output = tmp_path / "out.wav"
    result = run("--model", DEFAULT_MODEL, str(source), str(output))
    assert result.returncode == 0, result.stderr
    with wave.open(str(output)) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()) == \
            (16000, 1, 2, 8000)


def libsndfile_reason(path):
    """What libsndfile itself says when asked to open the file, asked through its C interface."""
    sndfile = ctypes.CDLL("libsndfile.so.1")
    sndfile.sf_open.restype = ctypes.c_void_p
    sndfile.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    sndfile.sf_strerror.restype = ctypes.c_char_p
    sndfile.sf_strerror.argtypes = [ctypes.c_void_p]
    sf_info = ctypes.create_string_buffer(64)  # room for an SF_INFO (32 bytes)
    sfm_read = 0x10
    assert sndfile.sf_open(str(path).encode(), sfm_read, sf_info) is None
    return sndfile.sf_strerror(None).decode()


TEXT = "not a recording\n" * 100


# The extensions named in the usage text, and some that only libsndfile's own list names.
# libsndfile's reason is asked of libsndfile itself, except where it would open the bytes as
# headerless data guessed from the name (.au as mu-law), which is its unrecognised format.
@pytest.mark.parametrize("name, content, reason", [
    ("garbage.wav", TEXT, None), ("garbage.flac", TEXT, None), ("garbage.ogg", TEXT, None),
    ("garbage.oga", TEXT, None), ("garbage.opus", TEXT, None), ("garbage.aiff", TEXT, None),
    ("garbage.mp3", TEXT, None), ("garbage.W64", TEXT, None), ("garbage.caf", TEXT, None),
    ("garbage.voc", TEXT, None), ("empty.wav", "", None), ("missing.flac", None, None),
    ("garbage.au", TEXT, "Format not recognised."),
])
def test_an_audio_name_that_libsndfile_cannot_decode_is_an_input_error(tmp_path, name, content,
                                                                       reason):
    source = tmp_path / name
    if content is not None:
        source.write_text(content)
    output = tmp_path / "out.raw"
    result = run("--model", DEFAULT_MODEL, str(source), str(output))
    assert result.returncode == 3
    # The MPEG decoder under libsndfile writes notes of its own before our last line.
    assert result.stderr.splitlines()[-1] == \
        "wrenpad-clean: input: " + (reason or libsndfile_reason(source))
    assert not output.exists()


def write_text(path):
    path.write_text(TEXT)


def write_stereo_wav(path):
    write_wav(path, 44100, 2, tone(44100, 44100, 2))


# "raw": handed over as it is, so the output has the file's size; "decoded": one second of
# 16 kHz audio, give or take the resampler's edge, from the 44.1 kHz stereo file.
@pytest.mark.parametrize("name, write, flags, expected", [
    ("notes.txt", write_text, [], "raw"),
    ("recording", write_text, [], "raw"),
    ("headerless.snd", write_text, [], "raw"),  # libsndfile alone would guess mu-law
    ("stereo.wav", write_stereo_wav, [], "decoded"),
    ("recording", write_stereo_wav, [], "decoded"),
    ("speech.WAV", write_stereo_wav, [], "decoded"),
    ("garbage.wav", write_text, ["--raw"], "raw"),
    ("speech.wav", write_stereo_wav, ["--raw"], "raw"),
])
def test_how_the_input_is_read(tmp_path, name, write, flags, expected):
    source = tmp_path / name
    write(source)
    output = tmp_path / "out.raw"
    result = run("--quiet", "--model", DEFAULT_MODEL, *flags, str(source), str(output))
    assert result.returncode == 0, result.stderr
    if expected == "raw":
        assert os.path.getsize(output) == os.path.getsize(source)
    else:
        assert abs(os.path.getsize(output) // 2 - 16000) <= 16


def test_missing_input_is_an_input_error(tmp_path):
    result = run("--model", DEFAULT_MODEL, str(tmp_path / "none.raw"), str(tmp_path / "o.raw"))
    assert result.returncode == 3
    assert result.stderr.startswith("wrenpad-clean: input: No such file or directory (os error 2)")
    assert not (tmp_path / "o.raw").exists()


@pytest.mark.parametrize("make_output", [
    lambda source, tmp: source,
    lambda source, tmp: (os.symlink(source, tmp / "link.raw"), tmp / "link.raw")[1],
    lambda source, tmp: (os.link(source, tmp / "hard.raw"), tmp / "hard.raw")[1],
])
def test_output_never_overwrites_the_input(tmp_path, make_output):
    source = tmp_path / "in.raw"
    samples = tone(4000, 16000, 1)
    write_raw(source, samples)
    before = source.read_bytes()
    result = run("--model", DEFAULT_MODEL, str(source), str(make_output(source, tmp_path)))
    assert result.returncode == 4
    assert result.stderr == "wrenpad-clean: output: the output would overwrite the input\n"
    assert source.read_bytes() == before


def test_interrupt_cancels_the_run(tmp_path):
    source = tmp_path / "long.raw"
    write_raw(source, tone(16000 * 120, 16000, 1))
    process = subprocess.Popen([TOOL, "--model", DEFAULT_MODEL, str(source),
                                str(tmp_path / "out.raw")],
                               stderr=subprocess.PIPE, text=True)
    # Interrupt once the output exists, that is once the run is under way.
    while not (tmp_path / "out.raw").exists() and process.poll() is None:
        time.sleep(0.01)
    process.send_signal(2)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1
    assert stderr == "wrenpad-clean: cancelled\n"
