"""An S3 server on 127.0.0.1 for the object-storage tests: moto's standalone server, in a process of its own.

The credentials are made up and live only in the environment of the tests
that ask for them; the instance metadata service is switched off so that
botocore never looks for credentials beyond this machine.
"""

import contextlib
import dataclasses
import os
import socket
import subprocess
import sys
import time

import pytest

START_SECONDS = 30

# Made-up credentials, recognisable in any message that leaks them.
ACCESS_KEY = "AKIAQUORLENTESTKEY01"
SECRET_KEY = "quorlen-test-secret-9f3b7c2d1e"
# The bucket that conftest.py's server holds for the tests, each of which
# works below a prefix of its own.
BUCKET = "quorlen-tests"


@dataclasses.dataclass(frozen=True)
class S3Server:
    endpoint: str
    process: subprocess.Popen

    def options(self, **more):
        """Storage options that reach this server."""
        return {"endpoint_url": self.endpoint, **more}

    def make_bucket(self, name):
        """Create bucket `name` through s3fs, with the made-up credentials."""
        import s3fs

        fs = s3fs.S3FileSystem(key=ACCESS_KEY, secret=SECRET_KEY, endpoint_url=self.endpoint, skip_instance_cache=True)
        fs.mkdir(name)


def free_port(host="127.0.0.1"):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def _wait_until_listening(host, port, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"moto's S3 server exited at start ({process.returncode})")
        with contextlib.suppress(OSError), socket.create_connection((host, port), 0.2):
            return
        time.sleep(0.05)
    process.kill()
    pytest.fail(f"moto's S3 server did not listen on port {port} within {seconds} s")


@contextlib.contextmanager
def running_s3_server(host="127.0.0.1"):
    """The server on `host`: loopback, or an address of this machine that other network namespaces reach."""
    pytest.importorskip("moto.server", reason="moto[server] is part of the test dependency group")
    pytest.importorskip("s3fs", reason="s3fs is part of the test dependency group")
    port = free_port(host)
    # The server is no part of what is tested: a sanitizer preloaded into the
    # tests' interpreter would only slow it down.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    process = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", host, "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=environment,
    )
    try:
        _wait_until_listening(host, port, process, START_SECONDS)
        yield S3Server(f"http://{host}:{port}", process)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def credentials_environment():
    """The variables that make botocore use the made-up credentials and nothing outside this machine."""
    return {
        "AWS_ACCESS_KEY_ID": ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
        "AWS_CONFIG_FILE": os.devnull,
    }
