"""The module object: import, docstrings, registration order, cuda_available."""

import importlib
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _quorlen_core as core
from conftest import run_python

MODULE_DOC = "Quorlen C++/CUDA Mathematical Primitives \u2014 WST Engine"
MISMATCH = (
    "Python version mismatch: module was compiled for Python {built}, "
    "but the interpreter version is incompatible: {running}."
)


def test_module_docstring_and_attribute_order():
    assert core.__doc__ == MODULE_DOC
    own = [name for name in vars(core) if name not in ("__name__", "__package__", "__loader__", "__spec__", "__file__")]
    assert own == ["__doc__", "WSTConfig", "JTFSConfig", "fingerprint", "scattering_paths", "cuda_available"]


def test_cuda_available():
    assert core.cuda_available() is False
    assert core.cuda_available.__doc__ == ("cuda_available() -> bool\n\nReturn True if a CUDA device is accessible\n")


@pytest.mark.parametrize(
    "args, kwargs, invoked",
    [
        ((0,), {}, "0"),
        ((), {"device": 1}, "kwargs: device=1"),
        (("a", None), {"x": 2.5}, "'a', None; kwargs: x=2.5"),
    ],
)
def test_cuda_available_refuses_arguments(args, kwargs, invoked):
    with pytest.raises(TypeError) as info:
        core.cuda_available(*args, **kwargs)
    assert str(info.value) == (
        "cuda_available(): incompatible function arguments. The following argument types are "
        "supported:\n    1. () -> bool\n\nInvoked with: " + invoked
    )


def test_reimport_and_reload_return_the_same_objects():
    classes = (core.WSTConfig, core.JTFSConfig, core.fingerprint)
    del sys.modules["_quorlen_core"]
    try:
        again = importlib.import_module("_quorlen_core")
    finally:
        sys.modules["_quorlen_core"] = core
    assert again is core
    assert importlib.reload(core) is core
    assert (core.WSTConfig, core.JTFSConfig, core.fingerprint) == classes
    assert core.WSTConfig(1, 1, 1).J == 1


def test_import_needs_no_numpy_until_a_signal_is_converted():
    proc = run_python("""
        import sys
        sys.modules["numpy"] = None          # any import of numpy now fails
        import _quorlen_core as core
        assert core.cuda_available() is False
        config = core.WSTConfig(1, 1, 1)
        try:
            core.fingerprint([1.0, 2.0], config)
        except ImportError as error:
            print(type(error).__name__, config.l1_norm_psi)
    """)
    assert proc.stdout.split() == ["ModuleNotFoundError", "0.0"]


def _built_for():
    return f"{sys.version_info.major}.{sys.version_info.minor}"


LOAD_BY_PATH = """
import importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
spec = importlib.util.spec_from_file_location("_quorlen_core", sys.argv[1])
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(error)
else:
    print("loaded")
"""


def _load_by_path(python, path):
    """Load an extension file under the module's name, with lazy symbol binding so
    that its entry point runs even when the file was built for another interpreter."""
    proc = subprocess.run([python, "-c", LOAD_BY_PATH, str(path)], capture_output=True, text=True, timeout=120)
    return proc.stdout.strip(), proc.stderr


def _interpreter_version(python):
    return subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()


def test_other_interpreters_build_is_refused():
    other = os.environ.get("QUORLEN_OTHER_BUILD")
    if not other:
        pytest.skip("QUORLEN_OTHER_BUILD is not set: no other interpreter's build to load (scripts/test.sh sets it)")
    said, errors = _load_by_path(sys.executable, other)
    if "version `" in said and "not found" in said:
        pytest.skip(
            "the other build needs a newer C or C++ runtime than this machine has, so "
            "it cannot be loaded far enough to run its version check: " + said
        )
    suffix = os.path.basename(other).split(".")[1]  # e.g. cpython-314-x86_64-linux-gnu
    digits = suffix.split("-")[1].rstrip("td")
    built = f"{digits[0]}.{digits[1:]}"
    assert said == MISMATCH.format(built=built, running=sys.version), errors


def test_this_build_is_refused_by_other_interpreters():
    others = os.environ.get("QUORLEN_OTHER_PYTHONS", "").split()
    if not others:
        pytest.skip(
            "QUORLEN_OTHER_PYTHONS is not set: no other interpreter to load this build "
            "(scripts/test.sh sets it inside the Debian root)"
        )
    for python in others:
        said, errors = _load_by_path(python, core.__file__)
        assert said == MISMATCH.format(built=_built_for(), running=_interpreter_version(python)), errors


# A stand-in for the interpreter's version string, preloaded ahead of the
# interpreter's own: the module's version check is the only caller that matters.
VERSION_SHIM = r"""
#include <stdlib.h>
const char *Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the Py_GetVersion stand-in")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(VERSION_SHIM)
    shim = folder / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(folder / "shim.c")], check=True)
    # Where the executable itself defines Py_GetVersion, it comes before any
    # preloaded library in symbol lookup and the stand-in never answers.
    probe = run_python(
        """
        import ctypes
        ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
        print(ctypes.pythonapi.Py_GetVersion().decode())
    """,
        env={"LD_PRELOAD": str(shim), "FAKE_PY_VERSION": "stand-in"},
        check=False,
    )
    if probe.stdout.strip() != "stand-in":
        pytest.skip(
            "this interpreter's executable defines Py_GetVersion itself, ahead of any "
            "preloaded library, so the version string cannot be replaced"
        )
    return shim


@pytest.mark.parametrize(
    "version, accepted",
    [
        (None, True),  # this interpreter's own version string
        ("{mm}.0 (main)", True),
        ("{mm}.", True),
        ("{neighbour}.7 (main)", False),  # a release of the minor version next to this one
        ("3.15.0a1", False),
        ("{mm}0.1", False),  # the fifth character is a digit
        ("2.7.18", False),
    ],
)
def test_version_check(version_shim, version, accepted):
    neighbour = f"{sys.version_info.major}.{sys.version_info.minor + 1}"
    fake = (version or sys.version).replace("{mm}", _built_for()).replace("{neighbour}", neighbour)
    proc = run_python(
        """
        try:
            import _quorlen_core
        except ImportError as error:
            print(error)
        else:
            print("imported")
    """,
        env={"LD_PRELOAD": str(version_shim), "FAKE_PY_VERSION": fake},
        check=False,
    )
    expected = "imported" if accepted else MISMATCH.format(built=_built_for(), running=fake)
    assert proc.stdout.strip() == expected, proc.stderr


def test_subinterpreters_are_refused():
    try:
        from concurrent import interpreters
    except ImportError:
        pytest.skip("concurrent.interpreters is new in Python 3.14")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interp.exec("import _quorlen_core")
    finally:
        interp.close()


free_threaded_only = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="needs a free-threaded interpreter; this one is built with a GIL",
)


@free_threaded_only
def test_free_threaded_interpreter_turns_the_gil_on():
    # The module has not declared that it runs without the GIL: importing
    # it must turn the GIL on, with the interpreter's own warning. A module
    # that declared itself free of the GIL would leave it off, and fail here.
    proc = run_python(
        """
        import sys, warnings
        gil_before = sys._is_gil_enabled()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import _quorlen_core
        print(gil_before, sys._is_gil_enabled())
        print(*[w.category.__name__ + ": " + str(w.message) for w in caught], sep="\\n")
    """,
        env={"PYTHON_GIL": ""},
    )
    first, *warned = proc.stdout.splitlines()
    assert first.split() == ["False", "True"], proc.stdout
    turned_on = "RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module '_quorlen_core'"
    assert any(line.startswith(turned_on) for line in warned), proc.stdout


@free_threaded_only
def test_threads_with_the_gil_forced_off_give_the_bytes_of_serial_calls():
    # Eight threads at once on distinct inputs, half of them sharing one
    # WSTConfig, the others each with its own; several rounds, each started
    # together at a barrier, so that the calls overlap.
    proc = run_python(
        """
        import sys, threading
        import numpy as np
        import _quorlen_core as core

        assert not sys._is_gil_enabled()
        rng = np.random.default_rng(7)
        inputs = [rng.standard_normal((3, 2000 + 97 * i)).astype(np.float32) for i in range(8)]
        inputs[3][1, 5] = np.float32(1e-41)  # a subnormal, which must stay one
        shared = core.WSTConfig(8, 12, 2)
        configs = [shared if i % 2 == 0 else core.WSTConfig(8, 12, 2) for i in range(8)]
        serial = [core.fingerprint(x, core.WSTConfig(8, 12, 2)).tobytes() for x in inputs]
        rounds = 6
        got = [[None] * 8 for _ in range(rounds)]
        barrier = threading.Barrier(8)

        def work(i):
            for r in range(rounds):
                barrier.wait()
                got[r][i] = core.fingerprint(inputs[i], configs[i]).tobytes()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sys._is_gil_enabled())
        print(sum(got[r][i] != serial[i] for r in range(rounds) for i in range(8)))
    """,
        env={"PYTHON_GIL": "0"},
    )
    assert proc.stdout.split() == ["False", "0"], proc.stdout + proc.stderr
