"""What a run says while it waits on a store with nothing finished."""

import pytest

from quorlen.runs.waits import WaitNotices


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize(
    "out_dir, sources, ticks, expected",
    [
        # A store's file held 12 s, then 22 s: one notice a period, naming it.
        (
            "prints",
            ["s3://b/in/a.wav"],
            [5, 12, 15, 22],
            ["quorlen: waiting for s3://b/in/a.wav (12 s)", "quorlen: waiting for s3://b/in/a.wav (22 s)"],
        ),
        # The oldest of several in flight is the one named.
        (
            "prints",
            ["/local/x.wav", "s3://b/in/old.wav", "s3://b/in/new.wav"],
            [11],
            ["quorlen: waiting for s3://b/in/old.wav (11 s)"],
        ),
        # Local files into a local folder: their waits are the work itself.
        ("prints", ["/local/x.wav"], [11, 30], []),
        # A local file written to a store waits on the store too.
        ("s3://b/prints/", ["/local/x.wav"], [11], ["quorlen: waiting for /local/x.wav (11 s)"]),
        # Credentials never shown, even in a name given with them.
        ("prints", ["https://me:secret@host/a.wav"], [11], ["quorlen: waiting for https://***@host/a.wav (11 s)"]),
    ],
    ids=["repeats", "oldest", "local-only", "store-output", "userinfo-hidden"],
)
def test_a_wait_with_nothing_finished_names_the_file_in_flight_longest(out_dir, sources, ticks, expected):
    clock, said = Clock(), []
    notices = WaitNotices(said.append, out_dir, period=10, clock=clock)
    start = clock.now
    for at, source in enumerate(sources):
        notices.started(at, source)
        clock.now += 1e-6  # handed out in this order, a moment apart
    for tick in ticks:
        clock.now = start + tick
        notices.tick()
    assert said == expected


def test_a_file_that_finishes_puts_the_next_notice_a_period_later():
    clock, said = Clock(), []
    notices = WaitNotices(said.append, "s3://b/p/", period=10, clock=clock)
    notices.started("a", "s3://b/a.wav")
    notices.started("b", "s3://b/b.wav")
    clock.now += 9
    notices.finished("a")
    clock.now += 9
    notices.tick()  # 9 s since the last news: nothing yet
    clock.now += 2
    notices.tick()
    assert said == ["quorlen: waiting for s3://b/b.wav (20 s)"]
