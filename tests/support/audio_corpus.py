"""Audio files made on the spot for the quorlen tests: tones and noise, and broken files.

Every good file is written from samples that its format stores exactly
(float32 for FLOAT, multiples of 2**-15 for 16-bit PCM), so the samples
kept here are the ones any correct reader gets back.
"""

import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

soundfile = pytest.importorskip("soundfile")


@dataclasses.dataclass(frozen=True)
class Clip:
    relative: str  # path below the corpus folder
    rate: int
    channels: int
    seconds: float
    format: str
    subtype: str


GOOD_CLIPS = [
    Clip("tone_8k_mono.wav", 8000, 1, 1.0, "WAV", "PCM_16"),
    Clip("songs/noise_48k_stereo.wav", 48000, 2, 0.5, "WAV", "FLOAT"),
    Clip("songs/chord_22k_mono.flac", 22050, 1, 1.5, "FLAC", "PCM_16"),
    Clip("songs/deep/sweep_16k_stereo.FLAC", 16000, 2, 2.0, "FLAC", "PCM_16"),
]


def clip_samples(clip, seed=0):
    """(frames, channels) float32 samples that the clip's format stores without loss."""
    frames = int(clip.rate * clip.seconds)
    t = np.arange(frames) / clip.rate
    rng = np.random.default_rng(seed + clip.rate + clip.channels)
    columns = []
    for c in range(clip.channels):
        tone = 0.5 * np.sin(2 * np.pi * (220.0 * (c + 1) + 300 * t) * t)
        columns.append(tone + 0.1 * rng.standard_normal(frames))
    samples = np.clip(np.stack(columns, axis=1), -1, 1 - 2**-15)
    if clip.subtype == "PCM_16":
        # + 0.0 turns -0.0 into the +0.0 that PCM gives back.
        samples = np.round(samples * 2**15) / 2**15 + 0.0
    return samples.astype(np.float32)


def write_clip(folder, clip, seed=0):
    path = pathlib.Path(folder, clip.relative)
    path.parent.mkdir(parents=True, exist_ok=True)
    samples = clip_samples(clip, seed)
    soundfile.write(path, samples, clip.rate, format=clip.format, subtype=clip.subtype)
    return path, samples


# Broken files and the cause the run must name for each.
def write_bad_files(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    causes = {}

    whole = folder / "whole.tmp"
    soundfile.write(whole, np.zeros((800, 1), np.float32), 8000, format="WAV", subtype="PCM_16")
    truncated = folder / "truncated_header.wav"
    truncated.write_bytes(whole.read_bytes()[:30])
    whole.unlink()
    causes[truncated] = "corrupt ("

    empty = folder / "zero_frames.wav"
    soundfile.write(empty, np.zeros((0, 1), np.float32), 8000, subtype="PCM_16")
    causes[empty] = "empty (no audio frames)"

    text = folder / "notes.wav"
    text.write_text("this is not a sound file\n")
    causes[text] = "not audio (format not recognised)"

    shut = folder / "no_read_permission.flac"
    soundfile.write(shut, np.zeros((800, 1), np.float32), 8000)
    shut.chmod(0)
    causes[shut] = "unreadable (permission denied)"

    locked = folder / "locked"
    locked.mkdir()
    soundfile.write(locked / "hidden.wav", np.zeros((800, 1), np.float32), 8000)
    locked.chmod(0)
    causes[locked] = "unreadable folder (permission denied)"
    return causes


def unlock(folder):
    """Give back the permissions write_bad_files took, so the folder can be removed."""
    for here, folders, files in os.walk(folder):
        for name in folders:
            os.chmod(os.path.join(here, name), 0o755)
        for name in files:
            os.chmod(os.path.join(here, name), 0o644)


def quorlen_command():
    """The installed console script, run so that permission bits apply even to root."""
    script = pathlib.Path(sys.executable).parent / "quorlen"
    command = [str(script)]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root without setpriv: permission bits cannot be made to apply")
        caps = "-dac_override,-dac_read_search"
        command = [setpriv, f"--inh-caps={caps}", f"--bounding-set={caps}"] + command
    return command


def run_quorlen(*args, **kwargs):
    return subprocess.run(
        quorlen_command() + [str(a) for a in args], capture_output=True, text=True, timeout=300, **kwargs
    )


def die_on_files_named_crash(task, out_dir, config):
    """A worker function for the corpus runner that kills its process on files named crash*."""
    from quorlen.runs.worker import process_file

    if os.path.basename(task.source).startswith("crash"):
        os._exit(70)
    return process_file(task, out_dir, config)


def mp3_writable():
    """None if the installed libsndfile can write MP3, else why not (for a skip)."""
    if "MP3" not in soundfile.available_formats():
        return f"libsndfile {soundfile.__libsndfile_version__} reads no MP3"
    if "MPEG_LAYER_III" not in soundfile.available_subtypes("MP3"):
        return f"libsndfile {soundfile.__libsndfile_version__} cannot encode MPEG layer III"
    return None


def write_lying_flac(path, frames=8000, channels=8, promised=2**30):
    """A small FLAC whose STREAMINFO claims `promised` frames; returns the frames it really holds."""
    samples = np.zeros((frames, channels), np.float32)
    samples[:, 0] = np.round(0.1 * np.sin(np.arange(frames) / 5) * 2**15) / 2**15
    soundfile.write(path, samples, 8000, format="FLAC", subtype="PCM_16")
    data = bytearray(pathlib.Path(path).read_bytes())
    # "fLaC", a 4-byte block header, then STREAMINFO: 10 bytes of block and
    # frame sizes, then 64 bits of which the low 36 count the frames.
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0
    packed = int.from_bytes(data[18:26], "big")
    packed = (packed & ~((1 << 36) - 1)) | promised
    data[18:26] = packed.to_bytes(8, "big")
    pathlib.Path(path).write_bytes(bytes(data))
    return frames


def restore_sigint():
    """For preexec_fn: a child started by a background shell inherits an ignored SIGINT."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)


def die_once_while_writing(task, out_dir, config, **_):
    """A worker function for the corpus runner that, the first time it meets a file named crash*,
    leaves a half-written temporary of its output and kills its process, as a worker killed
    in the middle of a write would."""
    from quorlen.runs.tasks import temporary_name
    from quorlen.runs.worker import process_file

    marker = task.source + ".died"
    if os.path.basename(task.source).startswith("crash") and not os.path.exists(marker):
        open(marker, "w").close()
        target = os.path.join(out_dir, task.output)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(os.path.join(os.path.dirname(target), temporary_name(os.path.basename(target))), "wb") as part:
            part.write(b"\x93NUMPY half")
        os._exit(70)
    return process_file(task, out_dir, config)


def die_on_poison(task, out_dir, config, **given):
    """A worker function for the Dask runner whose process dies at every file named poison*."""
    from quorlen.runs.cluster import process_on_worker

    if os.path.basename(task.source).startswith("poison"):
        open(os.path.join(os.path.dirname(task.source), "poison.died"), "w").close()
        os._exit(70)
    return process_on_worker(task, out_dir, config, **given)


def die_once_beside_another_file(task, out_dir, config, **given):
    """A worker function for the Dask runner: the first time, the file named poison* waits until another
    file is under way in the same worker process, then kills that process with both files in it."""
    import time

    from quorlen.runs.cluster import process_on_worker

    folder = os.path.dirname(task.source)
    started, died = os.path.join(folder, "other.started"), os.path.join(folder, "poison.died")
    if not os.path.exists(died):
        poison = os.path.basename(task.source).startswith("poison")
        if not poison:
            open(started, "w").close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # the other file waits here for the death that ends it
            if poison and os.path.exists(started):
                open(died, "w").close()
                os._exit(70)
            time.sleep(0.005)
        raise RuntimeError("the two files never met in one worker process")
    return process_on_worker(task, out_dir, config, **given)
