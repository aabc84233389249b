"""Calls a hostile or unlucky caller can make: objects whose __init__ never
ran, a changed floating-point mode, odd memory layouts, calls that must be
stopped, calls with nothing to do, and deep cascades over long rows."""

import ctypes
import ctypes.util
import platform
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

core = pytest.importorskip("_quorlen_core")
WSTConfig, JTFSConfig = core.WSTConfig, core.JTFSConfig

from conftest import run_python


def bits(a):
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


# ---------------------------------------------------------------------------
# Objects made with __new__ alone
# ---------------------------------------------------------------------------

UNCONSTRUCTED_USES = [
    (WSTConfig, lambda c: c.J),
    (WSTConfig, lambda c: c.jtfs),
    (WSTConfig, lambda c: c.l1_norm_psi),
    (WSTConfig, lambda c: setattr(c, "depth", 3)),
    (WSTConfig, lambda c: core.fingerprint(np.ones(8, np.float32), c)),
    (WSTConfig, lambda c: core.scattering_paths(np.ones(8, np.float32), c)),
    (JTFSConfig, lambda c: c.J_fr),
    (JTFSConfig, lambda c: setattr(c, "Q_fr", 1)),
]


@pytest.mark.parametrize("cls, use", UNCONSTRUCTED_USES)
def test_an_object_whose_init_never_ran_is_refused(cls, use):
    config = cls.__new__(cls)
    for _ in range(2):  # the first use and any later one alike
        with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
            use(config)


def test_init_after_new_makes_a_working_object():
    config = WSTConfig.__new__(WSTConfig)
    config.__init__(2, 2, 1)
    assert (config.J, config.Q, config.depth) == (2, 2, 1)
    assert core.fingerprint(np.ones(4, np.float32), config).shape == (4,)


def test_a_subclass_made_with_new_is_refused_under_its_own_name():
    class Custom(WSTConfig):
        pass

    with pytest.raises(TypeError, match=r"Custom object is not initialised"):
        Custom.__new__(Custom).Q  # noqa: B018 (the read is what raises)


# ---------------------------------------------------------------------------
# The caller's floating-point mode
# ---------------------------------------------------------------------------

libm = ctypes.CDLL(ctypes.util.find_library("m"))
ROUNDING = (
    {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00} if platform.machine() in ("x86_64", "AMD64") else {}
)
MXCSR_OFFSET = 28  # where glibc's x86-64 fenv_t keeps the SSE control word
FTZ_DAZ = 0x8040


def mode_fixture_signal():
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((3, 40)).astype(np.float32)
    rows[0] = np.arange(1, 41, dtype=np.uint32).view(np.float32)  # subnormals only
    return rows


@pytest.mark.skipif(not ROUNDING, reason="rounding-mode constants are those of x86-64 glibc")
@pytest.mark.parametrize("mode", list(ROUNDING))
def test_the_callers_rounding_direction_changes_nothing(mode):
    signal_ = mode_fixture_signal()
    expected = core.fingerprint(signal_, WSTConfig(3, 2, 2))
    assert libm.fesetround(ROUNDING[mode]) == 0
    try:
        got = core.fingerprint(signal_, WSTConfig(3, 2, 2))
        after = libm.fegetround()
    finally:
        libm.fesetround(0)
    assert after == ROUNDING[mode]
    assert np.array_equal(bits(got), bits(expected))


@pytest.mark.skipif(
    not ROUNDING or not sys.platform.startswith("linux"),
    reason="reads the SSE control word through glibc's x86-64 fenv_t",
)
def test_flush_to_zero_set_by_the_caller_changes_nothing():
    signal_ = mode_fixture_signal()
    expected = core.fingerprint(signal_, WSTConfig(3, 2, 2))
    assert expected[0].max() > 0  # a subnormal row gives a subnormal print
    saved = ctypes.create_string_buffer(64)
    assert libm.fegetenv(saved) == 0
    fast = ctypes.create_string_buffer(saved.raw, 64)
    csr = int.from_bytes(fast.raw[MXCSR_OFFSET : MXCSR_OFFSET + 4], "little") | FTZ_DAZ
    ctypes.memmove(ctypes.addressof(fast) + MXCSR_OFFSET, csr.to_bytes(4, "little"), 4)
    seen = ctypes.create_string_buffer(64)
    assert libm.fesetenv(fast) == 0  # what loading a -ffast-math library does
    try:
        got = core.fingerprint(signal_, WSTConfig(3, 2, 2))
        libm.fegetenv(seen)
    finally:
        libm.fesetenv(saved)
    assert int.from_bytes(seen.raw[MXCSR_OFFSET : MXCSR_OFFSET + 4], "little") & FTZ_DAZ == FTZ_DAZ
    assert np.array_equal(bits(got), bits(expected))


# ---------------------------------------------------------------------------
# Views that are not aligned for float32
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("shape", [(8,), (3, 8), (1, 5)])
def test_a_misaligned_view_reads_like_an_aligned_copy(offset, shape):
    samples = np.random.default_rng(offset).standard_normal(shape).astype(np.float32)
    raw = bytearray(samples.nbytes + offset)
    raw[offset:] = samples.tobytes()
    view = np.frombuffer(raw, np.float32, samples.size, offset=offset).reshape(shape)
    assert not view.flags.aligned
    for depth in (0, 2):
        got = core.fingerprint(view, WSTConfig(2, 3, depth))
        assert np.array_equal(bits(got), bits(core.fingerprint(samples, WSTConfig(2, 3, depth))))


# Rows of a power-of-two length need no padding and are transformed where
# they lie: at any float offset from the vectors' alignment, and again on
# the careful run that a value that is not finite asks for, without a write.
@pytest.mark.parametrize("shape", [(4096,), (3, 1024)])
@pytest.mark.parametrize("offset", [1, 5, 15])
@pytest.mark.parametrize("special", [None, np.inf, np.nan])
def test_rows_that_need_no_padding_are_read_where_they_lie_and_never_written(shape, offset, special):
    samples = np.random.default_rng(offset).standard_normal(shape).astype(np.float32)
    if special is not None:
        samples.reshape(-1)[7] = special
    size = samples.size
    store = np.empty(size + 32, np.float32)
    start = (-store.ctypes.data // 4) % 16 + offset
    view = store[start : start + size].reshape(shape)
    view[...] = samples
    view.flags.writeable = False
    assert view.ctypes.data % 64 == 4 * offset
    config = WSTConfig(8, 12, 2)
    got = core.fingerprint(view, config)
    assert np.array_equal(bits(got), bits(core.fingerprint(samples.copy(), config)))
    assert np.array_equal(bits(view), bits(samples))


# ---------------------------------------------------------------------------
# Stopping long calls
# ---------------------------------------------------------------------------

# Each call would run for minutes, most for days; each must stop at once.
LONG_CALLS = {
    "one long row": "np.random.default_rng(0).standard_normal(1 << 22).astype(np.float32), 8, 12, 10**4",
    "many rows": "np.random.default_rng(0).standard_normal((20000, 256)).astype(np.float32), 8, 12, 10**4",
    "a deep row": "np.ones(4096, np.float32), 8, 12, 2**31 - 1",
    "one sample, endless layers": "np.ones(1, np.float32), 1, 1, 2**31 - 1",
}

STOPPABLE_CHILD = """
import ctypes, ctypes.util, signal, sys, time
import numpy as np
import _quorlen_core as qc

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop()

signal.signal(signal.SIGUSR1, stop)
# A process started in the background (nohup, `&` in a script) inherits an
# ignored SIGINT, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal_, J, Q, depth = {call}
small = np.arange(8, dtype=np.float32)
expected = qc.fingerprint(small, qc.WSTConfig(2, 2, 2)).tobytes()
libm = ctypes.CDLL(ctypes.util.find_library("m"))
mode = libm.fegetround()
print("ready", flush=True)
try:
    qc.fingerprint(signal_, qc.WSTConfig(J, Q, depth))
    print("finished", flush=True)
except (KeyboardInterrupt, Stop) as stopped:
    print(type(stopped).__name__, repr(time.monotonic()), flush=True)
assert libm.fegetround() == mode, "the caller's rounding mode was not restored"
assert qc.fingerprint(small, qc.WSTConfig(2, 2, 2)).tobytes() == expected
print("next call works", flush=True)
"""


@pytest.mark.parametrize(
    "signum, raised",
    [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGUSR1, "Stop")],
    ids=["Ctrl-C", "a handler that raises"],
)
@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_a_long_call_stops_when_a_signal_handler_raises(call, signum, raised):
    child = subprocess.Popen(
        [sys.executable, "-c", STOPPABLE_CHILD.format(call=LONG_CALLS[call])],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(1.0)  # well inside the call
        sent = time.monotonic()
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = out.split("\n")
    assert lines[0].split()[0] == raised, out + err
    # The bound that matters is 0.5 s; a loaded machine may add its own
    # delay, and the uninterrupted call would run for minutes.
    assert float(lines[0].split()[1]) - sent < 5.0
    assert lines[1] == "next call works", out + err


# ---------------------------------------------------------------------------
# Calls with nothing to compute
# ---------------------------------------------------------------------------


def test_an_empty_output_transforms_no_row():
    # Before, these took about a minute each: every empty row, or every
    # layer of an empty row, was transformed for nothing.
    run_python(
        """
        import numpy as np
        import _quorlen_core as qc
        for shape, depth in [((2**31 - 1, 0), 1), ((0,), 2**31 - 1), ((0, 2**31 - 1), 5)]:
            config = qc.WSTConfig(8, 12, depth)
            out = qc.fingerprint(np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape, (0,) * len(shape)),
                                 config)
            assert out.shape == shape and out.dtype == np.float32, (out.shape, shape)
            assert config.l1_norm_psi == np.float32(0.98)
    """,
        timeout=30,
    )


def test_empty_outputs_still_refuse_what_they_refused():
    config = WSTConfig(0, 4, 1)
    with pytest.raises(ValueError, match="No filters to apply"):
        core.fingerprint(np.zeros((0, 3), np.float32), config)
    with pytest.raises(ValueError, match="_M_fill_insert"):
        core.fingerprint(np.zeros((5, 0), np.float32), WSTConfig(-1, 4, 1))
    assert config.l1_norm_psi == 0.0


# ---------------------------------------------------------------------------
# Memory of deep cascades
# ---------------------------------------------------------------------------

PEAK_CHILD = """
import resource, signal
import numpy as np
import _quorlen_core as qc

def stop(signum, frame):
    raise TimeoutError()

rows, N, depth = {rows}, {N}, {depth}
signal_ = np.ones((rows, N), np.float32)
qc.fingerprint(signal_[:, :8], qc.WSTConfig(1, 1, 1))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 3.0)  # the filters are made by then
try:
    qc.fingerprint(signal_, qc.WSTConfig(1, depth, depth))
except TimeoutError:
    pass
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


@pytest.mark.no_sanitizer(reason="the sanitizer's shadow memory and quarantine inflate the peak")
@pytest.mark.parametrize("rows", [1, 2])
def test_a_deep_cascade_holds_filters_within_its_budget(rows):
    # Holding every filter read would take 400 x 4 MiB = 1.6 GiB.
    N, depth = 1 << 20, 400
    proc = run_python(PEAK_CHILD.format(rows=rows, N=N, depth=depth), timeout=60)
    peak = int(proc.stdout.split()[-1])
    output, row_buffers = rows * N * 4, 8 * N * 4
    assert peak < max(64 << 20, rows * N * 4) * (rows > 1) + output + row_buffers, peak


# ---------------------------------------------------------------------------
# Sub-interpreters before Python 3.12
# ---------------------------------------------------------------------------


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="from 3.12 on the interpreter itself refuses the import (test_module)"
)
def test_a_sub_interpreter_of_python_311_is_refused_instead_of_hanging():
    proc = run_python(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _quorlen_core")
        except interpreters.RunFailedError as error:
            print(error)
        import _quorlen_core
        assert _quorlen_core.cuda_available() is False
    """,
        timeout=30,
    )
    assert "ImportError" in proc.stdout and "sub-interpreter" in proc.stdout, proc.stdout
