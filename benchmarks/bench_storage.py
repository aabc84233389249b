"""Object storage: how fast a wrong store fails, and what reading each format asks of a store.

    .venv/bin/python benchmarks/bench_storage.py [--tries 3]

Not a test. Starts moto's S3 server on 127.0.0.1 (as the tests do) and
prints two Markdown tables: the time `check_reachable` takes to give up on
an endpoint that refuses, one that accepts and never answers, and missing
credentials; and, for long WAV, FLAC and OGG objects, the ranged GETs and
bytes that `read_audio` fetches from the store.
"""

import argparse
import io
import os
import pathlib
import socket
import sys
import time

import numpy as np
import soundfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
import quorlen
from quorlen.store import access, objects, urls
from s3_server import credentials_environment, free_port, running_s3_server

RATE = 22050


def time_to_fail(prefix, options):
    start = time.monotonic()
    try:
        access.check_reachable(prefix, {**options, "skip_instance_cache": True})
    except urls.StorageError:
        return time.monotonic() - start
    raise SystemExit(f"{prefix} was reachable with {options}")


def encoded(fmt, subtype, seconds):
    samples = (np.random.default_rng(0).standard_normal((RATE * seconds, 1)) * 0.1).astype(np.float32)
    out = io.BytesIO()
    # In blocks: libsndfile's Vorbis encoder crashes on one very long write.
    with soundfile.SoundFile(out, "w", RATE, 1, format=fmt, subtype=subtype) as sink:
        for at in range(0, len(samples), RATE):
            sink.write(samples[at : at + RATE])
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=3)
    args = parser.parse_args()
    os.environ.update(credentials_environment())
    import s3fs

    fetched = []
    fetch = s3fs.core.S3File._fetch_range

    def counted(self, start, end):
        fetched.append((start, min(end, self.size)))
        return fetch(self, start, end)

    s3fs.core.S3File._fetch_range = counted

    with running_s3_server() as server, socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        options = server.options()
        access.filesystem("s3://bench", options)[0].mkdir("bench")
        cases = [
            ("endpoint on a port that refuses", {"endpoint_url": f"http://127.0.0.1:{free_port()}"}),
            (
                "endpoint that accepts and never answers",
                {"endpoint_url": f"http://127.0.0.1:{silent.getsockname()[1]}"},
            ),
        ]
        print("| cause | seconds to fail, each try |\n| --- | --- |")
        for label, wrong in cases:
            times = [time_to_fail("s3://bench/out/", wrong) for _ in range(args.tries)]
            print(f"| {label} | {', '.join(f'{t:.2f}' for t in times)} |")
        key, secret = os.environ.pop("AWS_ACCESS_KEY_ID"), os.environ.pop("AWS_SECRET_ACCESS_KEY")
        times = [time_to_fail("s3://bench/out/", options) for _ in range(args.tries)]
        print(f"| missing credentials | {', '.join(f'{t:.2f}' for t in times)} |")
        os.environ.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret)

        print("\n| object | size (MiB) | ranged GETs | fetched (MiB) | ranges (MiB) |\n| --- | --- | --- | --- | --- |")
        for fmt, subtype, seconds in [("WAV", "PCM_16", 600), ("FLAC", "PCM_16", 600), ("OGG", "VORBIS", 3600)]:
            data = encoded(fmt, subtype, seconds)
            url = f"s3://bench/long.{fmt.lower()}"
            objects.write_once(url, data, options)
            fetched.clear()
            quorlen.read_audio(url, options)
            ranges = ", ".join(f"{a / 2**20:.1f}-{b / 2**20:.1f}" for a, b in fetched)
            print(
                f"| {seconds} s {fmt} {subtype} | {len(data) / 2**20:.1f} | {len(fetched)} | "
                f"{sum(b - a for a, b in fetched) / 2**20:.1f} | {ranges} |"
            )


if __name__ == "__main__":
    main()
