"""Corpus runs on object storage: how fast the command gives up on a bad store, and what a store costs a run.

    taskset -c 2-14 .venv/bin/python benchmarks/bench_s3_runs.py [--tries 3] [--files 60] [--jobs 4]

Not a test. Starts moto's S3 server on 127.0.0.1 (as the tests do) and
prints two Markdown tables: the wall time of `quorlen fingerprint` (the
whole command, interpreter start-up included) until it exits with 2 for an
endpoint that refuses, missing credentials and a held lock; and the wall
time of one corpus run local to local, S3 to S3, S3 to local and local to
S3, for the same files.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
from audio_corpus import Clip, write_clip
from quorlen.runs import store_lock
from s3_server import credentials_environment, free_port, running_s3_server

BUCKET = "bench"
QUORLEN = str(pathlib.Path(sys.executable).parent / "quorlen")


def run(args, env):
    start = time.monotonic()
    proc = subprocess.run([QUORLEN, *map(str, args)], capture_output=True, text=True, env=env, timeout=600)
    return time.monotonic() - start, proc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    env = {**os.environ, **credentials_environment()}
    os.environ.update(credentials_environment())
    import s3fs

    with running_s3_server() as server, tempfile.TemporaryDirectory() as scratch:
        fs = s3fs.S3FileSystem(endpoint_url=server.endpoint, skip_instance_cache=True)
        fs.mkdir(BUCKET)
        music = pathlib.Path(scratch, "music")
        for i in range(args.files):
            write_clip(music, Clip(f"clip{i:03d}.flac", 16000, 2, 4.0, "FLAC", "PCM_16"), seed=i)
        fs.put(str(music) + "/", f"{BUCKET}/music/", recursive=True)
        source = f"s3://{BUCKET}/music/"
        endpoint = ("--storage-option", f"endpoint_url={server.endpoint}")

        print("| cause | seconds to exit 2 |")
        print("| --- | --- |")
        no_credentials = {k: v for k, v in env.items() if k not in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")}
        locked = f"s3://{BUCKET}/locked"
        store_lock.acquire_lock(locked, "held-by-the-benchmark", {"endpoint_url": server.endpoint})
        cases = [
            (
                "endpoint on a port that refuses",
                ("--storage-option", f"endpoint_url=http://127.0.0.1:{free_port()}"),
                f"s3://{BUCKET}/prints-a",
                env,
            ),
            ("missing credentials", endpoint, f"s3://{BUCKET}/prints-b", no_credentials),
            ("output prefix locked by another run", endpoint, locked, env),
        ]
        for name, options, out, environment in cases:
            times = []
            for _ in range(args.tries):
                seconds, proc = run(["fingerprint", source, "--out", out, "--quiet", *options], environment)
                if proc.returncode != 2:
                    raise SystemExit(f"{name}: exit {proc.returncode}: {proc.stderr}")
                times.append(seconds)
            print(f"| {name} | {', '.join(f'{t:.2f}' for t in times)} |")

        print()
        print(f"| {args.files} files (FLAC, 4 s stereo 16 kHz), --jobs {args.jobs} | seconds |")
        print("| --- | --- |")
        for inputs, outputs in (("local", "local"), ("s3", "s3"), ("s3", "local"), ("local", "s3")):
            times = []
            for _ in range(args.tries):
                tag = uuid.uuid4().hex
                given = music if inputs == "local" else source
                out = pathlib.Path(scratch, tag) if outputs == "local" else f"s3://{BUCKET}/{tag}/"
                seconds, proc = run(
                    ["fingerprint", given, "--out", out, "--jobs", args.jobs, "--quiet", *endpoint], env
                )
                if proc.returncode != 0:
                    raise SystemExit(f"{inputs} to {outputs}: exit {proc.returncode}: {proc.stderr}")
                times.append(seconds)
            print(f"| {inputs} to {outputs} | {', '.join(f'{t:.2f}' for t in times)} |")


if __name__ == "__main__":
    main()
