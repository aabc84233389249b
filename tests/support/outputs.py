"""What a run left in a local output folder, read back for the tests."""

import json
import os
import time

import pytest


def npy_files(folder):
    """{path relative to `folder`: bytes} of every .npy below it, in the order of the paths."""
    found = {}
    for here, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".npy"):
                path = os.path.join(here, name)
                with open(path, "rb") as data:
                    found[os.path.relpath(path, folder)] = data.read()
    return dict(sorted(found.items()))


def read_manifest(out):
    """The records of the manifest in the output folder `out`, one a line."""
    with open(os.path.join(out, "manifest.jsonl")) as lines:
        return [json.loads(line) for line in lines]


def wait_for_records(run, manifest, count, before, timeout=120):
    """Wait until the manifest of `run` (a Popen) holds `count` records: the event a test stops the run on.

    Should the run end or stall first, it is killed and the test fails,
    saying what was to happen `before`; the timeout is a hang guard only."""
    deadline = time.monotonic() + timeout
    while not (manifest.exists() and manifest.read_text().count("\n") >= count):
        if run.poll() is not None or time.monotonic() > deadline:
            run.kill()
            _, stderr = run.communicate()
            pytest.fail(f"the run ended or stalled before {before}: {stderr}")
        time.sleep(0.01)
