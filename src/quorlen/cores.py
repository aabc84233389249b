"""How many cores this process may use, and what a `jobs` argument asks for.

The machine's core count is rarely what a process may use: an affinity
mask (``taskset``, a batch scheduler) narrows the cores it may run on, and
a container's CPU quota (cgroup v2 ``cpu.max``) the time it gets on them, so
that a container limited to 2 CPUs on a 64-core host would run 64 workers
on the time of 2.
"""

from __future__ import annotations

import math
import operator
import os
from typing import Optional

__all__ = ["EVERY_CORE", "cgroup_cpu_limit", "check_jobs", "usable_cores"]

# jobs=-1, as joblib's and scikit-learn's n_jobs=-1 and SciPy's workers=-1.
EVERY_CORE = -1

PROC_CGROUP = "/proc/self/cgroup"
CGROUP_ROOT = "/sys/fs/cgroup"


def _own_cgroup(proc_cgroup: str) -> Optional[str]:
    """This process's cgroup v2 path ("/" for the root), from the "0::" line of `proc_cgroup`."""
    try:
        with open(proc_cgroup, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    for line in lines:
        if line.startswith("0::"):
            return line[3:] or "/"
    return None


def _quota(cpu_max: str) -> Optional[float]:
    """CPUs allowed by one ``cpu.max`` file ("max 100000" or "200000 100000"), None when unlimited or unreadable."""
    try:
        with open(cpu_max, encoding="ascii") as file:
            fields = file.read().split()
    except (OSError, UnicodeDecodeError):
        return None
    if len(fields) != 2 or fields[0] == "max":
        return None
    try:
        quota, period = int(fields[0]), int(fields[1])
    except ValueError:
        return None
    if quota <= 0 or period <= 0:
        return None
    return quota / period


def cgroup_cpu_limit(proc_cgroup: str = PROC_CGROUP, cgroup_root: str = CGROUP_ROOT) -> Optional[int]:
    """The CPUs that the cgroup v2 quotas of this process and of its ancestors allow, rounded up; None if none does.

    Parameters
    ----------
    proc_cgroup : str
        The file that names this process's cgroups (``/proc/self/cgroup``).
    cgroup_root : str
        Where the cgroup v2 hierarchy is mounted (``/sys/fs/cgroup``).

    Returns
    -------
    int or None
        At least 1; None without cgroup v2 or without a quota.
    """
    path = _own_cgroup(proc_cgroup)
    if path is None:
        return None
    # Every level's quota holds: a container's own and its parents'. Where
    # the container sees its own cgroup as the root, the root's file is its.
    limits = []
    parts = [part for part in path.split("/") if part and part not in (".", "..")]
    for depth in range(len(parts), -1, -1):
        found = _quota(os.path.join(cgroup_root, *parts[:depth], "cpu.max"))
        if found is not None:
            limits.append(found)
    if not limits:
        return None
    return max(1, math.ceil(min(limits)))


def _cores_to_run_on() -> int:
    counted = getattr(os, "process_cpu_count", None)  # Python 3.13: the affinity mask, or -X cpu_count
    if counted is not None:
        found: Optional[int] = counted()
        if found:
            return int(found)
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def usable_cores() -> int:
    """The cores this process may use: its affinity mask, and a container's CPU quota (cgroup v2), below the machine's.

    Returns
    -------
    int
        At least 1; what ``jobs=-1`` means, and the default number of
        worker processes of `run_corpus`.

    Examples
    --------
    >>> import quorlen
    >>> quorlen.usable_cores() >= 1
    True
    """
    cores = max(1, _cores_to_run_on())
    limit = cgroup_cpu_limit(PROC_CGROUP, CGROUP_ROOT)
    return cores if limit is None else min(cores, limit)


def check_jobs(jobs: object) -> Optional[int]:
    """`jobs` as a count of processes: None stays None (one process), -1 is `usable_cores`.

    Raises
    ------
    TypeError
        If `jobs` is not an integer or None (a bool is not taken for one).
    ValueError
        If `jobs` is 0, or negative other than -1.
    """
    if jobs is None:
        return None
    if isinstance(jobs, bool) or not hasattr(type(jobs), "__index__"):
        raise TypeError(f"jobs must be an integer or None, not {type(jobs).__name__} {jobs!r}")
    count = operator.index(jobs)  # type: ignore[arg-type]
    if count == EVERY_CORE:
        return usable_cores()
    if count < 1:
        raise ValueError(f"jobs must be at least 1, or -1 for every usable core (got {count})")
    return count
