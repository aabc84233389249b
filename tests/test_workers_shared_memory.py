"""jobs= where /dev/shm cannot take the call's segment: too small, read-only, missing.

Workers share the rows through a segment in /dev/shm. Each situation is
made in a private mount namespace (a tmpfs of its own over /dev/shm, or a
/dev without one), so that nothing of the machine's own /dev/shm changes,
and run there by a fresh interpreter; each prints what it saw, one fact a
line.
"""

import errno
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from quorlen.workers import shared_segments


def _can_make_mount_namespaces():
    if not sys.platform.startswith("linux") or shutil.which("unshare") is None:
        return False, "needs Linux's unshare command"
    if os.geteuid() != 0:
        return False, "mounting a tmpfs over /dev/shm in a private mount namespace needs root"
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return False, f"unshare --mount is refused here ({probe.stderr.strip()})"
    return True, ""


_CAN, _WHY_NOT = _can_make_mount_namespaces()
needs_mount_namespaces = pytest.mark.skipif(not _CAN, reason=_WHY_NOT)

# Run by `sh` inside the namespace before the situation's script; first the
# namespace's mounts are made private, so that nothing reaches the machine's.
PRIVATE = "mount --make-rprivate / && "
SETUPS = {
    "100-MiB": PRIVATE + "mount -t tmpfs -o size=100m tmpfs /dev/shm",
    "read-only": PRIVATE + "mount -t tmpfs -o ro tmpfs /dev/shm",
    # A /dev of its own with the few devices an interpreter opens, and no shm.
    "missing": PRIVATE
    + 'dev=$(mktemp -d) && mount -t tmpfs tmpfs "$dev" && '
    + 'for name in null zero random urandom; do touch "$dev/$name" && mount --bind "/dev/$name" "$dev/$name"; done && '
    + 'ln -s /proc/self/fd "$dev/fd" && mount --move "$dev" /dev',
}

PRELUDE = """
import os, subprocess, sys, warnings
import numpy as np
import _quorlen_core as core
import quorlen
from quorlen.arrays import parallel

parallel.MIN_WORK_FOR_NEW_POOL = parallel.MIN_WORK_FOR_KEPT_POOL = 0
parallel.CHUNK_SAMPLES = 4096
rows = np.random.default_rng(3).standard_normal((40, 4096)).astype(np.float32)
config = core.WSTConfig(8, 12, 2)
expected = core.fingerprint(rows, core.WSTConfig(8, 12, 2)).tobytes()

def check(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        same = call().tobytes() == expected
    return f"same {same} warnings {len(caught)}" + "".join(f" ({w.message})" for w in caught)
"""

# A jobs= call, a kept pool, and the command on a few files.
UNUSABLE = """
import soundfile
print("jobs", check(lambda: quorlen.fingerprint(rows, config, jobs=2)))
with quorlen.FingerprintPool(2) as pool:
    print("pool", check(lambda: pool.fingerprint(rows, config)))
folder = sys.argv[1]
os.makedirs(os.path.join(folder, "in"))
for i in range(3):
    soundfile.write(os.path.join(folder, "in", f"{i}.wav"), np.sin(np.arange(4000, dtype=np.float32) / (i + 2)), 8000)
command = [sys.executable, "-m", "quorlen", "fingerprint", os.path.join(folder, "in")]
run = subprocess.run(command + ["--out", os.path.join(folder, "out"), "--jobs", "2"], capture_output=True, text=True)
for line in run.stderr.splitlines():
    print("command", line.replace(folder, "FOLDER"))
print("command exit", run.returncode)
"""

# Two callers at once, each with a 56 MiB segment, on a 100 MiB /dev/shm:
# room for one. Each caller's workers hold their first chunks until the
# file "go" exists, so that both calls would be under way together: the
# first caller has its segment (and, written or not, its memory), the second
# must see that there is no room for its own, and fingerprint its rows
# itself, rather than have both start and a worker die of SIGBUS when the
# results fill the file system.
HOLD = """
import os, time
import quorlen.arrays.parallel

def held_chunk(name, offset, count, samples, config, *where):
    folder = os.environ["HOLD_FOLDER"]
    open(os.path.join(folder, f"held-{os.getpid()}-{offset}"), "w").close()
    while not os.path.exists(os.path.join(folder, "go")):
        time.sleep(0.005)
    return quorlen.arrays.parallel._fingerprint_chunk(name, offset, count, samples, config, *where)
"""

CALLER = """
import hold
parallel.CHUNK_SAMPLES = 28 * 65536  # 7 MiB chunks: 4 slots of two chunks, 56 MiB
rows = np.random.default_rng(int(sys.argv[1])).standard_normal((225, 65536)).astype(np.float32)
expected = core.fingerprint(rows, core.WSTConfig(8, 12, 2)).tobytes()
parallel._fingerprint_chunk = hold.held_chunk
print(check(lambda: quorlen.fingerprint(rows, config, jobs=2)), flush=True)
"""

TWO_CALLERS = """
import time

here = sys.argv[1]

def caller(which, seed):
    folder = os.path.join(here, which)
    os.makedirs(folder)
    environment = dict(os.environ, HOLD_FOLDER=folder, PYTHONPATH=here)
    process = subprocess.Popen(
        [sys.executable, os.path.join(here, "caller.py"), str(seed)],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    return folder, process

def holding(folder):
    return len([name for name in os.listdir(folder) if name.startswith("held-")])

guard = time.monotonic() + 100  # a hang guard only: the waits below are for files and exits
first_folder, first = caller("first", 1)
while holding(first_folder) < 2 and first.poll() is None and time.monotonic() < guard:
    time.sleep(0.005)
second_folder, second = caller("second", 2)
while holding(second_folder) < 2 and second.poll() is None and time.monotonic() < guard:
    time.sleep(0.005)
open(os.path.join(first_folder, "go"), "w").close()
open(os.path.join(second_folder, "go"), "w").close()
for which, process in (("first", first), ("second", second)):
    out, err = process.communicate(timeout=100)
    print(which, out.strip(), "exit", process.returncode)
    if process.returncode:
        print(err, file=sys.stderr)
print("left in /dev/shm", os.listdir("/dev/shm"))
"""


IN_THIS_PROCESS = "quorlen: the rows are fingerprinted in this process: "


def _unusable(what, size):
    segment = f"the worker processes need {size} of shared memory in /dev/shm, which {what}"
    return [
        f"jobs same True warnings 1 ({IN_THIS_PROCESS}{segment})",
        f"pool same True warnings 1 ({IN_THIS_PROCESS}{segment})",
        (
            "command quorlen: the files are fingerprinted in this process: "
            f"the worker processes need semaphores in /dev/shm, which {what}"
        ),
        "command quorlen: 3 written, 0 already done, 0 failed; manifest FOLDER/out/manifest.jsonl",
        "command exit 0",
    ]


@needs_mount_namespaces
@pytest.mark.parametrize(
    "setup, script, printed",
    [
        pytest.param("read-only", UNUSABLE, _unusable("is read-only", "128 KiB"), id="read-only"),
        pytest.param("missing", UNUSABLE, _unusable("is missing", "128 KiB"), id="missing"),
        pytest.param(
            "100-MiB",
            TWO_CALLERS,
            [
                "first same True warnings 0 exit 0",
                (
                    f"second same True warnings 1 ({IN_THIS_PROCESS}the worker processes need 56.0 MiB "
                    "of shared memory in /dev/shm, which has 44.0 MiB free) exit 0"
                ),
                "left in /dev/shm []",
            ],
            id="two-callers-share-100-MiB",
        ),
    ],
)
def test_a_dev_shm_that_cannot_take_the_segment(tmp_path, setup, script, printed):
    # Never a worker killed by SIGBUS, an OSError from multiprocessing, nor
    # the command's "read-only file system" as if --out were read-only: the
    # call runs in this process and says why, naming /dev/shm and the space.
    if script is UNUSABLE:
        pytest.importorskip("soundfile", reason="the command's run reads audio files")
    (tmp_path / "hold.py").write_text(textwrap.dedent(HOLD))
    (tmp_path / "caller.py").write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(CALLER))
    (tmp_path / "situation.py").write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(script))
    inside = f'{SETUPS[setup]} && exec "$0" "$1" "$2"'
    proc = subprocess.run(
        ["unshare", "--mount", "sh", "-c", inside, sys.executable, str(tmp_path / "situation.py"), str(tmp_path)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=200,
        # A free-threaded interpreter says, in every process, that importing
        # the module turned its GIL on; nothing to do with /dev/shm.
        env=dict(os.environ, PYTHONWARNINGS="ignore:The global interpreter lock:RuntimeWarning"),
    )
    assert proc.stdout.splitlines() == printed, proc.stdout + proc.stderr
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr


@pytest.mark.parametrize(
    "code, said",
    [
        (errno.EROFS, "is read-only"),
        (errno.ENOENT, "is missing"),
        (errno.EACCES, "this process may not write"),
        (errno.EPERM, "this process may not write"),
        (errno.EMFILE, "refuses it (too many open files)"),
    ],
)
def test_a_refused_segment_is_worded_as_what_is_wrong_with_dev_shm(monkeypatch, code, said):
    # An unwritable /dev/shm cannot be made for root, whom permissions do
    # not stop: the words for each refusal are checked where they are made.
    def refuse(*args, **kwargs):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(shared_segments.shared_memory, "SharedMemory", refuse)
    monkeypatch.setattr(shared_segments, "_free_bytes", lambda: None)
    assert shared_segments.reserved_segment(3 << 20) == (
        f"the worker processes need 3.0 MiB of shared memory in /dev/shm, which {said}"
    )


@pytest.mark.skipif(not hasattr(os, "posix_fallocate"), reason="segments are reserved with posix_fallocate")
def test_a_segment_that_cannot_be_reserved_is_given_back(monkeypatch):
    # The file system had room when asked, but another caller took it
    # before this one's blocks were allocated.
    made = []
    original = shared_segments.shared_memory.SharedMemory

    def recorded(*args, **kwargs):
        made.append(original(*args, **kwargs))
        return made[-1]

    def full(descriptor, offset, size):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(shared_segments.shared_memory, "SharedMemory", recorded)
    monkeypatch.setattr(shared_segments.os, "posix_fallocate", full)
    said = shared_segments.reserved_segment(1 << 20)
    assert said.startswith("the worker processes need 1.0 MiB of shared memory in /dev/shm, which has ")
    assert said.endswith(" free")
    assert len(made) == 1 and not os.path.exists(os.path.join("/dev/shm", made[0].name.lstrip("/")))
