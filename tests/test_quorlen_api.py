"""The quorlen Python API: Config, WSTConfig pickling, reading files, fingerprint of arrays."""

import concurrent.futures
import copy
import math
import multiprocessing
import pickle
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quorlen_core as core
import quorlen
from audio_corpus import GOOD_CLIPS, Clip, unlock, write_bad_files, write_clip

int32 = st.integers(-(2**31), 2**31 - 1)
float32 = st.floats(width=32, allow_nan=True, allow_infinity=True)


def same_bits(a, b):
    return a.dtype == b.dtype == np.float32 and a.shape == b.shape and a.tobytes() == b.tobytes()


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
    from quorlen.processes import run_in_processes
    from quorlen.worker import FileTask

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

    def pool(tasks, out_dir, config, workers, work):
        asked.append(workers)
        yield from ()

    monkeypatch.setattr(quorlen.corpus, "usable_cores", lambda: cores)
    monkeypatch.setattr(quorlen.corpus, "run_in_processes", pool)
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
    assert quorlen.storage is importlib.import_module("quorlen.storage")
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        quorlen.no_such_name  # noqa: B018 (the lookup is the test)
