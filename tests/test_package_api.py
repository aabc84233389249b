"""The quorlen Python API: Config, WSTConfig pickling, reading files, fingerprint of arrays."""

import concurrent.futures
import copy
import errno
import math
import multiprocessing
import os
import pickle
import re
import struct
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quorlen_core as core
import quorlen
import quorlen.arrays.parallel
import quorlen.runs.corpus
from audio_corpus import GOOD_CLIPS, Clip, unlock, write_bad_files, write_clip
from bit_patterns import same_bits

int32 = st.integers(-(2**31), 2**31 - 1)
float32 = st.floats(width=32, allow_nan=True, allow_infinity=True)


def state(config):
    return (config.J, config.Q, config.depth, config.jtfs, struct.pack("<f", config.l1_norm_psi))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((8.0, 12, 2), TypeError, "Config.J must be an integer, not float 8.0"),
        ((8, True, 2), TypeError, "Config.Q must be an integer, not bool True"),
        ((8, 12, "2"), TypeError, "Config.depth must be an integer, not str '2'"),
        ((0, 12, 2), ValueError, "J >= 1 and Q >= 1 (got J=0, Q=12)"),
        ((8, -1, 2), ValueError, "J >= 1 and Q >= 1 (got J=8, Q=-1)"),
        ((65536, 65536, 2), ValueError, "J*Q = 4294967296 exceeds 2147483647"),
        ((8, 12, -1), ValueError, "between 0 and 2147483647 (got -1)"),
        ((8, 12, 2**31), ValueError, "between 0 and 2147483647 (got 2147483648)"),
    ],
)
def test_config_refuses_what_the_module_would_get_wrong(args, error, message):
    with pytest.raises(error) as raised:
        quorlen.Config(*args)
    assert message in str(raised.value)


def test_config_is_a_value():
    config = quorlen.Config(np.int64(6), 8, depth=1)
    assert type(config.J) is int
    assert pickle.loads(pickle.dumps(config)) == config == quorlen.Config(6, 8, 1)
    assert {config: 1}[quorlen.Config(6, 8, 1)] == 1
    built = config.build()
    assert (built.J, built.Q, built.depth, built.jtfs) == (6, 8, 1, False)
    assert quorlen.Config.from_wst(built) == config
    assert quorlen.Config.from_dict(config.as_dict()) == config


@settings(max_examples=60, deadline=None)
@given(J=int32, Q=int32, depth=int32, jtfs=st.booleans(), l1=float32)
def test_wst_config_pickles_and_copies_with_every_field(J, Q, depth, jtfs, l1):
    config = core.WSTConfig(J, Q, depth, jtfs)
    config.l1_norm_psi = l1
    for clone in (pickle.loads(pickle.dumps(config, protocol)) for protocol in (2, pickle.HIGHEST_PROTOCOL)):
        assert type(clone) is core.WSTConfig and clone is not config
        assert state(clone) == state(config)
    assert state(copy.deepcopy(config)) == state(config)


def _fingerprint_in_worker(signal, config):
    prints = core.fingerprint(signal, config)
    return prints, config.l1_norm_psi


def test_wst_config_reaches_a_worker_process():
    signal = np.random.default_rng(3).standard_normal((3, 500)).astype(np.float32)
    config = core.WSTConfig(4, 6, 2)
    context = multiprocessing.get_context("spawn")  # nothing inherited: the worker unpickles from scratch
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        prints, l1 = pool.submit(_fingerprint_in_worker, signal, config).result()
    assert same_bits(prints, core.fingerprint(signal, core.WSTConfig(4, 6, 2)))
    # The worker wrote into its own copy: the sender's object is untouched.
    assert math.isclose(l1, 0.98, rel_tol=1e-7) and config.l1_norm_psi == 0.0


@pytest.mark.parametrize(
    "clip",
    GOOD_CLIPS
    + [
        Clip("short.wav", 44100, 1, 0.01, "WAV", "FLOAT"),
        Clip("one_frame.wav", 8000, 2, 1 / 8000, "WAV", "PCM_16"),
    ],
    ids=lambda clip: clip.relative,
)
def test_fingerprint_file_gives_the_module_result_of_the_samples(tmp_path, clip):
    path, samples = write_clip(tmp_path, clip)
    result = quorlen.fingerprint_file(path, quorlen.Config(8, 12, 2))
    assert result.facts == quorlen.AudioFacts(clip.rate, clip.channels, samples.shape[0])
    assert same_bits(result.fingerprint, core.fingerprint(samples.T.copy(), core.WSTConfig(8, 12, 2)))
    assert result.fingerprint.shape == (clip.channels, samples.shape[0])


def test_fingerprint_file_names_the_file_and_the_cause(tmp_path):
    causes = write_bad_files(tmp_path)
    causes[tmp_path / "missing.wav"] = "unreadable (no such file)"
    try:
        for path, cause in causes.items():
            if cause.startswith("unreadable folder"):
                path, cause = path / "hidden.wav", "unreadable (permission denied)"
            if cause.startswith("unreadable (permission") and _can_read_anyway(path):
                continue  # root reads whatever the permission bits say; the command's tests cover it
            with pytest.raises(quorlen.AudioFileError) as raised:
                quorlen.fingerprint_file(path, quorlen.Config())
            assert str(raised.value).startswith(f"{path}: {cause}"), str(raised.value)
            assert "\n" not in str(raised.value)
    finally:
        unlock(tmp_path)


def _make_fifo(folder):
    os.mkfifo(folder / "pipe.wav")
    return folder / "pipe.wav"


def _make_unreadable(folder):
    path, _ = write_clip(folder, Clip("shut.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    path.chmod(0)
    if _can_read_anyway(path):
        pytest.skip("root reads whatever the permission bits say")
    return path


def _make_text(folder):
    (folder / "notes.wav").write_text("not a sound\n")
    return folder / "notes.wav"


def _make_empty(folder):
    import soundfile

    soundfile.write(folder / "none.wav", np.zeros((0, 1), np.float32), 8000, subtype="PCM_16")
    return folder / "none.wav"


@pytest.mark.parametrize(
    "make, kind, os_error, code",
    [
        (lambda folder: folder / "missing.wav", quorlen.AudioFileNotFoundError, FileNotFoundError, errno.ENOENT),
        (lambda folder: "memory://no/such/file.wav", quorlen.AudioFileNotFoundError, FileNotFoundError, errno.ENOENT),
        (lambda folder: folder, quorlen.AudioFileOSError, OSError, errno.EISDIR),
        (_make_fifo, quorlen.AudioFileOSError, OSError, None),
        (_make_unreadable, quorlen.AudioFileOSError, OSError, errno.EACCES),
        (_make_text, quorlen.AudioFileError, None, None),
        (_make_empty, quorlen.AudioFileError, None, None),
    ],
    ids=["missing", "missing-in-a-store", "directory", "fifo", "no-permission", "not-audio", "empty"],
)
def test_what_the_file_system_refuses_is_also_the_os_error(tmp_path, make, kind, os_error, code):
    path = make(tmp_path)
    try:
        with pytest.raises(quorlen.AudioFileError) as raised:
            quorlen.fingerprint_file(path, quorlen.Config(4, 4, 1))
    finally:
        unlock(tmp_path)
    error = raised.value
    assert type(error) is kind
    assert isinstance(error, OSError) == (os_error is not None)
    assert isinstance(error, FileNotFoundError) == (os_error is FileNotFoundError)
    assert str(error) == f"{path}: {error.cause}"  # not OSError's "[Errno 2] ..."
    if os_error is not None:
        assert (error.errno, error.filename) == (code, str(path))
        assert error.strerror == (os.strerror(code) if code else None)
    clone = pickle.loads(pickle.dumps(error))  # as a worker process hands it back
    assert type(clone) is kind and str(clone) == str(error) and clone.cause == error.cause
    assert getattr(clone, "errno", None) == getattr(error, "errno", None)


def _can_read_anyway(path):
    try:
        open(path, "rb").close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "signal",
    [
        np.linspace(-1, 1, 300, dtype=np.float32),
        np.random.default_rng(1).standard_normal((3, 257)),
        [[1.0, 2.0, 3.0, 4.0]],
    ],
)
def test_fingerprint_of_arrays_is_the_module_call(signal):
    config = core.WSTConfig(5, 6, 2)
    assert same_bits(quorlen.fingerprint(signal, quorlen.Config(5, 6, 2)), core.fingerprint(signal, config))
    fresh = core.WSTConfig(5, 6, 2)
    quorlen.fingerprint(signal, fresh)
    assert fresh.l1_norm_psi == config.l1_norm_psi  # a WSTConfig is used as it is, written as usual


def rows_along(signal, axis):
    """Each signal along `axis` as one row, the layout the module takes."""
    moved = np.moveaxis(signal, axis, -1)
    return moved.reshape(math.prod(moved.shape[:-1]), moved.shape[-1])


def noise(*shape, seed=5):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize(
    "signal, axis",
    [
        pytest.param(noise(300, 2), 0, id="soundfile-frames-by-channels"),
        pytest.param(noise(300, 2), -2, id="negative-first-axis"),
        pytest.param(noise(300), 0, id="one-signal-axis-0"),
        pytest.param(noise(2, 3, 200), -1, id="three-dimensions"),
        pytest.param(noise(2, 200, 3), 1, id="middle-axis"),
        pytest.param(noise(200, 2, 3), 0, id="first-of-three"),
        pytest.param(noise(2, 1, 2, 3, 64), 3, id="five-dimensions"),
        pytest.param(noise(4, 6, 50)[::2, ::-2, 1::3], 0, id="strided-view"),
        pytest.param(noise(3, 4, 60).astype(np.float64), 2, id="float64"),
        pytest.param(np.zeros((0, 3, 10), np.float32), 2, id="no-signals"),
        pytest.param(np.zeros((3, 0, 4), np.float32), 1, id="no-samples"),
    ],
)
def test_each_signal_along_the_axis_is_fingerprinted_as_a_row(signal, axis):
    config = core.WSTConfig(5, 6, 2)
    got = quorlen.fingerprint(signal, config, axis=axis)
    assert got.shape == signal.shape and got.dtype == np.float32
    assert same_bits(rows_along(got, axis), core.fingerprint(rows_along(signal, axis), core.WSTConfig(5, 6, 2)))
    assert config.l1_norm_psi == np.float32(0.98) or got.size == 0  # written as by the module's own call


def test_signals_along_an_axis_spread_over_worker_processes(monkeypatch):
    monkeypatch.setattr(quorlen.arrays.parallel, "MIN_WORK_FOR_NEW_POOL", 0)
    frames_by_channels = noise(3, 500, 4).transpose(1, 0, 2)  # (500, 3, 4): each signal runs along axis 0
    config = quorlen.Config(5, 6, 2)
    assert same_bits(
        quorlen.fingerprint(frames_by_channels, config, axis=0, jobs=2),
        quorlen.fingerprint(frames_by_channels, config, axis=0),
    )


@pytest.mark.parametrize(
    "signal, named",
    [
        (np.arange(64, dtype=np.int16), "int16"),
        (np.arange(64, dtype=np.uint8), "uint8"),
        (np.arange(64, dtype=np.int32).reshape(2, 2, 16), "int32"),
        ([[0, 1, 0, -1]], "int64"),
        (np.ones(64, bool), "bool"),
        (np.ones(64, np.complex64), "complex64"),
        ([1j, 2.0], "complex128"),
    ],
)
@pytest.mark.parametrize("jobs", [None, 2])
def test_integer_and_complex_samples_are_refused_with_what_to_do(signal, named, jobs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # not NumPy's ComplexWarning first
        with pytest.raises(TypeError) as raised:
            quorlen.fingerprint(signal, quorlen.Config(4, 4, 1), jobs=jobs)
    message = str(raised.value)
    assert f"not {named}:" in message
    assert ("signal.real" in message) if named.startswith("complex") else ("signal / 32768" in message)


@pytest.mark.parametrize(
    "signal, axis, error, message",
    [
        (noise(3, 10), 2, ValueError, "axis 2 is out of bounds for array of dimension 2"),
        (noise(3, 10), -3, ValueError, "axis -3 is out of bounds"),
        (noise(10), 1, IndexError, "axis 1 is out of bounds for array of dimension 1"),
        (noise(3, 10), 0.0, TypeError, "axis must be an integer, not float 0.0"),
        (noise(3, 10), True, TypeError, "axis must be an integer, not bool True"),
        (noise(3, 10), None, TypeError, "axis must be an integer, not NoneType None"),
    ],
)
def test_an_axis_the_signal_lacks_is_refused(signal, axis, error, message):
    with pytest.raises(error, match=re.escape(message)):
        quorlen.fingerprint(signal, quorlen.Config(4, 4, 1), axis=axis)


def test_an_integer_axis_of_any_kind_is_taken():
    signal = noise(200, 2)
    assert same_bits(
        quorlen.fingerprint(signal, quorlen.Config(4, 4, 1), axis=np.int64(0)),
        quorlen.fingerprint(signal.T, quorlen.Config(4, 4, 1)).T,
    )


def test_files_beyond_the_module_limit_are_refused_before_reading(tmp_path, monkeypatch):
    import soundfile

    class HugeHeader:
        """What soundfile reports for a header promising 2**31 frames."""

        samplerate, channels, frames = 8000, 1, 2**31

        def __init__(self, *args, **kwargs):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def read(self, *args, **kwargs):
            raise AssertionError("a file too long for the module must not be read")

    path, _ = write_clip(tmp_path, Clip("long.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    monkeypatch.setattr(soundfile, "SoundFile", HugeHeader)
    with pytest.raises(quorlen.AudioFileError) as raised:
        quorlen.fingerprint_file(path, quorlen.Config())
    assert str(raised.value) == f"{path}: too long (2147483648 frames; at most 2147483647 per channel)"


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_file_that_kills_its_worker_fails_alone(tmp_path, jobs):
    from audio_corpus import die_on_files_named_crash
    from quorlen.runs.processes import run_in_processes
    from quorlen.runs.worker import FileTask

    names = [f"clip{i}.wav" for i in range(9)]
    names[4] = "crash.wav"
    tasks = []
    for i, name in enumerate(names):
        path, _ = write_clip(tmp_path / "in", Clip(name, 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
        tasks.append(FileTask(str(path), name + ".npy"))
    records = list(
        run_in_processes(tasks, str(tmp_path / "out"), quorlen.Config(5, 6, 2), jobs, die_on_files_named_crash)
    )
    assert sorted(r["output"] for r in records) == sorted(t.output for t in tasks)
    crashed = str(tmp_path / "in" / "crash.wav")
    assert [r for r in records if r["status"] != "ok"] == [
        {
            "path": crashed,
            "output": "crash.wav.npy",
            "status": "error",
            "error": f"{crashed}: its worker process died while reading or fingerprinting it",
            "quorlen_version": quorlen.__version__,
        }
    ]


@pytest.mark.parametrize(
    "jobs, files, cores, started",
    [
        (-1, 40, 13, 13),  # every usable core
        (None, 40, 13, 1),  # one process, as in fingerprint
        (10000, 3, 13, 3),  # never more workers than files
        (10000, 40, 13, 13),  # nor more than cores: each call holds one from start to end
        (4, 40, 13, 4),
        (2, 1, 13, 1),
    ],
)
def test_worker_processes_are_no_more_than_files_and_cores(tmp_path, monkeypatch, jobs, files, cores, started):
    for i in range(files):
        (tmp_path / "in").mkdir(exist_ok=True)
        (tmp_path / "in" / f"clip{i}.wav").write_bytes(b"")
    asked = []

    def pool(tasks, out_dir, config, workers, work, say):
        asked.append(workers)
        yield from ()

    # The machine's usable cores, both where jobs=-1 is counted and where
    # the run caps its workers by them.
    monkeypatch.setattr(quorlen.cores, "usable_cores", lambda: cores)
    monkeypatch.setattr(quorlen.runs.corpus, "usable_cores", lambda: cores)
    monkeypatch.setattr(quorlen.runs.corpus, "run_in_processes", pool)
    quorlen.run_corpus([tmp_path / "in"], tmp_path / "out", jobs=jobs)
    assert asked == ([started] if started > 1 else [])


def test_every_public_name_is_its_home_modules_own():
    # The package imports its names when first asked for; each must be the
    # object its module defines, and a submodule no one imported yet still
    # reads as an attribute.
    import importlib

    for name in quorlen.__all__:
        value = getattr(quorlen, name)
        home = getattr(value, "__module__", "quorlen.version")
        if home.startswith("quorlen."):
            assert getattr(importlib.import_module(home), name) is value, name
        assert name in dir(quorlen)
    assert quorlen.store is importlib.import_module("quorlen.store")
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        quorlen.no_such_name  # noqa: B018 (the lookup is the test)
