"""Dask clusters for the tests, started as users start them: `dask scheduler` and `dask worker`
processes of their own, each in a folder of its own, all ended by the fixture that made them."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from audio_corpus import quorlen_command

distributed = pytest.importorskip("distributed")

CONFIG = ("--J", "5", "--Q", "6", "--depth", "2")
DASK = os.path.join(os.path.dirname(sys.executable), "dask")
START_TIMEOUT = 60


class Processes:
    """Processes started for a fixture, each the leader of its own group, all ended on `close`."""

    def __init__(self):
        self._running = []

    def start(self, command, cwd, log, env=None):
        with open(log, "wb") as out:
            process = subprocess.Popen(
                command,
                cwd=cwd,
                stdout=out,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                start_new_session=True,
                env=env,
            )
        self._running.append(process)
        return process

    def close(self):
        for process in self._running:
            with _quiet_if_gone():
                os.killpg(process.pid, signal.SIGTERM)
        for process in self._running:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                with _quiet_if_gone():
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=10)


class _quiet_if_gone:
    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        return kind is ProcessLookupError


def start_scheduler(processes, folder, host="127.0.0.1", wrapper=()):
    """A `dask scheduler` on a free loopback port; its address."""
    folder.mkdir(parents=True, exist_ok=True)
    info = folder / "scheduler.json"
    process = processes.start(
        [*wrapper, DASK, "scheduler", "--host", host, "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
        folder,
        folder / "log",
    )
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            return json.loads(info.read_text())["address"]
        except (OSError, ValueError, KeyError):
            pass
        assert process.poll() is None, (folder / "log").read_text()
        assert time.monotonic() < deadline, "the scheduler did not start"
        time.sleep(0.05)


def start_worker(processes, address, folder, wrapper=(), options=(), host="127.0.0.1", env=None):
    folder.mkdir(parents=True, exist_ok=True)
    # As the user guide says to start them: one thread each, since every
    # call holds the interpreter lock. --death-timeout: should this fixture
    # fail to end a worker, it leaves once its scheduler has gone.
    return processes.start(
        [
            *wrapper,
            DASK,
            "worker",
            address,
            "--nthreads",
            "1",
            "--host",
            host,
            "--no-dashboard",
            "--death-timeout",
            "30",
            "--local-directory",
            str(folder),
            *options,
        ],
        folder,
        folder / "log",
        env,
    )


def wait_for_workers(address, count):
    with distributed.Client(address, timeout=START_TIMEOUT, set_as_default=False) as client:
        client.wait_for_workers(count, timeout=START_TIMEOUT)
        return sorted(client.nthreads())


def start_scheduler_and_workers(processes, base, count):
    """(scheduler address, worker addresses, worker folders) of a scheduler and `count` workers of the
    usual kind, each in a folder of its own below `base`, once all have joined."""
    address = start_scheduler(processes, base / "scheduler")
    folders = [base / f"worker{i}" for i in range(count)]
    for folder in folders:
        start_worker(processes, address, folder)
    return address, wait_for_workers(address, count), folders


def run_in(folder, *args, timeout=60, env=None):
    return subprocess.run(
        quorlen_command() + [str(a) for a in args],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
