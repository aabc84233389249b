"""usable_cores and jobs=-1: the affinity mask and a container's CPU quota."""

import os

import numpy as np
import pytest

import _quorlen_core as core
import quorlen
import quorlen.runs.corpus
from quorlen import cores
from quorlen.arrays import fingerprinting


def cgroup(tmp_path, own, quotas):
    """A fake /proc/self/cgroup naming `own`, and a cgroup tree with `quotas` ({relative folder: cpu.max text})."""
    proc = tmp_path / "cgroup"
    proc.write_text(own)
    root = tmp_path / "fs"
    root.mkdir()
    for folder, text in quotas.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        (root / folder / "cpu.max").write_text(text)
    return str(proc), str(root)


V1_ONLY = "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n"


@pytest.mark.parametrize(
    "own, quotas, limit",
    [
        pytest.param("0::/\n", {}, None, id="no-quota-file"),
        pytest.param("0::/\n", {".": "max 100000\n"}, None, id="unlimited"),
        pytest.param("0::/\n", {".": "200000 100000\n"}, 2, id="container-sees-its-own-root"),
        pytest.param("0::/\n", {".": "150000 100000\n"}, 2, id="a-part-rounds-up"),
        pytest.param("0::/\n", {".": "5000 100000\n"}, 1, id="below-one-cpu-is-one"),
        pytest.param("0::/a/b\n", {"a/b": "400000 100000", "a": "100000 50000"}, 2, id="a-parent-is-stricter"),
        pytest.param("0::/a/b\n", {"a/b": "100000 100000", "a": "max 100000"}, 1, id="the-own-is-stricter"),
        pytest.param("0::/a/b\n", {"a": "300000 100000"}, 3, id="only-a-parent-has-one"),
        pytest.param("1:name=systemd:/x\n0::/a\n", {"a": "200000 100000"}, 2, id="v2-line-among-v1"),
        pytest.param(V1_ONLY, {".": "200000 100000"}, None, id="cgroup-v1-only"),
        pytest.param("0::/\n", {".": "garbage\n"}, None, id="unreadable-text"),
        pytest.param("0::/\n", {".": "0 100000\n"}, None, id="zero-quota"),
        pytest.param("0::/\n", {".": "100000 0\n"}, None, id="zero-period"),
        pytest.param("0::/../..\n", {".": "200000 100000"}, 2, id="dot-dot-stays-in-the-tree"),
    ],
)
def test_the_cgroup_quota_is_read(tmp_path, own, quotas, limit):
    assert cores.cgroup_cpu_limit(*cgroup(tmp_path, own, quotas)) == limit


def test_no_proc_file_is_no_quota(tmp_path):
    assert cores.cgroup_cpu_limit(str(tmp_path / "missing"), str(tmp_path)) is None


@pytest.fixture
def two_cpu_quota(tmp_path, monkeypatch):
    proc, root = cgroup(tmp_path, "0::/box\n", {"box": "200000 100000\n"})
    monkeypatch.setattr(cores, "PROC_CGROUP", proc)
    monkeypatch.setattr(cores, "CGROUP_ROOT", root)
    monkeypatch.setattr(cores, "_cores_to_run_on", lambda: 64)  # a big host


def test_every_core_under_a_quota_is_the_quota(two_cpu_quota, tmp_path, monkeypatch):
    assert quorlen.usable_cores() == 2
    assert quorlen.FingerprintPool(-1).jobs == 2
    assert cores.check_jobs(np.int64(-1)) == 2
    started = []

    def pool(tasks, out_dir, config, workers, work, say):
        started.append(workers)
        yield from ()

    (tmp_path / "in").mkdir()
    for i in range(10):
        (tmp_path / "in" / f"clip{i}.wav").write_bytes(b"")
    monkeypatch.setattr(quorlen.runs.corpus, "run_in_processes", pool)
    quorlen.run_corpus([tmp_path / "in"], tmp_path / "out", jobs=-1)
    quorlen.run_corpus([tmp_path / "in"], tmp_path / "out2")  # the default is -1
    assert started == [2, 2]


def test_every_core_in_fingerprint_spreads_over_the_quota(two_cpu_quota, monkeypatch):
    spread = []
    monkeypatch.setattr(fingerprinting, "fingerprint_in_processes", lambda s, c, jobs: spread.append(jobs) or s)
    rows = np.ones((4, 8), np.float32)
    quorlen.fingerprint(rows, core.WSTConfig(1, 1, 1), jobs=-1)
    quorlen.fingerprint(rows, core.WSTConfig(1, 1, 1), jobs=None)
    assert spread == [2]


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="no affinity mask on this platform")
def test_usable_cores_is_at_most_the_affinity_mask():
    assert 1 <= quorlen.usable_cores() <= len(os.sched_getaffinity(0))
