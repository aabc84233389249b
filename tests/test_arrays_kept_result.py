"""A kept pool's results: arrays whose memory the pool keeps for its next call."""

import functools
import os
import sys
import warnings

import numpy as np
import pytest

import _quorlen_core as core
import quorlen
from bit_patterns import same_bits
from quorlen.arrays import kept_result, parallel

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the results' memory is in /dev/shm")

CONFIG = core.WSTConfig(8, 12, 2)


@pytest.fixture
def small_chunks(monkeypatch):
    monkeypatch.setattr(parallel, "MIN_WORK_FOR_KEPT_POOL", 0)
    monkeypatch.setattr(parallel, "CHUNK_SAMPLES", 3000)


@pytest.fixture
def pool(small_chunks):
    with quorlen.FingerprintPool(3) as kept:
        yield kept


def batch(seed, rows=37, samples=1000):
    return np.random.default_rng(seed).standard_normal((rows, samples)).astype(np.float32)


def results_in_shm():
    return sorted(name for name in os.listdir("/dev/shm") if name.startswith(f"quorlen-result-{os.getpid()}-"))


HOLDS = [
    pytest.param(lambda result: result, id="the-result"),
    pytest.param(lambda result: result[20:], id="a-view-of-its-last-rows"),
    pytest.param(lambda result: result.reshape(-1)[::7], id="a-strided-view"),
    pytest.param(memoryview, id="a-memoryview"),
]


@pytest.mark.parametrize("hold", HOLDS)
def test_the_next_calls_never_overwrite_what_the_caller_holds(pool, hold):
    first = batch(1)
    held = hold(pool.fingerprint(first, CONFIG))
    expected = np.asarray(hold(core.fingerprint(first, CONFIG))).copy()
    for seed in (2, 3):
        other = batch(seed)
        assert same_bits(pool.fingerprint(other, CONFIG), core.fingerprint(other, CONFIG))
    assert same_bits(np.asarray(held), expected)


def test_a_loop_that_holds_the_previous_result_takes_two_memories_in_turn(pool):
    # prints = pool.fingerprint(batch): the previous result lives while the
    # next call runs, and must come through it unchanged.
    addresses, previous, expected = [], None, None
    for seed in range(20, 25):
        signal = batch(seed)
        prints = pool.fingerprint(signal, CONFIG)
        if previous is not None:
            assert same_bits(previous, expected), "a call wrote over the result held while it ran"
            assert not np.shares_memory(prints, previous)
        expected = core.fingerprint(signal, CONFIG)
        assert same_bits(prints, expected)
        addresses.append(prints.ctypes.data)
        previous = prints
        del prints
    assert len(set(addresses)) == 2, "not every call had kept memory"
    assert len(results_in_shm()) == 2


def test_two_held_results_leave_the_next_call_an_ordinary_array(pool):
    signals = [batch(seed) for seed in (30, 31, 32, 33)]
    held = [pool.fingerprint(signal, CONFIG) for signal in signals[:2]]
    for signal in signals[2:]:
        got = pool.fingerprint(signal, CONFIG)
        assert same_bits(got, core.fingerprint(signal, CONFIG))
        assert not any(np.shares_memory(got, result) for result in held)
    for result, signal in zip(held, signals):
        assert same_bits(result, core.fingerprint(signal, CONFIG)), "a held result was written over"
    assert len(results_in_shm()) == 2


def test_no_room_for_a_second_memory_gives_an_ordinary_array_without_a_word(pool, monkeypatch):
    held = pool.fingerprint(batch(34), CONFIG)
    monkeypatch.setattr(kept_result, "reserve_file", lambda name, size: "/dev/shm has 64 KiB free")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = pool.fingerprint(batch(35), CONFIG)
    assert same_bits(got, core.fingerprint(batch(35), CONFIG)) and not np.shares_memory(got, held)
    assert same_bits(held, core.fingerprint(batch(34), CONFIG))
    assert len(results_in_shm()) == 1


def test_a_result_let_go_of_lends_its_memory_to_the_next_call(pool):
    address = pool.fingerprint(batch(4), CONFIG).ctypes.data  # the result is gone at once
    again = pool.fingerprint(batch(5), CONFIG)
    assert again.ctypes.data == address, "the kept memory was not used again"
    assert same_bits(again, core.fingerprint(batch(5), CONFIG))
    assert len(results_in_shm()) == 1


def test_a_result_stays_valid_and_writable_after_the_pool_closes(small_chunks):
    signal = batch(6)
    with quorlen.FingerprintPool(2) as kept:
        got = kept.fingerprint(signal, CONFIG)
        view = got[3:9]
    assert results_in_shm() == [], "close left the name in /dev/shm"
    assert same_bits(got, core.fingerprint(signal, CONFIG))
    got[3, 0] = 7.0
    assert view[0, 0] == 7.0 and got.flags.writeable


def test_a_larger_batch_gets_larger_memory_and_the_smaller_result_lives_on(pool):
    small, large = batch(7, rows=10), batch(8, rows=60)
    kept_small = pool.fingerprint(small, CONFIG)
    del kept_small  # let go of: the larger call may give the memory up
    held_small = pool.fingerprint(small, CONFIG)
    got_large = pool.fingerprint(large, CONFIG)
    del got_large
    assert same_bits(pool.fingerprint(large, CONFIG), core.fingerprint(large, CONFIG))
    assert same_bits(held_small, core.fingerprint(small, CONFIG))


def _in_child(test):
    """Run `test` in a child forked now; the child's exit code says whether it passed."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(writing)
            os.read(reading, 1)  # the parent's go, or its end
            code = 0 if test() else 2
        finally:
            os._exit(code)
    os.close(reading)
    return pid, writing


def _intact_then_zeroed(rows, expected):
    same = same_bits(rows, expected)
    rows[...] = 0.0
    return same


@pytest.mark.parametrize("parent_keeps", [False, True], ids=["parent-lets-go", "parent-keeps-rows"])
def test_a_fork_gets_a_copy_of_a_held_result_not_the_pools_memory(pool, parent_keeps):
    # After the fork the parent calls again, having let go of the result or
    # kept some of its rows. Were the memory still the pool's, that call
    # would overwrite the child's rows (the parent lets go), or the child's
    # writes would reach the parent's (the parent keeps rows).
    first, second = batch(9), batch(10)
    held = pool.fingerprint(first, CONFIG)
    expected = core.fingerprint(first, CONFIG)
    pid, go = _in_child(functools.partial(_intact_then_zeroed, held, expected))
    kept_by_parent = held[:5] if parent_keeps else None
    del held
    try:
        again = pool.fingerprint(second, CONFIG)
    finally:
        os.write(go, b"x")
        os.close(go)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child's rows changed under it"
    assert same_bits(again, core.fingerprint(second, CONFIG))
    if parent_keeps:
        assert same_bits(kept_by_parent, expected[:5]), "the child's writes reached the parent"


def _all_intact(held, expected):
    return all(same_bits(rows, want) for rows, want in zip(held, expected))


def test_a_fork_gets_copies_of_both_held_results(pool):
    # Both of the pool's memories are held at the fork; the parent then lets
    # go of them and calls twice, which would write over both were either
    # still the pool's.
    signals = [batch(seed) for seed in (40, 41, 42, 43)]
    held = [pool.fingerprint(signal, CONFIG) for signal in signals[:2]]
    expected = [core.fingerprint(signal, CONFIG) for signal in signals[:2]]
    pid, go = _in_child(functools.partial(_all_intact, held, expected))
    del held
    try:
        again = [pool.fingerprint(signal, CONFIG) for signal in signals[2:]]
    finally:
        os.write(go, b"x")
        os.close(go)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child's rows changed under it"
    for got, signal in zip(again, signals[2:]):
        assert same_bits(got, core.fingerprint(signal, CONFIG))


def test_a_fork_after_close_gets_a_copy_of_a_result_that_outlived_the_pool(small_chunks):
    signal = batch(11)
    with quorlen.FingerprintPool(2) as kept:
        held = kept.fingerprint(signal, CONFIG)
    expected = core.fingerprint(signal, CONFIG)
    pid, go = _in_child(functools.partial(_intact_then_zeroed, held, expected))
    os.write(go, b"x")
    os.close(go)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert same_bits(held, expected), "the child's writes reached the parent"
