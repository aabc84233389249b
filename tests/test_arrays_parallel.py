"""fingerprint(..., jobs=N) and FingerprintPool: rows spread over worker processes."""

import importlib.util
import os
import pickle
import signal as signals
import subprocess
import sys
import textwrap
import time
import warnings
from multiprocessing import resource_tracker, shared_memory

import numpy as np
import pytest

import _quorlen_core as core
import quorlen
from bit_patterns import same_bits
from process_tree import still_running
from quorlen.arrays import kept_segment, parallel
from quorlen.workers import shared_segments
from quorlen.workers.held_signals import signals_held_back


@pytest.fixture
def small_chunks(monkeypatch):
    # Small batches go to the workers too, in chunks of a few rows, so that
    # a short test meets many chunks, a short last one and every slot.
    monkeypatch.setattr(parallel, "MIN_WORK_FOR_NEW_POOL", 0)
    monkeypatch.setattr(parallel, "MIN_WORK_FOR_KEPT_POOL", 0)
    monkeypatch.setattr(parallel, "CHUNK_SAMPLES", 3000)


@pytest.fixture(scope="module")
def pool():
    with quorlen.FingerprintPool(3) as kept:
        yield kept


SPECIAL = np.array(
    [0x7FC00001, 0xFFE12345, 0x7F800001, 0x7F800000, 0xFF800000, 0x80000000, 0x00000001, 0x807FFFFF, 0x7F7FFFFF],
    np.uint32,
).view(np.float32)


def batch(rows, samples, seed, special=False):
    rng = np.random.default_rng(seed)
    signal = (rng.standard_normal((rows, samples)) * 10.0 ** rng.uniform(-3, 3)).astype(np.float32)
    if special:
        spots = rng.choice(signal.size, signal.size // 5, replace=False)
        signal.reshape(-1)[spots] = rng.choice(SPECIAL, spots.size)
    return signal


SIGNALS = [
    pytest.param(lambda: batch(37, 1000, 1), id="rows-not-a-multiple-of-the-chunk"),
    pytest.param(lambda: batch(40, 2049, 2, special=True), id="special-values"),
    pytest.param(lambda: batch(200, 7, 3, special=True), id="many-short-rows"),
    pytest.param(lambda: batch(2, 5000, 4), id="two-rows"),
    pytest.param(lambda: batch(50, 300, 5)[::2, ::3], id="strided-view"),
    pytest.param(lambda: batch(300, 40, 6).T, id="transposed"),
    pytest.param(lambda: batch(30, 100, 7).astype(np.float64), id="float64"),
    pytest.param(lambda: batch(9, 50, 8).tolist(), id="nested-lists"),
]

CONFIGS = [
    pytest.param(lambda: core.WSTConfig(8, 12, 2), id="W1-settings"),
    pytest.param(lambda: core.WSTConfig(-2, -1, 3), id="negative-J-and-Q"),
    pytest.param(lambda: quorlen.Config(4, 2, 1), id="quorlen-Config"),
]


def one_call(signal, config):
    wst = config.build() if isinstance(config, quorlen.Config) else config
    return core.fingerprint(signal, wst)


@pytest.mark.parametrize("make_config", CONFIGS)
@pytest.mark.parametrize("make_signal", SIGNALS)
def test_a_kept_pool_gives_the_bits_of_one_call(small_chunks, pool, make_signal, make_config):
    signal, config = make_signal(), make_config()
    got = pool.fingerprint(signal, config)
    assert pool._executor is not None, "the rows did not reach the workers"
    assert type(got) is np.ndarray and got.flags.c_contiguous and got.flags.writeable
    assert same_bits(got, one_call(signal, make_config()))
    if isinstance(config, core.WSTConfig):
        assert config.l1_norm_psi == np.float32(0.98)


@pytest.mark.parametrize("jobs", [2, 5, -1])
def test_jobs_gives_the_bits_of_one_call(small_chunks, jobs):
    signal = batch(23, 3000, 9, special=True)
    got = quorlen.fingerprint(signal, core.WSTConfig(8, 12, 2), jobs=jobs)
    assert same_bits(got, core.fingerprint(signal, core.WSTConfig(8, 12, 2)))


def test_the_result_outlives_the_pool_and_pickles(small_chunks):
    signal = batch(12, 500, 10)
    with quorlen.FingerprintPool(2) as kept:
        got = kept.fingerprint(signal, quorlen.Config())
    kept_value = got[0, 0]
    got[0, 0] = 5  # an ordinary writable array, whose memory stays with it
    assert got[0, 0] == 5
    got[0, 0] = kept_value
    assert same_bits(pickle.loads(pickle.dumps(got)), core.fingerprint(signal, core.WSTConfig(8, 12, 2)))


@pytest.mark.parametrize("jobs", [None, 1, 4, np.int64(2)])
def test_small_batches_and_single_rows_are_one_call(jobs):
    # Without the fixture the thresholds stand: a small batch, a single row,
    # and a batch of many rows without a sample stay in this process.
    for signal in (
        batch(3, 100, 11),
        batch(1, 100, 12)[0],
        np.zeros((5, 0), np.float32),
        np.zeros((3000000, 0), np.float32),
    ):
        config = core.WSTConfig(3, 2, 2)
        assert same_bits(
            quorlen.fingerprint(signal, config, jobs=jobs), core.fingerprint(signal, core.WSTConfig(3, 2, 2))
        )
        assert config.l1_norm_psi == np.float32(0.98)


@pytest.mark.parametrize(
    "signal, config",
    [
        pytest.param(np.zeros((2, 3, 4), np.float32), core.WSTConfig(1, 1, 1), id="three-dimensions"),
        pytest.param(object(), core.WSTConfig(1, 1, 1), id="not-an-array"),
        pytest.param(np.ones((6, 8), np.float32), core.WSTConfig(0, 3, 1), id="no-filter"),
        pytest.param(np.ones((6, 8), np.float32), None, id="no-configuration"),
    ],
)
def test_refusals_are_those_of_one_call(small_chunks, pool, signal, config):
    with pytest.raises(Exception) as expected:
        core.fingerprint(signal, config)
    # quorlen.fingerprint takes any number of dimensions: only the pool refuses three.
    takes_it = config is None or np.ndim(signal) > 2
    calls = [pool.fingerprint] + ([] if takes_it else [lambda s, c: quorlen.fingerprint(s, c, jobs=2)])
    for call in calls:
        with pytest.raises(type(expected.value)) as got:
            call(signal, config)
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(
    "jobs, error",
    [
        (0, ValueError),
        (-2, ValueError),
        (-3, ValueError),
        (True, TypeError),
        (2.0, TypeError),
        ("4", TypeError),
    ],
)
def test_jobs_is_checked(jobs, error):
    with pytest.raises(error, match="jobs"):
        quorlen.fingerprint(np.ones((4, 8), np.float32), quorlen.Config(), jobs=jobs)
    with pytest.raises(error, match="jobs"):
        quorlen.FingerprintPool(jobs)


def test_a_dask_array_refuses_jobs_above_one():
    da = pytest.importorskip("dask.array")
    signal = da.from_array(batch(6, 64, 13), chunks=(3, 64))
    with pytest.raises(ValueError, match="Dask"):
        quorlen.fingerprint(signal, quorlen.Config(), jobs=2)
    lazy = quorlen.fingerprint(signal, quorlen.Config(), jobs=1)
    assert same_bits(lazy.compute(), core.fingerprint(batch(6, 64, 13), core.WSTConfig(8, 12, 2)))


# Run in a fresh interpreter: a planted failure (a worker killed, a worker
# raising, Ctrl-C in the caller) in the middle of a call, and then a check
# that every segment the call made is gone from /dev/shm and that the pool
# works again. Segments are recognised by name, so other programs' are not
# counted.
FAILURE = """
import os, signal, sys, threading, time, multiprocessing
import numpy as np
import _quorlen_core as core
import quorlen
from quorlen.arrays import parallel
from quorlen.workers import shared_segments

made = []
class Recorded(parallel.shared_memory.SharedMemory):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if kwargs.get("create"):
            made.append(self.name)
parallel.shared_memory.SharedMemory = Recorded
parallel.MIN_WORK_FOR_KEPT_POOL = 0
parallel.CHUNK_SAMPLES = 4096

original = parallel._fingerprint_chunk

def plant(kind):
    def later():
        while not multiprocessing.active_children():
            time.sleep(0.002)
        time.sleep(0.02)
        if kind == "kill":
            os.kill(multiprocessing.active_children()[0].pid, signal.SIGKILL)
        elif kind == "interrupt":
            os.kill(os.getpid(), signal.SIGINT)
    if kind == "raise":
        sys.path.insert(0, sys.argv[2])
        import planted
        parallel._fingerprint_chunk = planted.fail_in_the_third_chunk
    else:
        threading.Thread(target=later, daemon=True).start()

if __name__ == "__main__":
    kind = sys.argv[1]
    signal_ = np.random.default_rng(1).standard_normal((3000, 4096)).astype(np.float32)
    config = core.WSTConfig(8, 12, 8)
    with quorlen.FingerprintPool(2) as pool:
        plant(kind)
        try:
            pool.fingerprint(signal_, config)
        except BaseException as error:
            print("raised", type(error).__name__, error)
        else:
            print("no error")
        left = [name for name in made if os.path.exists("/dev/shm/" + name.lstrip("/"))]
        # The memory of a kept pool's results, which a failed call gives up too.
        left += [name for name in os.listdir("/dev/shm") if name.startswith(f"quorlen-result-{os.getpid()}-")]
        print("left", left, "of", len(made))
        parallel._fingerprint_chunk = original
        again = pool.fingerprint(signal_[:40], config)
        print("again", again.tobytes() == core.fingerprint(signal_[:40], config).tobytes())
"""

PLANTED = """
import quorlen.arrays.parallel

def fail_in_the_third_chunk(name, offset, count, samples, config, *where):
    if fail_in_the_third_chunk.calls == 2:
        raise ValueError("planted failure")
    fail_in_the_third_chunk.calls += 1
    return quorlen.arrays.parallel._fingerprint_chunk(name, offset, count, samples, config, *where)

fail_in_the_third_chunk.calls = 0
"""


@pytest.mark.parametrize(
    "kind, raised",
    [
        ("kill", "raised RuntimeError a fingerprint worker process died before it finished its rows"),
        ("raise", "raised ValueError planted failure"),
        ("interrupt", "raised KeyboardInterrupt"),
    ],
)
def test_a_failed_call_leaves_no_segment_behind(tmp_path, kind, raised):
    (tmp_path / "planted.py").write_text(PLANTED)
    (tmp_path / "failure.py").write_text(textwrap.dedent(FAILURE))
    proc = subprocess.run(
        [sys.executable, str(tmp_path / "failure.py"), kind, str(tmp_path)], capture_output=True, text=True, timeout=60
    )
    lines = proc.stdout.splitlines()
    assert lines[0].rstrip() == raised, proc.stdout + proc.stderr
    assert lines[1].startswith("left [] of "), proc.stdout
    assert int(lines[1].split()[-1]) >= 1
    assert lines[2] == "again True", proc.stdout + proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr


def test_a_worker_attaches_to_the_callers_segment_without_registering_it(monkeypatch):
    # The caller and its workers share one resource tracker. A worker that
    # registered the segment again could do so after the caller, ending a
    # failed call, had unlinked it: the tracker then reports at shutdown a
    # segment that no longer exists as leaked.
    segment = shared_memory.SharedMemory(create=True, size=4096)
    registered = []
    monkeypatch.setattr(resource_tracker, "register", lambda name, kind: registered.append(name))
    try:
        attached = parallel._attach_untracked(segment.name)
        np.ndarray((4,), np.float32, buffer=attached.buf)[:] = 1.5
        attached.close()
        assert np.ndarray((4,), np.float32, buffer=segment.buf).tolist() == [1.5] * 4
    finally:
        segment.close()
        segment.unlink()
    assert registered == []


def test_a_ctrl_c_while_workers_start_is_raised_once_they_have():
    # Workers start inside the executor's submit(); a KeyboardInterrupt in
    # the middle of that would leave a process nobody waits for, or end the
    # forkserver. It is held back to the end of the block, then raised.
    before = signals.signal(signals.SIGINT, signals.default_int_handler)
    reached = raised = False
    try:
        try:
            with signals_held_back(signals.SIGINT):
                os.kill(os.getpid(), signals.SIGINT)
                time.sleep(0.05)  # Python runs the handler here
                reached = True
        except KeyboardInterrupt:
            raised = True
        assert reached and raised
        assert signals.getsignal(signals.SIGINT) is signals.default_int_handler
    finally:
        signals.signal(signals.SIGINT, before)


KILLED_OWNER = """
import multiprocessing, sys, time
import numpy as np
import _quorlen_core as core
import quorlen
from quorlen.arrays import parallel
from quorlen.workers import shared_segments

if __name__ == "__main__":
    parallel.MIN_WORK_FOR_KEPT_POOL = 0
    parallel.CHUNK_SAMPLES = 4096
    with quorlen.FingerprintPool(2) as pool:
        pool.fingerprint(np.ones((64, 4096), np.float32), core.WSTConfig(8, 12, 2))
        print(*[p.pid for p in multiprocessing.active_children()], flush=True)
        time.sleep(600)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="workers ask Linux to end them with their owner")
def test_a_killed_owner_takes_its_pool_with_it(tmp_path):
    # Idle workers wait for chunks on a queue whose both ends they hold: were
    # they not tied to their owner, they would wait forever, and keep its
    # standard output open for whoever reads it.
    (tmp_path / "owner.py").write_text(textwrap.dedent(KILLED_OWNER))
    # The owner's resource tracker outlives it and reports, once the workers
    # are gone, the pool's semaphores that the killed owner never released
    # (and removes them): true, and meant, but no output of the suite's.
    errors = open(tmp_path / "owner.err", "wb")  # noqa: SIM115 (the tracker may write after the test)
    owner = subprocess.Popen(
        [sys.executable, str(tmp_path / "owner.py")], stdout=subprocess.PIPE, stderr=errors, text=True
    )
    errors.close()
    workers = []
    try:
        workers = [int(pid) for pid in owner.stdout.readline().split()]
        assert len(workers) == 2
        owner.kill()
        owner.wait()
        deadline = time.monotonic() + 10
        while still_running(workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert still_running(workers) == []
        assert owner.stdout.read() == ""  # end of file: nothing else holds the pipe
    finally:
        owner.kill()
        for pid in still_running(workers):
            os.kill(pid, signals.SIGKILL)
        owner.stdout.close()


def test_a_batch_that_does_not_fit_in_shared_memory_is_one_call(small_chunks, monkeypatch):
    # A container's /dev/shm is often 64 MiB: a segment written past that
    # would kill its writer with SIGBUS, so such a batch stays here, and
    # says why.
    class Facts:
        f_bavail, f_frsize = 16, 4096  # 64 KiB free

    monkeypatch.setattr(shared_segments.os, "statvfs", lambda folder: Facts)
    signal = batch(20, 3000, 14)
    with quorlen.FingerprintPool(2) as kept:
        with pytest.warns(RuntimeWarning) as caught:
            got = kept.fingerprint(signal, quorlen.Config())
        assert kept._executor is None
    said = "the worker processes need 94 KiB of shared memory in /dev/shm, which has 64 KiB free"
    assert [str(w.message) for w in caught] == [f"quorlen: the rows are fingerprinted in this process: {said}"]
    assert caught[0].filename == __file__
    assert same_bits(got, core.fingerprint(signal, core.WSTConfig(8, 12, 2)))


def segment_path(pool):
    return os.path.join(shared_segments.SHM_FOLDER, pool._segment.name.lstrip("/"))


@pytest.mark.parametrize(
    "count, samples, jobs",
    [
        (2048, 65536, 8),  # 32-row chunks, the last round in 16-row halves
        (37, 1000, 3),  # fewer rows than a round of full chunks
        (200, 7, 4),  # one-row chunks, which cannot be halved
        (3, 5000, 8),  # more workers than rows
        (1000, 17, 2),  # a last full chunk cut short by the round of halves
    ],
)
def test_the_chunks_cover_every_row_once_and_fit_their_slot(count, samples, jobs):
    # A gap or an overlap would leave a row of the result unwritten or
    # written twice, and a chunk longer than a slot would run into the next.
    layout = parallel._Layout(count, samples, jobs)
    bounds = layout.bounds
    assert bounds[0][0] == 1 and bounds[-1][1] == count
    assert all(stop == start for (_, stop), (start, _) in zip(bounds, bounds[1:]))
    assert all(0 < stop - start <= layout.chunk_rows for start, stop in bounds)
    assert len(bounds) >= min(count - 1, 2 * jobs)  # every worker has a chunk, and one more waiting where rows allow


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the segment is a file in /dev/shm")
def test_a_kept_pool_keeps_its_segment_while_the_calls_fit_in_it(small_chunks):
    # Reserving a segment and mapping it anew cost more than the work of a
    # large batch on eight cores: a kept pool keeps one, and its space is
    # given back when a larger one is needed, at close, and when the pool
    # is dropped.
    import gc

    config = core.WSTConfig(8, 12, 2)
    with quorlen.FingerprintPool(2) as kept:
        paths = []
        for samples in (3000, 1000, 3000, 6000):
            signal = batch(30, samples, 17)
            assert same_bits(kept.fingerprint(signal, config), core.fingerprint(signal, config))
            paths.append(segment_path(kept))
        first, larger = paths[0], paths[3]
        assert paths[:3] == [first] * 3  # the next two layouts fit in the first
        assert larger != first and not os.path.exists(first) and os.path.exists(larger)
    assert kept._segment.name is None and not os.path.exists(larger)

    dropped = quorlen.FingerprintPool(2)
    dropped.fingerprint(batch(30, 3000, 19), config)
    path = segment_path(dropped)
    assert os.path.exists(path)
    del dropped
    gc.collect()
    assert not os.path.exists(path)


def test_calls_from_two_threads_on_one_kept_pool_do_not_share_its_segment(small_chunks, monkeypatch):
    # Both calls are in flight at once (the first waits, inside its call,
    # until the second has taken a segment): had they shared the kept
    # segment, each would read the other's chunks.
    import threading

    config = core.WSTConfig(8, 12, 2)
    signals = [batch(30, 3000, 22), batch(30, 3000, 23)]
    both_in = threading.Barrier(2, timeout=60)
    taken = []
    original = kept_segment.KeptSegment.take

    def take_and_wait(self, size):
        segment = original(self, size)
        taken.append(segment)
        both_in.wait()
        return segment

    monkeypatch.setattr(kept_segment.KeptSegment, "take", take_and_wait)
    got = [None, None]
    with quorlen.FingerprintPool(2) as kept:

        def call(i):
            got[i] = kept.fingerprint(signals[i], config)

        threads = [threading.Thread(target=call, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert taken[0] is not taken[1]
        kept_name = kept._segment.name
        assert [segment.name == kept_name for segment in taken].count(True) == 1
        others = [segment.name for segment in taken if segment.name != kept_name]
        assert not os.path.exists(os.path.join(shared_segments.SHM_FOLDER, others[0].lstrip("/")))
    for i in range(2):
        assert same_bits(got[i], core.fingerprint(signals[i], config))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the segment is a file in /dev/shm")
@pytest.mark.parametrize(
    "samples, warned",
    [
        pytest.param(3000, False, id="fits-in-the-kept-segment"),
        pytest.param(
            6000,
            "the worker processes need 188 KiB of shared memory in /dev/shm, which has 64 KiB free",
            id="needs-a-larger-one",
        ),
    ],
)
def test_a_kept_segment_is_used_when_dev_shm_fills_up(small_chunks, monkeypatch, samples, warned):
    # The kept segment's space is reserved already, so a call that fits in
    # it spreads its rows whatever /dev/shm has left; one that needs more
    # is refused as a new pool's would be, and the kept one is given back.
    class Facts:
        f_bavail, f_frsize = 16, 4096  # 64 KiB free

    config = core.WSTConfig(8, 12, 2)
    with quorlen.FingerprintPool(2) as kept:
        kept.fingerprint(batch(30, 3000, 20), config)
        path = segment_path(kept)
        monkeypatch.setattr(shared_segments.os, "statvfs", lambda folder: Facts)
        signal = batch(30, samples, 21)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert same_bits(kept.fingerprint(signal, config), core.fingerprint(signal, config))
        said = [f"quorlen: the rows are fingerprinted in this process: {warned}"] if warned else []
        assert [str(w.message) for w in caught] == said
        assert os.path.exists(path) == (not warned)
        assert (kept._segment.name is None) == bool(warned)


# Process situations, each a script run by a fresh interpreter with a hang
# guard; each prints what it saw, one fact a line. The prelude has no main
# guard, as most users' first script has none: its top level must run once
# in all, whatever the workers do, so "top level" is printed exactly once.
SITUATION_PRELUDE = """
import multiprocessing, os, signal, sys, warnings
import numpy as np
import _quorlen_core as core
import quorlen
from quorlen.arrays import parallel
from quorlen.workers import shared_segments

print("top level", flush=True)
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

def corpus(folder):
    import soundfile
    os.makedirs(os.path.join(folder, "in"), exist_ok=True)
    for i in range(4):
        tone = np.sin(np.arange(4000, dtype=np.float32) / (i + 2))
        soundfile.write(os.path.join(folder, "in", f"{i}.wav"), tone, 8000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        summary = quorlen.run_corpus(
            [os.path.join(folder, "in")], os.path.join(folder, "out"), quorlen.Config(4, 2, 1), jobs=2
        )
    return f"written {summary.written} errors {len(summary.errors)} warnings {len(caught)}"

def workers(pool):
    return sorted(p.pid for p in pool._executor._processes.values())
"""

# A Ctrl-C while every worker holds a chunk that would take minutes (the
# first row, done by the caller, takes a tenth of a second): the call must
# end at once, with no worker and no segment left. The workers are seen to
# hold their chunks when they map the segment.
CTRL_C_DEEP = """
import threading, time

made = []
class Recorded(parallel.shared_memory.SharedMemory):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if kwargs.get("create"):
            made.append(self.name)
parallel.shared_memory.SharedMemory = Recorded
parallel.CHUNK_SAMPLES = 1 << 21
deep = np.random.default_rng(4).standard_normal((8192, 1024)).astype(np.float32)
deep_config = core.WSTConfig(8, 12, 100000)
workers_seen = []

def maps_the_segment(pid):
    try:
        with open(f"/proc/{pid}/maps") as maps:
            return any(name.lstrip("/") in maps.read() for name in made)
    except OSError:
        return False

def interrupt_once_the_workers_compute():
    while True:
        children = [p.pid for p in multiprocessing.active_children()]
        if len(children) == 2 and all(maps_the_segment(pid) for pid in children):
            break
        time.sleep(0.005)
    workers_seen.extend(children)
    os.kill(os.getpid(), signal.SIGINT)

def running(pids):
    left = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                    left.append(pid)
        except OSError:
            pass
    return left

def interrupted(call):
    threading.Thread(target=interrupt_once_the_workers_compute, daemon=True).start()
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted")
    print("workers left", running(workers_seen), "of", len(workers_seen))
    print("segments left", [name for name in made if os.path.exists("/dev/shm/" + name.lstrip("/"))])
"""

SITUATIONS = {
    "no-guard-jobs": """
print(check(lambda: quorlen.fingerprint(rows, config, jobs=2)))
""",
    "no-guard-kept-pool": """
with quorlen.FingerprintPool(2) as pool:
    print(check(lambda: pool.fingerprint(rows, config)))
    print("workers", len(workers(pool)))
""",
    "no-guard-run-corpus": """
print(corpus(sys.argv[1]))
""",
    "fork-of-a-kept-pool-user": """
with quorlen.FingerprintPool(2) as pool:
    pool.fingerprint(rows, config)
    pid = os.fork()
    if pid == 0:
        # The child's pool holds copies of the parent's queues, none of its
        # workers; closing it, and the child's exit, must leave the
        # parent's alone.
        print("child", check(lambda: pool.fingerprint(rows, config)), flush=True)
        sys.exit(0)
    print("child status", os.waitpid(pid, 0)[1])
    print("parent's segment kept", os.path.exists("/dev/shm/" + pool._segment.name.lstrip("/")))
    print("parent", check(lambda: pool.fingerprint(rows, config)))
""",
    "fork-of-a-jobs-user": """
quorlen.fingerprint(rows, config, jobs=2)
pid = os.fork()
if pid == 0:
    print("child", check(lambda: quorlen.fingerprint(rows, config, jobs=2)), flush=True)
    print("child", corpus(sys.argv[1]), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print("parent", check(lambda: quorlen.fingerprint(rows, config, jobs=2)))
""",
    "ctrl-c-deep-jobs": CTRL_C_DEEP
    + """
interrupted(lambda: quorlen.fingerprint(deep, deep_config, jobs=2))
""",
    "ctrl-c-deep-kept-pool": CTRL_C_DEEP
    + """
with quorlen.FingerprintPool(2) as pool:
    interrupted(lambda: pool.fingerprint(deep, deep_config))
    print(check(lambda: pool.fingerprint(rows, config)))
""",
    "daemonic": """
def in_a_pool_worker(folder):
    return check(lambda: quorlen.fingerprint(rows, config, jobs=2)), corpus(folder)

if __name__ == "__main__":
    # Forked, so that the pool's worker does not import this script again.
    with multiprocessing.get_context("fork").Pool(1) as daemons:
        print(*daemons.apply(in_a_pool_worker, (sys.argv[1],)), sep="\\n")
""",
}

FORKED_WARNING = "this process was forked without exec from one that had started worker processes"
DAEMONIC_WARNING = "this is a daemonic process (a multiprocessing.Pool worker, say), which may not have children"


@pytest.mark.skipif(
    sys.platform == "win32", reason="spawned workers import the caller's script where there is no forkserver"
)
@pytest.mark.parametrize(
    "situation, as_module, printed",
    [
        ("no-guard-jobs", False, ["same True warnings 0"]),
        ("no-guard-jobs", True, ["same True warnings 0"]),
        ("no-guard-kept-pool", False, ["same True warnings 0", "workers 2"]),
        ("no-guard-run-corpus", False, ["written 4 errors 0 warnings 0"]),
        ("no-guard-run-corpus", True, ["written 4 errors 0 warnings 0"]),
        (
            "fork-of-a-kept-pool-user",
            False,
            [
                f"child same True warnings 1 (quorlen: the rows are fingerprinted in this process: {FORKED_WARNING})",
                "child status 0",
                "parent's segment kept True",
                "parent same True warnings 0",
            ],
        ),
        (
            "fork-of-a-jobs-user",
            False,
            [
                f"child same True warnings 1 (quorlen: the rows are fingerprinted in this process: {FORKED_WARNING})",
                "child written 4 errors 0 warnings 1",
                "parent same True warnings 0",
            ],
        ),
        ("ctrl-c-deep-jobs", False, ["interrupted", "workers left [] of 2", "segments left []"]),
        (
            "ctrl-c-deep-kept-pool",
            False,
            ["interrupted", "workers left [] of 2", "segments left []", "same True warnings 0"],
        ),
        (
            "daemonic",
            False,
            [
                f"same True warnings 1 (quorlen: the rows are fingerprinted in this process: {DAEMONIC_WARNING})",
                "written 4 errors 0 warnings 1",
            ],
        ),
    ],
)
def test_process_situations(tmp_path, situation, as_module, printed):
    # A script without a main guard runs once (workers never run the caller's
    # __main__, whether it is a file or a module run with -m); a fork of a
    # pool user, and a daemonic process, fingerprint in the calling process
    # with one warning instead of hanging or failing; a Ctrl-C in a deep
    # call does not wait for the chunks in the workers.
    if situation.startswith("ctrl-c") and not sys.platform.startswith("linux"):
        pytest.skip("the workers' mappings are read from /proc")
    if "corpus(" in SITUATIONS[situation] and importlib.util.find_spec("soundfile") is None:
        pytest.skip("the corpus these situations run is audio files, which need soundfile")
    script = tmp_path / "situation.py"
    script.write_text(textwrap.dedent(SITUATION_PRELUDE) + textwrap.dedent(SITUATIONS[situation]))
    command = [sys.executable] + (["-m", "situation"] if as_module else [str(script)])
    proc = subprocess.run(command + [str(tmp_path)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.stdout.splitlines() == ["top level", *printed], proc.stdout + proc.stderr
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr, proc.stderr


@pytest.mark.parametrize(
    "killed, how",
    [
        pytest.param(1, signals.SIGKILL, id="one-killed"),
        pytest.param(3, signals.SIGKILL, id="every-one-killed"),
        pytest.param(1, signals.SIGTERM, id="one-terminated"),
    ],
)
def test_a_worker_that_died_while_idle_is_replaced_before_the_next_call(small_chunks, killed, how):
    from multiprocessing.connection import wait

    signal = batch(30, 3000, 15)
    expected = core.fingerprint(signal, core.WSTConfig(8, 12, 2))
    with quorlen.FingerprintPool(3) as kept:
        assert same_bits(kept.fingerprint(signal, core.WSTConfig(8, 12, 2)), expected)
        victims = list(kept._executor._processes.values())[:killed]
        for victim in victims:
            os.kill(victim.pid, how)
        # The event: each victim's sentinel says it has ended.
        for victim in victims:
            assert wait([victim.sentinel], timeout=60)
        assert same_bits(kept.fingerprint(signal, core.WSTConfig(8, 12, 2)), expected)
        now = {process.pid for process in kept._executor._processes.values()}
        assert not now & {victim.pid for victim in victims}


@pytest.fixture
def copies_in(monkeypatch):
    made = []
    original = parallel._copy_in
    monkeypatch.setattr(parallel, "_copy_in", lambda *args: (made.append(args[2].shape[0]), original(*args)))
    return made


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="shared_rows lives in /dev/shm")
@pytest.mark.parametrize(
    "view, copied",
    [
        pytest.param(lambda rows: rows, False, id="all-rows"),
        pytest.param(lambda rows: rows[5:30], False, id="a-block-of-rows"),
        pytest.param(lambda rows: rows[3], False, id="one-row"),
        pytest.param(lambda rows: rows[:, ::2], True, id="strided-copied-as-any-array"),
        pytest.param(lambda rows: rows[::-1], True, id="reversed-copied-as-any-array"),
        # SharedRows as well, but in memory of their own
        pytest.param(lambda rows: rows.copy(), True, id="a-copy"),
        pytest.param(lambda rows: np.negative(rows), True, id="arithmetic"),
    ],
)
def test_shared_rows_are_read_where_they_are(small_chunks, pool, copies_in, view, copied):
    rows = quorlen.shared_rows((37, 3000))
    assert type(rows).__name__ == "SharedRows" and rows.dtype == np.float32 and rows.flags.c_contiguous
    assert not rows.any()
    rows[...] = batch(37, 3000, 16, special=True)
    signal = view(rows)
    expected = core.fingerprint(np.array(signal), core.WSTConfig(8, 12, 2))
    for call in (pool.fingerprint, lambda s, c: quorlen.fingerprint(s, c, jobs=2)):
        got = call(signal, core.WSTConfig(8, 12, 2))
        assert type(got) is np.ndarray and same_bits(got, expected)
    assert bool(copies_in) == (copied and signal.ndim == 2)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="shared_rows lives in /dev/shm")
def test_shared_rows_are_freed_with_the_array_and_its_views():
    import gc

    rows = quorlen.shared_rows((4, 1000))
    path = os.path.join("/dev/shm", rows.segment_name)
    block = rows[1:3]
    del rows
    gc.collect()
    assert os.path.exists(path)  # a view still reads it
    block[...] = 1.0
    # A fork's copy of the rows is not the fork's to remove.
    child = os.fork()
    if child == 0:
        del block
        gc.collect()
        os._exit(0 if os.path.exists(path) else 1)
    assert os.waitpid(child, 0)[1] == 0
    assert os.path.exists(path)
    del block
    gc.collect()
    assert not os.path.exists(path)


@pytest.mark.parametrize(
    "shape, error",
    [((3, -1), ValueError), (("a", 3), TypeError), (2.5, TypeError)],
)
def test_shared_rows_refuses_the_shapes_numpy_refuses(shape, error):
    with pytest.raises(error) as expected:
        np.zeros(shape, np.float32)
    with pytest.raises(error) as got:
        quorlen.shared_rows(shape)
    assert str(got.value) == str(expected.value)


def test_shared_rows_without_room_are_an_ordinary_array(monkeypatch):
    class Facts:
        f_bavail, f_frsize = 16, 4096  # 64 KiB free

    monkeypatch.setattr(shared_segments.os, "statvfs", lambda folder: Facts)
    empty = quorlen.shared_rows((0, 10))  # nothing to share: no segment, no warning
    assert type(empty) is np.ndarray and empty.shape == (0, 10)
    if not sys.platform.startswith("linux"):
        return
    with pytest.warns(RuntimeWarning) as caught:
        rows = quorlen.shared_rows((100, 1000))
    assert type(rows) is np.ndarray and rows.shape == (100, 1000) and rows.dtype == np.float32 and not rows.any()
    said = "the worker processes need 391 KiB of shared memory in /dev/shm, which has 64 KiB free"
    assert [str(w.message) for w in caught] == [f"quorlen: shared_rows gives an ordinary array: {said}"]
