"""The run's manifest, and the rule it serves: which files are already done.

The manifest is one JSON object per line, appended as files finish. It is a
log: a file tried twice has two lines and the later one counts. A line cut
short by a killed process, or one that is not UTF-8 text, is ignored when the
manifest is read back.

In a local folder it is one file, `manifest.jsonl`. Below a store's prefix,
where nothing can be appended to, each run writes its own part
(`manifest_parts.ManifestPart`) and reading merges them. A source on a store is
known by its URL, size and the store's tag instead of a path and an mtime.
"""

from __future__ import annotations

import contextlib
import json
import os
from typing import IO, Any, Callable, Iterator, Mapping, Optional, Sequence, Union, cast

from ..config import Config
from ..errors import CannotWriteManifest
from ..read_options import ReadOptions
from ..store import stamps, urls
from . import manifest_parts
from .tasks import FileTask, Record

__all__ = [
    "MANIFEST_NAME",
    "ManifestWriter",
    "SourceStamp",
    "StoreManifestWriter",
    "already_done",
    "line_with_path",
    "made_from_another_source",
    "read_manifest",
    "read_store_manifest",
    "source_identity",
    "source_stamp",
    "text_after_path",
]

MANIFEST_NAME = "manifest.jsonl"


# {"source": ..., "source_size": ..., and "source_mtime_ns" for a local file or
# "source_etag" / "source_version" for an object on a store}.
SourceStamp = dict[str, Union[str, int]]

# Every key a stamp may have: a record matches a stamp only if it agrees on
# all of them, so that a local line never passes for an object's or back.
_STAMP_KEYS = ("source", "source_size", "source_mtime_ns", "source_etag", "source_version")


def source_identity(path: str) -> str:
    """What names a source in the manifest: a local file's real path, an object's URL."""
    return path if urls.is_url(path) else os.path.realpath(path)


def source_stamp(
    path: str, options: Optional[urls.StorageOptions] = None, known: Optional[Mapping[str, Any]] = None
) -> SourceStamp:
    """What tells the file an output was made from: its real path, size and modification time.

    Two inputs of the same name in different folders can share an output
    path, a size and a modification time; only the path tells them apart.
    An object on a store has no modification time worth trusting (a copy
    keeps none): its URL, size and the store's etag or version stand in,
    from `known` (what a listing gave) or from one request.

    Raises
    ------
    OSError
        The local file cannot be looked at.
    Exception
        Whatever the store raises for an object it cannot describe.
    """
    if not urls.is_url(path):
        st = os.stat(path)
        return {"source": os.path.realpath(path), "source_size": st.st_size, "source_mtime_ns": st.st_mtime_ns}
    found: Mapping[str, Any] = known if known is not None else stamps.store_stamp(path, options)
    return {"source": path, **found}


def made_from_another_source(task: FileTask, record: Optional[Record]) -> Optional[str]:
    """The source of the finished output that `task` would overwrite, when that was another file."""
    if record is None or record.get("status") != "ok":
        return None
    made_from = record.get("source")
    if not isinstance(made_from, str) or made_from == source_identity(task.source):
        return None
    return made_from


def already_done(
    task: FileTask,
    record: Optional[Record],
    out_dir: str,
    config: Config,
    *,
    output_exists: Optional[Callable[[str], bool]] = None,
    options: Optional[urls.StorageOptions] = None,
) -> bool:
    """Whether `record`, the manifest's latest for `task`'s output, says that nothing is left to do.

    `output_exists` tells whether an output (relative to `out_dir`) is
    there; by default it looks in the local folder `out_dir`.
    """
    if record is None or record.get("status") != "ok" or record.get("config") != config.as_dict():
        return False
    # A line from before read options were recorded read the file as stored.
    if record.get("read", ReadOptions().as_dict()) != task.reading.as_dict():
        return False
    try:
        stamp = source_stamp(task.source, options, task.stamp)
    except Exception:  # gone, or a store that will not say: it is tried again and reported then
        return False
    if any(record.get(key) != stamp.get(key) for key in _STAMP_KEYS):
        return False
    if output_exists is not None:
        return output_exists(task.output)
    return os.path.isfile(os.path.join(out_dir, task.output))


def read_manifest(path: str, warn: Optional[Callable[[str], None]] = None) -> dict[str, Record]:
    """The latest record for each output, from a manifest that may not exist yet.

    Lines that are not records are skipped. Lines that are not even UTF-8
    text cannot come from this program and are reported once, through `warn`.
    """
    latest: dict[str, Record] = {}
    undecodable = 0
    try:
        with open(path, "rb") as lines:
            for raw in lines:
                try:
                    record = json.loads(raw.decode("utf-8"))
                except UnicodeDecodeError:
                    undecodable += 1
                    continue
                except ValueError:
                    continue
                if isinstance(record, dict) and isinstance(record.get("output"), str):
                    # Only as far as already_done looks: any other key may be anything.
                    latest[record["output"]] = cast(Record, record)
    except FileNotFoundError:
        pass
    if undecodable and warn is not None:
        lines_word = "line is" if undecodable == 1 else "lines are"
        warn(f"warning: {path}: {undecodable} {lines_word} not UTF-8 text; skipped")
    return latest


def text_after_path(record: Mapping[str, Any]) -> Optional[str]:
    """What `json.dumps(record)` gives after its first field, "path", and the comma; None without such a field.

    A worker makes it, so that the caller, which may change only the path
    and add "replaced", makes the line with `line_with_path` at a fraction
    of the cost of encoding the whole record. A record that has "replaced"
    already gets none: the field would come twice.
    """
    if len(record) < 2 or next(iter(record)) != "path" or "replaced" in record:
        return None
    rest = dict(record)
    del rest["path"]
    return json.dumps(rest, sort_keys=False)[1:]


def line_with_path(path: str, after: str, replaced: Optional[str] = None) -> str:
    """`json.dumps` of a record: "path" `path`, the fields that gave `after` (`text_after_path`), then `replaced`."""
    text = '{"path": ' + json.dumps(path) + ", " + after
    if replaced is not None:
        text = text[:-1] + ', "replaced": ' + json.dumps(replaced) + "}"
    return text


def _ends_a_line(path: str) -> bool:
    try:
        with open(path, "rb") as data:
            if data.seek(0, os.SEEK_END) == 0:
                return True
            data.seek(-1, os.SEEK_END)
            return data.read(1) == b"\n"
    except FileNotFoundError:
        return True


class ManifestWriter:
    """Appends records, each burst's lines flushed at once, so that a kill loses at most the burst being written.

    A burst is the records that `append_all` is given (one for `append`):
    those of one finished group of files. The runner counts a file as done
    (in the summary, the progress, `on_record`) only once its line is
    flushed, and the next run starts on a fresh line after a line cut short.
    """

    def __init__(self, path: str) -> None:
        # A previous run killed in the middle of a line left it unterminated:
        # start on a fresh line so the next record stays readable.
        self._path = path
        with self._named():
            cut_short = not _ends_a_line(path)
            self._file: IO[str] = open(path, "a", encoding="utf-8")  # noqa: SIM115 (held until close)
            if cut_short:
                self._file.write("\n")

    @contextlib.contextmanager
    def _named(self) -> Iterator[None]:
        # A bare "Permission denied" or "No space left on device" would not
        # say that the manifest, and not an output, is what could not be written.
        try:
            yield
        except OSError as error:
            raise CannotWriteManifest(self._path, error) from error

    def append(self, record: Record) -> None:
        self.append_all((record,))

    def append_all(self, records: Sequence[Record], texts: Optional[Sequence[Optional[str]]] = None) -> None:
        """Append `records`; a text of `texts` given for one is its JSON already made (`line_with_path`)."""
        made = texts if texts is not None else [None] * len(records)
        lines = [
            (json.dumps(record, sort_keys=False) if text is None else text) + "\n"
            for record, text in zip(records, made)
        ]
        # One write and one flush for the burst: per line, the flush's
        # system call would cost more than the rest of a tiny file's
        # bookkeeping.
        with self._named():
            self._file.write("".join(lines))
            self._file.flush()

    def close(self) -> None:
        with self._named():
            try:
                self._file.flush()
                os.fsync(self._file.fileno())
            finally:
                self._file.close()

    def __enter__(self) -> ManifestWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class StoreManifestWriter:
    """This run's part of the manifest below a store's prefix, with `ManifestWriter`'s errors.

    A part is rewritten whole (every `batch` records or `seconds`, and on
    closing), so a run killed outright loses at most the lines of those
    last seconds: their outputs are complete, and made again by the next run.
    """

    def __init__(
        self,
        prefix: str,
        run_id: str,
        options: Optional[urls.StorageOptions] = None,
        *,
        batch: int = manifest_parts.MANIFEST_BATCH,
        seconds: float = manifest_parts.MANIFEST_SECONDS,
        lines_per_part: int = manifest_parts.MANIFEST_LINES_PER_PART,
    ) -> None:
        self._options = options
        self._part = manifest_parts.ManifestPart(
            prefix, run_id, options, batch=batch, seconds=seconds, lines_per_part=lines_per_part
        )

    @property
    def url(self) -> str:
        return self._part.url

    @contextlib.contextmanager
    def _named(self) -> Iterator[None]:
        url = self._part.url
        try:
            yield
        except Exception as error:  # botocore's, aiohttp's, OSError: each store raises its own
            raise CannotWriteManifest(urls.shown(url), OSError(urls.one_line(error, self._options))) from None

    def append(self, record: Record) -> None:
        with self._named():
            self._part.append(record)

    def append_all(self, records: Sequence[Record], texts: Optional[Sequence[Optional[str]]] = None) -> None:
        # A part's lines are its own: their paths are shown as a store's.
        with self._named():
            for record in records:
                self._part.append(record)

    def close(self) -> None:
        with self._named():
            self._part.close()

    def __enter__(self) -> StoreManifestWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def read_store_manifest(prefix: str, options: Optional[urls.StorageOptions] = None) -> dict[str, Record]:
    """The latest record for each output over every run's part below `prefix` (none yet: empty)."""
    return cast(dict[str, Record], manifest_parts.read_manifest_parts(prefix, options))
