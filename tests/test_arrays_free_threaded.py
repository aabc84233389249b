"""jobs= on a free-threaded interpreter: threads where the GIL is off, processes where it is on.

The module has not declared that it runs without the GIL, so importing it
turns the GIL on unless the interpreter is told to keep it off
(PYTHON_GIL=0); each case runs in a fresh interpreter with the setting it
names, and prints what it saw, one fact a line.
"""

import sysconfig

import pytest

from conftest import run_python

pytestmark = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="needs a free-threaded interpreter; this one is built with a GIL",
)

# Every module call is recorded with the thread it ran on and whether its
# rows are the caller's own memory (a view) or a copy.
PRELUDE = """
import multiprocessing, sys, threading, warnings
import numpy as np
import _quorlen_core as core
import quorlen
from quorlen.arrays import parallel

parallel.MIN_WORK_FOR_NEW_POOL = parallel.MIN_WORK_FOR_KEPT_POOL = parallel.MIN_WORK_FOR_THREADS = 0
parallel.CHUNK_SAMPLES = 4096
rng = np.random.default_rng(5)
rows = rng.standard_normal((41, 4096)).astype(np.float32)
rows[7, 3] = np.float32(1e-41)  # a subnormal, which must stay one
expected = core.fingerprint(rows, core.WSTConfig(8, 12, 2)).tobytes()

calls = []
calls_lock = threading.Lock()
module_fingerprint = core.fingerprint

def recorded(signal, config):
    with calls_lock:
        calls.append((threading.get_ident(), np.shares_memory(signal, rows)))
    return module_fingerprint(signal, config)

core.fingerprint = recorded

def seen(call):
    del calls[:]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        same = call().tobytes() == expected
    # How many threads take part depends on how fast the first ones finish.
    threads = "many" if len({ident for ident, _ in calls}) > 1 else "one"
    views = all(view for _, view in calls)
    processes = "some" if multiprocessing.active_children() else "none"
    return f"same {same} threads {threads} views {views} processes {processes} warnings {len(caught)}"

print("gil", sys._is_gil_enabled())
print("jobs", seen(lambda: quorlen.fingerprint(rows, core.WSTConfig(8, 12, 2), jobs=4)))
with quorlen.FingerprintPool(3) as pool:
    print("pool", seen(lambda: pool.fingerprint(rows, core.WSTConfig(8, 12, 2))))
    print("again", seen(lambda: pool.fingerprint(rows, core.WSTConfig(8, 12, 2))))
"""

# Eight threads of the caller's at once, each on its own input with
# jobs=2, several rounds started together at a barrier: every result is
# the bytes of a serial call.
CALLERS_THREADS = """
core.fingerprint = module_fingerprint
inputs = [rng.standard_normal((9 + i, 1000 + 97 * i)).astype(np.float32) for i in range(8)]
serial = [core.fingerprint(x, core.WSTConfig(8, 12, 2)).tobytes() for x in inputs]
rounds = 4
got = [[None] * 8 for _ in range(rounds)]
barrier = threading.Barrier(8)

def work(i):
    for r in range(rounds):
        barrier.wait()
        got[r][i] = quorlen.fingerprint(inputs[i], core.WSTConfig(8, 12, 2), jobs=2).tobytes()

callers = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for thread in callers:
    thread.start()
for thread in callers:
    thread.join()
print("callers differing", sum(got[r][i] != serial[i] for r in range(rounds) for i in range(8)))
print("gil", sys._is_gil_enabled())
"""


@pytest.mark.parametrize(
    "gil, printed",
    [
        pytest.param(
            "0",
            [
                "gil False",
                "jobs same True threads many views True processes none warnings 0",
                "pool same True threads many views True processes none warnings 0",
                "again same True threads many views True processes none warnings 0",
                "callers differing 0",
                "gil False",
            ],
            id="gil-off-threads",
        ),
        pytest.param(
            "1",
            [
                "gil True",
                # The caller's one first row here; the rest in worker processes.
                "jobs same True threads one views True processes none warnings 0",
                "pool same True threads one views True processes some warnings 0",
                "again same True threads one views True processes some warnings 0",
                "callers differing 0",
                "gil True",
            ],
            id="gil-on-processes",
        ),
    ],
)
def test_jobs_uses_threads_where_the_gil_is_off(gil, printed):
    proc = run_python(
        PRELUDE + CALLERS_THREADS,
        env={"PYTHON_GIL": gil, "PYTHONWARNINGS": "ignore:The global interpreter lock:RuntimeWarning"},
        timeout=300,
    )
    assert proc.stdout.splitlines() == printed, proc.stdout + proc.stderr
