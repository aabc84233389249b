import contextlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

# The helpers the tests share (servers, clusters, corpora, the reference
# model) live in support/, as tests/cpp/support/ holds the C++ tests' own.
# Put on the path here, before any test file is imported; the worker
# processes that quorlen and Dask start are handed this path too, and find
# the helpers that a test sends them by reference.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
if str(SUPPORT) not in sys.path:
    sys.path.insert(0, str(SUPPORT))

from s3_server import BUCKET, running_s3_server

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves without it
    settings = None

if settings is not None:
    # The test command's profile: a few hundred examples per property, the
    # same ones on every run, so that a red run can be repeated as it was.
    # Long explorations use "soak" (random, and as many examples as
    # QUORLEN_SOAK_EXAMPLES asks for) and valgrind runs "brief".
    _common = {
        "deadline": None,
        "database": None,
        "print_blob": True,
        "suppress_health_check": [HealthCheck.too_slow, HealthCheck.data_too_large],
    }
    settings.register_profile("ci", max_examples=200, derandomize=True, **_common)
    settings.register_profile("soak", max_examples=int(os.environ.get("QUORLEN_SOAK_EXAMPLES", "100000")), **_common)
    settings.register_profile("brief", max_examples=10, derandomize=True, **_common)
    settings.load_profile(os.environ.get("QUORLEN_HYPOTHESIS_PROFILE", "ci"))


def run_python(code, *, env=None, check=True, timeout=120):
    """Run code in a fresh interpreter like this one; return the finished process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    # Under a sanitizer its runtime is preloaded into this interpreter and
    # must stay first in the child's list too, ahead of any library the test
    # preloads itself.
    inherited = os.environ.get("LD_PRELOAD")
    if inherited and env and "LD_PRELOAD" in env:
        full_env["LD_PRELOAD"] = f"{inherited} {env['LD_PRELOAD']}"
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=timeout
    )
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def pytest_configure(config):
    # A leg that runs the suite against a build of its own (the sanitizer
    # leg) names its folder, so that the build installed in .venv can never
    # stand in for it unnoticed.
    folder = os.environ.get("QUORLEN_EXPECT_MODULE_IN")
    if folder:
        import _quorlen_core

        loaded = os.path.realpath(_quorlen_core.__file__)
        if os.path.dirname(loaded) != os.path.realpath(folder):
            raise pytest.UsageError(f"_quorlen_core was loaded from {loaded}, not from {folder}")


# --- fixtures that several files use --------------------------------------------------------------


@pytest.fixture(scope="session")
def s3_server():
    """moto's S3 server on 127.0.0.1, one for each test process (pytest-xdist's workers each start one),
    holding the bucket BUCKET.

    It keeps what the tests put in it: each test works below a prefix or a
    bucket of its own."""
    with running_s3_server() as server:
        server.make_bucket(BUCKET)
        yield server


@contextlib.contextmanager
def _local_dask_client():
    distributed = pytest.importorskip("distributed")
    # Two worker processes on loopback: the smallest cluster on which work
    # really crosses a process boundary. The dashboard, if distributed has
    # its dependencies, takes a free port: older releases read None as the
    # default 8787, and warn when another cluster holds it.
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def dask_client():
    """A client of a local Dask cluster, shared by the tests of a file that only send it work."""
    with _local_dask_client() as client:
        yield client


@pytest.fixture
def own_dask_client():
    """A client of a local Dask cluster of the test's own: for a test that kills one of its workers."""
    with _local_dask_client() as client:
        yield client
