import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, *, env=None, check=True, timeout=120):
    """Run code in a fresh interpreter like this one; return the finished process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=timeout)
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
