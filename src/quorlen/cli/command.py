"""The `quorlen` command: fingerprint audio files and folders, or plot one file.

Exit codes: 0 every file done, 1 some files failed, 2 bad usage (or an
output folder in use by another run, or a manifest that cannot be written),
130 / 143 / 129 stopped by SIGINT (Ctrl-C) / SIGTERM / SIGHUP.
"""

from __future__ import annotations

import argparse
import collections
import json
import logging
import math
import os
import signal
import sys
import warnings
from typing import Any, NoReturn, Optional, Sequence

from ..audio.formats import normalise_extensions
from ..audio.reading import AudioFileError, require_audio_support
from ..audio.resampling import require_resampler
from ..audio.spans import DEFAULT_DURATION
from ..config import Config
from ..cores import EVERY_CORE, usable_cores
from ..errors import CannotWrite, CannotWriteManifest, MissingDependency, SchedulerLost, UsageError, reason
from ..read_options import ReadOptions
from ..runs import progress
from ..runs.cluster import CONNECT_TIMEOUT, WORKER_TIMEOUT
from ..runs.corpus import RunSummary, run_corpus
from ..runs.discovery import describe_ignored
from ..store.access import parse_storage_options
from ..store.options_file import merge_storage_options, read_storage_options_file
from ..store.urls import is_url, local_path, shown
from ..terminal import printable
from ..version import __version__
from .standard_streams import STANDARD_OUTPUT, stop_writing_stdout
from .stopping import Stopped, stop_on_signals

__all__ = ["build_parser", "main", "worded"]

EXIT_OK = 0
EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
EXIT_SCHEDULER_LOST = 3
EXIT_INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, like every other message of the command."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: {printable(message)} (see {self.prog} --help)\n")


def _jobs(text: str) -> int:
    # The messages are argparse's "argument --jobs: ..."; left to int(),
    # it would name this function instead of the option.
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, at least 1 or -1 (not {text!r})") from None
    if value < 1 and value != EVERY_CORE:
        raise argparse.ArgumentTypeError(f"must be at least 1, or -1 for every usable core, not {value}")
    return value


def _number_of_seconds(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number of seconds, not {text!r}") from None


def _seconds(text: str) -> float:
    value = _number_of_seconds(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {text}")
    return value


def _duration(text: str) -> Optional[float]:
    if text == "all":
        return None
    value = _number_of_seconds(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds (or 'all'), not {text}")
    return value


def _sample_rate(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number of Hz, not {text!r}") from None
    if not 1 <= value <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"must be a positive number of Hz, at most {2**31 - 1}, not {value}")
    return value


def _positive_seconds(text: str) -> float:
    value = _number_of_seconds(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text}")
    return value


def _extensions(text: str) -> frozenset[str]:
    try:
        return normalise_extensions(text.split(","))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


class _ShowVersion(argparse.Action):
    """--version: the report is made only when asked for, since it loads the build facts."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="print the version and the module's build facts, then exit",
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: Optional[str] = None,
    ) -> None:
        from ..build_info import version_report

        print(version_report())
        parser.exit()


def _add_read_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "reading",
        "By default each file's own samples are fingerprinted, bit for bit. These options "
        "make fingerprints of files at different rates or channel counts comparable.",
    )
    group.add_argument(
        "--sample-rate",
        type=_sample_rate,
        metavar="HZ",
        help="resample every file to HZ first (with soxr; the result depends on its version)",
    )
    group.add_argument("--mono", action="store_true", help="mix the channels down to one (their mean) first")
    group.add_argument(
        "--max-duration",
        type=_positive_seconds,
        metavar="SECONDS",
        help="read at most SECONDS from the start of each file",
    )


def _add_storage_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("object storage")
    group.add_argument(
        "--storage-option",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="an option for fsspec's filesystem of every URL (repeatable), for example "
        "endpoint_url=http://127.0.0.1:9000, anon=true or client_kwargs.region_name=eu-west-1; "
        "credentials come from the usual environment variables and files. Every local user "
        "sees a command's arguments (ps -ef): give keys in the environment, a profile or "
        "--storage-options FILE instead",
    )
    group.add_argument(
        "--storage-options",
        metavar="FILE",
        help="options for fsspec from a JSON object or TOML table in FILE, readable by you alone "
        "(refused otherwise, as ssh refuses a key file); --storage-option pairs go on top",
    )


def _storage_options(args: argparse.Namespace) -> Optional[dict[str, Any]]:
    # None, not {}, without any: a run of local files then goes as it always did.
    if args.storage_options is None and not args.storage_option:
        return None
    from_file = read_storage_options_file(args.storage_options) if args.storage_options is not None else {}
    return merge_storage_options(from_file, parse_storage_options(args.storage_option))


def _timeout(text: str) -> float:
    value = _number_of_seconds(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds and finite, not {text}")
    return value


def _add_config_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("scattering configuration")
    group.add_argument("--J", "-J", type=int, default=8, help="octaves (default 8)")
    group.add_argument("--Q", "-Q", type=int, default=12, help="filters per octave (default 12)")
    group.add_argument("--depth", type=int, default=2, help="cascade layers (default 2)")


def build_parser(cores_here: Optional[int] = None) -> argparse.ArgumentParser:
    """The command's parser; `cores_here`, when given, is shown beside the rule for ``--jobs``.

    The documentation is generated from this parser on another machine than
    the reader's, so it shows the rule alone; the command itself passes its
    own count, so that ``--help`` also says what the rule gives here.
    """
    parser = _Parser(
        prog="quorlen",
        description="Bit-exact wavelet-scattering fingerprints of audio files.",
        epilog=f"quorlen {__version__}. Exit codes: 0 all done, 1 some files failed, 2 bad usage, an output "
        "folder in use by another run or a manifest that cannot be written; 130, 143, 129: stopped by SIGINT "
        "(Ctrl-C), SIGTERM, SIGHUP, after removing the temporaries of the files in flight "
        "(finished files are kept: run the same command again to complete). A second signal "
        "ends the command at once.",
    )
    parser.add_argument("--version", action=_ShowVersion)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "fingerprint",
        help="fingerprint audio files and folders into .npy files",
        description="Fingerprint audio files (folders are searched recursively for every extension the "
        "installed libsndfile reads: WAV, FLAC, OGG/Opus, MP3, AIFF, CAF and more) into "
        "DIR/<path relative to the folder>.npy, float32 of shape (channels, frames), "
        "with a manifest DIR/manifest.jsonl. Files finished by an earlier run are already done and left as they are. "
        "Inputs and DIR may be URLs of a store (s3://bucket/corpus/, gs://...; https:// for single "
        "input files): a prefix is scanned like a folder, and a run on a store's prefix writes its "
        "own manifest part, DIR/manifest/<run-id>.jsonl.",
    )
    run.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="audio file or folder, or a URL of an object or prefix (s3://bucket/corpus/; http(s):// for single files)",
    )
    run.set_defaults(own_parser=run)
    run.add_argument(
        "--out", required=True, metavar="DIR", help="output folder, or a URL prefix of a store (s3://bucket/prints/)"
    )
    _add_config_options(run)
    run.add_argument(
        "--jobs",
        type=_jobs,
        default=None,
        metavar="N",
        help="worker processes (default and most, as -1: the usable cores: those this process may run on, "
        "capped by its container's CPU quota"
        + ("" if cores_here is None else f", {cores_here} here")
        + "; never more than the files to do)",
    )
    dask = run.add_argument_group("Dask cluster")
    dask.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster at this scheduler address (for example tcp://host:8786); "
        "start its workers with: dask worker ADDRESS --nthreads 1 --nworkers N",
    )
    dask.add_argument(
        "--connect-timeout",
        type=_timeout,
        default=CONNECT_TIMEOUT,
        metavar="SECONDS",
        help=f"give up when the scheduler does not answer within this time (default {CONNECT_TIMEOUT:g})",
    )
    dask.add_argument(
        "--worker-timeout",
        type=_timeout,
        default=WORKER_TIMEOUT,
        metavar="SECONDS",
        help=f"give up when no worker has joined the scheduler within this time (default {WORKER_TIMEOUT:g})",
    )
    run.add_argument("--quiet", "-q", action="store_true", help="no progress display; errors are still printed")
    run.add_argument(
        "--json",
        action="store_true",
        help="write each finished file's manifest line to standard output as it completes, "
        "one JSON object a line, and the run's summary as the last line",
    )
    run.add_argument(
        "--ext",
        type=_extensions,
        metavar="LIST",
        help="folder scans take only these extensions, comma-separated, any case (for example flac,wav)",
    )
    run.add_argument(
        "--remove-stale",
        action="store_true",
        help="remove the output of an earlier version of a file that now fails (by default it is kept, "
        "named in the file's error line and counted as stale)",
    )
    run.add_argument(
        "--follow-links",
        action="store_true",
        help="enter symlinked folders during folder scans (each folder once, so loops end)",
    )
    _add_read_options(run)
    _add_storage_options(run)

    plot = commands.add_parser(
        "plot",
        help="draw a file's spectrogram above its fingerprint",
        description="Draw each channel's spectrogram above its fingerprint, on one time axis, into a PNG. "
        "Only a stretch of the file is read and fingerprinted, by default the first "
        f"{DEFAULT_DURATION:g} s, so that memory follows the stretch and not the file; the "
        "picture's title names the stretch, and its caption the band each layer follows.",
    )
    plot.add_argument("file", metavar="FILE", help="audio file, or a URL of one")
    plot.set_defaults(own_parser=plot)
    plot.add_argument("--out", required=True, metavar="PNG", help="where to write the picture")
    plot.add_argument(
        "--start",
        type=_seconds,
        default=0.0,
        metavar="SECONDS",
        help="where the stretch begins, in seconds from the start of the file (default 0)",
    )
    plot.add_argument(
        "--duration",
        type=_duration,
        default=DEFAULT_DURATION,
        metavar="SECONDS",
        help=f"how long the stretch lasts (default {DEFAULT_DURATION:g}; it ends at the end of "
        "the file at the latest; 'all' for the whole file). Memory follows the stretch: "
        "about 30 MB more per minute at 16 kHz, 120 MB at 48 kHz",
    )
    _add_config_options(plot)
    _add_storage_options(plot)
    return parser


def _config(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Config:
    try:
        return Config(args.J, args.Q, args.depth)
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    raise AssertionError("unreachable")  # parser.error exits


def worded(error: BaseException) -> Optional[tuple[str, int]]:
    """The one line and the exit code for an error the command expects, or None to let it through."""
    if isinstance(error, KeyboardInterrupt):
        stopped_by = error.signum if isinstance(error, Stopped) else signal.SIGINT
        why = "interrupted" if stopped_by == signal.SIGINT else f"stopped by {signal.Signals(stopped_by).name}"
        code = error.exit_code if isinstance(error, Stopped) else EXIT_INTERRUPTED
        return f"quorlen: {why}; finished files are kept, run the same command again to complete", code
    if isinstance(error, SchedulerLost):
        return f"quorlen: {error}", EXIT_SCHEDULER_LOST
    if isinstance(error, (MissingDependency, UsageError, CannotWriteManifest)):
        return f"quorlen: {error}", EXIT_USAGE
    if isinstance(error, (AudioFileError, CannotWrite)):
        return f"error: {error}", EXIT_SOME_FAILED
    if isinstance(error, OSError):
        where = f"{error.filename}: " if error.filename is not None else ""
        return f"quorlen: {where}{reason(error)}", EXIT_USAGE
    return None


def _reading(args: argparse.Namespace) -> ReadOptions:
    reading = ReadOptions(args.sample_rate, args.mono, args.max_duration)
    # Before any work, not once per file; a cluster's workers decode and
    # resample where they are, and this machine may well lack soundfile or soxr.
    if args.scheduler is None:
        require_audio_support()
        if reading.sample_rate is not None:
            require_resampler()
    return reading


def _summary_line(summary: RunSummary) -> str:
    ignored = describe_ignored(collections.Counter(summary.ignored))
    stale = f", {len(summary.stale)} stale (outputs of earlier versions of failed files)" if summary.stale else ""
    return (
        f"quorlen: {summary.written} written, {summary.already_done} already done, {summary.failed} failed"
        f"{stale}{', ' + ignored if ignored else ''}; manifest {shown(summary.manifest)}"
    )


def _print_json(line: object) -> None:
    try:
        print(json.dumps(line), file=sys.stdout, flush=True)
    except OSError as error:
        # Full, or its reader gone: say so, not as if an output could not be written.
        stop_writing_stdout()
        raise OSError(error.errno, error.strerror, STANDARD_OUTPUT) from None


def _json_summary(summary: RunSummary) -> dict[str, object]:
    return {
        "summary": {
            "written": summary.written,
            "already_done": summary.already_done,
            "failed": summary.failed,
            "ignored": summary.ignored,
            "errors": summary.errors,
            "stale": summary.stale,
            "manifest": summary.manifest,
        }
    }


def _fingerprint(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    config = _config(parser, args)
    options = _storage_options(args)
    if not args.out:
        parser.error("--out: an empty path names no folder")
    out = local_path(args.out)
    if out is not None and os.path.exists(out) and not os.path.isdir(out):
        parser.error(f"--out {args.out}: exists and is not a folder")
    if args.scheduler is not None and args.jobs is not None:
        parser.error("--jobs and --scheduler exclude each other: the cluster decides how many workers run")
    if args.json and sys.stdout is None:
        parser.error("--json: standard output is closed; the lines would go nowhere")
    reading = _reading(args)
    show = progress.choose(quiet=args.quiet)
    on_record = _print_json if args.json else None
    if args.scheduler is not None:
        # The command says in its own lines what a lost scheduler or worker
        # means; the log lines distributed and tornado write in this process
        # meanwhile (reconnection attempts, closed streams, their tracebacks)
        # would bury them. quorlen itself logs nothing; the workers keep theirs.
        logging.disable(logging.CRITICAL)
    summary = run_corpus(
        args.inputs,
        args.out,
        config,
        jobs=EVERY_CORE if args.jobs is None else args.jobs,
        scheduler=args.scheduler,
        progress=show,
        on_record=on_record,
        reading=reading,
        extensions=args.ext,
        follow_links=args.follow_links,
        connect_timeout=args.connect_timeout,
        worker_timeout=args.worker_timeout,
        storage_options=options,
        remove_stale=args.remove_stale,
    )
    if args.json:
        _print_json(_json_summary(summary))
    if not args.quiet:
        print(printable(_summary_line(summary)), file=sys.stderr)
    return EXIT_OK if summary.ok else EXIT_SOME_FAILED


def _check_picture_path(parser: argparse.ArgumentParser, out: str) -> None:
    if not out:
        parser.error("--out: an empty path names no picture")
    if is_url(out):
        parser.error(f"--out {shown(out)}: the picture is written to a local file; give a path")
    if os.path.isdir(out):
        parser.error(f"--out {out}: is a folder; name the picture, for example {os.path.join(out, 'plot.png')}")
    if os.path.splitext(out)[1].lower() != ".png":
        parser.error(f"--out {out}: the picture is written as PNG; give a name ending in .png")


def _plot(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    from ..plot.figure import plot_file

    config = _config(parser, args)
    _check_picture_path(parser, args.out)
    span = plot_file(
        args.file, args.out, config, start=args.start, duration=args.duration, storage_options=_storage_options(args)
    )
    print(
        printable(f"quorlen: plot of {span.start_seconds:g} to {span.end_seconds:g} s written to {args.out}"),
        file=sys.stderr,
    )
    return EXIT_OK


def _show_own_warnings_as_lines(shown_before: Any) -> Any:
    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        # The package's own warnings ("quorlen: the files are fingerprinted
        # in this process: ...") are for the person running the command: one
        # line, as its other messages, not a source line of the package.
        text = str(message)
        if issubclass(category, RuntimeWarning) and text.startswith("quorlen: "):
            print(printable(text), file=sys.stderr)
        else:
            shown_before(message, category, filename, lineno, file, line)

    return show


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser(cores_here=usable_cores())
    args = parser.parse_args(argv)
    command = _fingerprint if args.command == "fingerprint" else _plot
    try:
        # The subcommand's parser, so that a usage error names the subcommand.
        with stop_on_signals(), warnings.catch_warnings():
            warnings.showwarning = _show_own_warnings_as_lines(warnings.showwarning)
            return command(args.own_parser, args)
    except BaseException as error:
        message = worded(error)
        if message is None:
            raise
        # What a store's libraries said was redacted where it was worded;
        # the paths in the line are shown as they are, but for the secret
        # parts of a URL.
        print(printable(shown(message[0])), file=sys.stderr)
        return message[1]
