"""The `quorlen` command: fingerprint audio files and folders, or plot one file.

Exit codes: 0 every file done, 1 some files failed, 2 bad usage.
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

from . import progress
from .audio import AudioFileError, MissingAudioSupport, read_audio
from .config import Config
from .corpus import run_corpus, usable_cores

EXIT_OK = 0
EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _add_config_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("scattering configuration")
    group.add_argument("--J", "-J", type=int, default=8, help="octaves (default 8)")
    group.add_argument("--Q", "-Q", type=int, default=12, help="filters per octave (default 12)")
    group.add_argument("--depth", type=int, default=2, help="cascade layers (default 2)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorlen", description="Bit-exact wavelet-scattering fingerprints of audio files.",
        epilog="Exit codes: 0 all done, 1 some files failed, 2 bad usage.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "fingerprint", help="fingerprint audio files and folders into .npy files",
        description="Fingerprint WAV, FLAC and OGG files (folders are searched recursively) into "
                    "DIR/<path relative to the folder>.npy, float32 of shape (channels, frames), "
                    "with a manifest DIR/manifest.jsonl. Files finished by an earlier run are skipped.")
    run.add_argument("inputs", nargs="+", metavar="INPUT", help="audio file or folder")
    run.add_argument("--out", required=True, metavar="DIR", help="output folder")
    _add_config_options(run)
    run.add_argument("--jobs", type=_positive, default=None, metavar="N",
                     help=f"worker processes (default: the usable cores, {usable_cores()} here)")
    run.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on the Dask cluster at this scheduler address (for example tcp://host:8786)")
    run.add_argument("--quiet", "-q", action="store_true", help="no progress display; errors are still printed")

    plot = commands.add_parser("plot", help="draw a file's spectrogram beside its fingerprint",
                               description="Draw each channel's spectrogram beside its fingerprint.")
    plot.add_argument("file", metavar="FILE", help="audio file")
    plot.add_argument("--out", required=True, metavar="PNG", help="where to write the picture")
    _add_config_options(plot)
    return parser


def _config(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Config:
    try:
        return Config(args.J, args.Q, args.depth)
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    raise AssertionError("unreachable")     # parser.error exits


def _fingerprint(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    config = _config(parser, args)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        parser.error(f"--out {args.out}: exists and is not a folder")
    if args.scheduler is not None and args.jobs is not None:
        parser.error("--jobs and --scheduler exclude each other: the cluster decides how many workers run")
    show = progress.choose(quiet=args.quiet)
    try:
        summary = run_corpus(args.inputs, args.out, config, jobs=args.jobs, scheduler=args.scheduler,
                             progress=show)
    except KeyboardInterrupt:
        print("quorlen: interrupted; finished files are kept, run the same command again to complete",
              file=sys.stderr)
        return EXIT_INTERRUPTED
    except MissingAudioSupport as error:
        print(f"quorlen: {error}", file=sys.stderr)
        return EXIT_USAGE
    except OSError as error:
        print(f"quorlen: {args.out}: {error.strerror or error}", file=sys.stderr)
        return EXIT_USAGE
    if not args.quiet:
        print(f"quorlen: {summary.written} written, {summary.skipped} already done, "
              f"{len(summary.errors)} failed; manifest {summary.manifest}", file=sys.stderr)
    return EXIT_OK if summary.ok else EXIT_SOME_FAILED


def _plot(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    from .arrays import fingerprint
    from .plot import draw_fingerprints

    config = _config(parser, args)
    try:
        samples, facts = read_audio(args.file)
    except AudioFileError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_SOME_FAILED
    except MissingAudioSupport as error:
        print(f"quorlen: {error}", file=sys.stderr)
        return EXIT_USAGE
    prints = fingerprint(samples, config)
    base = os.path.basename(args.file)
    names = [base] if facts.channels == 1 else [f"{base}, channel {c + 1}" for c in range(facts.channels)]
    try:
        draw_fingerprints(names, samples, prints, facts.sample_rate, config, args.out)
    except ImportError:
        print("quorlen: plotting needs matplotlib: pip install 'quorlen-core[plot]'", file=sys.stderr)
        return EXIT_USAGE
    except OSError as error:
        print(f"error: {args.out}: cannot write ({error.strerror or error})", file=sys.stderr)
        return EXIT_SOME_FAILED
    print(f"quorlen: plot written to {args.out}", file=sys.stderr)
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "fingerprint":
        return _fingerprint(parser, args)
    return _plot(parser, args)


if __name__ == "__main__":
    sys.exit(main())
