"""Whether every Dask worker runs the caller's version of quorlen.

A worker with another version can make other bits for the same file, and
its outputs would then pass for done in every later run. So before any
work each worker is asked what `quorlen --version` would say there: another
version refuses the run, naming the worker; the same version built another
way (other kernel sets, another C library) is said in one line and goes on,
since every kernel set gives the same bits. A worker that joins later is
not asked: each task carries the caller's version instead, and such a
worker refuses it before it reads anything.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

from ..build_info import build_facts
from ..errors import WorkerRunsAnotherBuild
from ..version import __version__

__all__ = ["build_identity", "check_worker_builds", "refuse_another_version"]

# What of the build facts two processes must share to count as one build.
_COMPARED_FACTS = {"compiled": "kernel sets compiled", "libc_built": "C library built against"}


def build_identity() -> dict[str, Any]:
    """This process's version of quorlen and the facts of its module's build."""
    facts = build_facts() or {}
    return {"version": __version__, **{key: facts.get(key) for key in _COMPARED_FACTS}}


def _shown(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        return ", ".join(map(str, value)) or "none"
    return "unknown" if value is None else str(value)


def check_worker_builds(client: Any, say: Callable[[str], None]) -> None:
    """Raise `WorkerRunsAnotherBuild` for the first worker of `client` whose version is not this process's."""
    ours = build_identity()
    version = ours["version"]
    replies: dict[str, Any] = client.run(build_identity, on_error="return")
    for worker in sorted(replies):
        reply = replies[worker]
        if not isinstance(reply, dict):  # an error: a quorlen too old or too broken to answer
            raise WorkerRunsAnotherBuild(worker, f"that cannot say its version ({type(reply).__name__})", version)
        if reply.get("version") != version:
            raise WorkerRunsAnotherBuild(worker, str(reply.get("version")), version)
        differences = [
            f"{what} {_shown(reply.get(key))}, here {_shown(ours[key])}"
            for key, what in _COMPARED_FACTS.items()
            if reply.get(key) != ours[key]
        ]
        if differences:
            say(f"quorlen: Dask worker {worker} runs another build of quorlen {version} ({'; '.join(differences)})")


def refuse_another_version(caller_version: Optional[str], worker: Callable[[], str]) -> None:
    """On a worker: raise `WorkerRunsAnotherBuild` when the caller that sent the task runs another version."""
    if caller_version is not None and caller_version != __version__:
        raise WorkerRunsAnotherBuild(worker(), __version__, caller_version)
