"""Dask paths: lazy fingerprints of Dask arrays, and corpus runs on a local cluster."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quorlen_core as core
import quorlen
from audio_corpus import Clip, run_quorlen, write_clip
from bit_patterns import same_bits
from outputs import npy_files

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

CONFIG = quorlen.Config(5, 6, 2)


@pytest.fixture(scope="module")
def signal():
    return np.random.default_rng(11).standard_normal((12, 1000)).astype(np.float32)


@settings(max_examples=30, deadline=None)
@given(
    rows=st.integers(0, 9),
    samples=st.integers(1, 300),
    row_chunk=st.integers(1, 9),
    sample_chunk=st.integers(1, 300),
    one_dimensional=st.booleans(),
)
def test_any_chunking_gives_the_in_memory_bits(rows, samples, row_chunk, sample_chunk, one_dimensional):
    data = np.random.default_rng(rows * 1000 + samples).standard_normal((rows, samples)).astype(np.float32)
    if one_dimensional:
        data, chunks = data[0] if rows else data.reshape(-1), sample_chunk
    else:
        chunks = (row_chunk, sample_chunk)
    lazy = quorlen.fingerprint(da.from_array(data, chunks=chunks), CONFIG)
    assert isinstance(lazy, da.Array) and lazy.dtype == np.float32 and lazy.shape == data.shape
    assert same_bits(lazy.compute(scheduler="sync"), core.fingerprint(data, CONFIG.build()))


@pytest.mark.parametrize(
    "shape, chunks, axis",
    [
        ((300, 2), (70, 1), 0),  # frames by channels, as soundfile reads
        ((2, 3, 200), (1, 2, 64), -1),
        ((2, 200, 3), (2, 50, 2), 1),
        ((150, 2, 3), (40, 1, 3), -3),
    ],
)
def test_an_axis_of_any_dimension_gives_the_in_memory_bits(shape, chunks, axis):
    data = np.random.default_rng(len(shape)).standard_normal(shape).astype(np.float32)
    given = da.from_array(data, chunks=chunks)
    lazy = quorlen.fingerprint(given, CONFIG, axis=axis)
    # The signal axis is joined; the other chunks stay as the caller made them.
    assert lazy.shape == data.shape
    along = axis % data.ndim
    assert lazy.chunks == tuple((n,) if i == along else c for i, (n, c) in enumerate(zip(shape, given.chunks)))
    assert same_bits(lazy.compute(scheduler="sync"), quorlen.fingerprint(data, CONFIG, axis=axis))


@pytest.mark.parametrize("dtype", [np.int16, np.complex64])
def test_a_dask_array_of_integers_or_complex_is_refused_before_any_work(dtype):
    with pytest.raises(TypeError, match=np.dtype(dtype).name):
        quorlen.fingerprint(da.ones((2, 64), dtype=dtype, chunks=(1, 64)), CONFIG)


def test_dask_array_on_the_cluster(dask_client, signal):
    lazy = quorlen.fingerprint(da.from_array(signal, chunks=(5, 100)), CONFIG)
    assert lazy.numblocks == (3, 1)  # rows stay split, each row whole
    assert same_bits(dask_client.compute(lazy).result(), core.fingerprint(signal, CONFIG.build()))


def test_module_config_travels_to_cluster_workers(dask_client, signal):
    config = core.WSTConfig(5, 6, 2)
    remote = dask_client.submit(core.fingerprint, signal, config, pure=False).result()
    assert same_bits(remote, core.fingerprint(signal, config))
    lazy = quorlen.fingerprint(da.from_array(signal, chunks=(4, 1000)), core.WSTConfig(5, 6, 2))
    assert same_bits(dask_client.compute(lazy).result(), remote)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dask_corpus")
    for i in range(8):
        write_clip(folder, Clip(f"part{i % 2}/clip{i}.wav", 8000 * (1 + i % 3), 1 + i % 2, 0.5, "WAV", "FLOAT"), seed=i)
    (folder / "part0" / "broken.wav").write_bytes(b"RIFF")
    local = tmp_path_factory.mktemp("local_prints")
    summary = quorlen.run_corpus([folder], local, CONFIG, jobs=1)
    assert summary.written == 8 and len(summary.errors) == 1
    return folder, local, summary.errors


@pytest.mark.parametrize("by", ["client", "scheduler address"])
def test_corpus_on_the_cluster_writes_what_one_process_writes(dask_client, corpus, tmp_path, by):
    folder, local, local_errors = corpus
    where = {"client": dask_client} if by == "client" else {"scheduler": dask_client.scheduler.address}
    summary = quorlen.run_corpus([folder], tmp_path, CONFIG, **where)
    assert summary.written == 8 and summary.already_done == 0
    assert summary.errors == local_errors
    assert local_errors[0].startswith(f"{folder / 'part0' / 'broken.wav'}: ")
    assert npy_files(tmp_path) == npy_files(local)
    again = quorlen.run_corpus([folder], tmp_path, CONFIG, **where)
    assert (again.written, again.already_done, len(again.errors)) == (0, 8, 1)


def test_command_line_on_the_cluster(dask_client, corpus, tmp_path):
    folder, local, local_errors = corpus
    proc = run_quorlen(
        "fingerprint",
        folder,
        "--out",
        tmp_path,
        "--J",
        "5",
        "--Q",
        "6",
        "--depth",
        "2",
        "--scheduler",
        dask_client.scheduler.address,
        "--quiet",
    )
    assert proc.returncode == 1
    assert [line for line in proc.stderr.splitlines() if line.startswith("error: ")] == [
        f"error: {line}" for line in local_errors
    ]
    assert npy_files(tmp_path) == npy_files(local)
