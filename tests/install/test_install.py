"""The installed tree as an integrator meets it: a temporary prefix, pkg-config and the C
compiler, and nothing from the build or source tree."""
import os
import struct
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["WD_BUILD_DIR"]
SOURCE = os.environ["WD_SOURCE_DIR"]
BUNDLE = os.path.join("lib", "wrenpad")
PROGRAMS = {"wrenpad-clean": os.path.join(BUNDLE, "libexec", "wrenpad-clean")}
if os.environ["WD_WITH_HOST"] == "1":
    PROGRAMS["wrenpad"] = os.path.join(BUNDLE, "wrenpad")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    result = run([os.environ["CMAKE"], "--install", BUILD, "--prefix", str(root)])
    assert result.returncode == 0, result.stdout + result.stderr
    return root


@pytest.fixture
def recording(tmp_path):
    """One second of a sawtooth, long enough to be cleaned frame by frame."""
    path = tmp_path / "in.raw"
    path.write_bytes(struct.pack("<16000h", *[(i * 37) % 4000 - 2000 for i in range(16000)]))
    return path


def integrator_env(prefix):
    """The environment of someone else's build: only the prefix's pkg-config directory."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "LIBRARY_PATH", "CPATH", "C_INCLUDE_PATH",
                        "PKG_CONFIG_PATH")}
    env["PKG_CONFIG_PATH"] = str(prefix / os.environ["WD_LIBDIR"] / "pkgconfig")
    return env


def test_a_c_program_builds_and_runs_against_the_installed_library(prefix, recording, tmp_path):
    env = integrator_env(prefix)
    flags = run([os.environ["PKG_CONFIG"], "--cflags", "--libs", "cleaner"], env=env)
    assert flags.returncode == 0, flags.stderr
    assert BUILD not in flags.stdout and SOURCE not in flags.stdout, flags.stdout

    program = tmp_path / "integrator"
    compiled = run([os.environ["CC"], *os.environ["INTEGRATOR_CFLAGS"].split(), "-Wall",
                    "-Werror", "-o", str(program), os.path.join(HERE, "integrator.c"),
                    *flags.stdout.split()], env=env)
    assert compiled.returncode == 0, compiled.stderr

    library = prefix / BUNDLE / "lib" / "libcleaner.so"
    loaded = run(["ldd", str(program)], env=env)
    assert "libcleaner.so => %s " % library in loaded.stdout, loaded.stdout

    output = tmp_path / "out.raw"
    model = prefix / BUNDLE / "share" / "wrenpad" / "denoise.onnx"
    result = run([str(program), str(model), str(recording), str(output)], env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == 'abi 1, result 0, progress 10000, message ""\n'
    assert os.path.getsize(output) == os.path.getsize(recording)


def test_the_programs_are_linked_into_bin(prefix):
    bindir = prefix / os.environ["WD_BINDIR"]
    assert sorted(os.listdir(bindir)) == sorted(PROGRAMS)
    for name, in_bundle in PROGRAMS.items():
        link = bindir / name
        # Relative, so that the tree still works when moved or staged with DESTDIR.
        assert not os.path.isabs(os.readlink(link))
        assert os.path.realpath(link) == os.path.realpath(prefix / in_bundle)
        assert os.access(link, os.X_OK)


def test_the_cleaner_finds_its_bundled_model_through_the_link(prefix, recording, tmp_path):
    output = tmp_path / "out.raw"
    result = run([str(prefix / os.environ["WD_BINDIR"] / "wrenpad-clean"), "--quiet",
                  str(recording), str(output)], env=integrator_env(prefix))
    assert result.returncode == 0, result.stderr
    assert os.path.getsize(output) == os.path.getsize(recording)


def test_the_classical_model_is_installed_beside_the_default(prefix, recording, tmp_path):
    output = tmp_path / "out.raw"
    model = prefix / BUNDLE / "share" / "wrenpad" / "classical.onnx"
    result = run([str(prefix / os.environ["WD_BINDIR"] / "wrenpad-clean"), "--quiet",
                  "--model", str(model), str(recording), str(output)], env=integrator_env(prefix))
    assert result.returncode == 0, result.stderr
    assert os.path.getsize(output) == os.path.getsize(recording)


def test_the_manual_page_is_in_section_one(prefix):
    page = prefix / os.environ["WD_MANDIR"] / "man1" / "wrenpad-clean.1"
    rendered = run(["groff", "-man", "-Tutf8", "-ww", str(page)])
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr
    assert "WRENPAD-CLEAN(1)" in rendered.stdout
