"""Write a short stereo FLAC to try the quorlen command on (no recording needed).

    python examples/make_example_audio.py [--out music/example.flac]

Three seconds at 22.05 kHz: on the left a whistle gliding up and down over a
low hum, on the right four drum hits in noise. Needs soundfile
(pip install '.[audio]'). The folder of the file is made if need be.
"""

import argparse
import pathlib

import numpy as np
import soundfile

RATE = 22050
SECONDS = 3.0


def make_example():
    t = np.arange(int(RATE * SECONDS)) / RATE
    glide = 1200 + 600 * np.sin(2 * np.pi * 0.5 * t)
    whistle = 0.5 * np.sin(2 * np.pi * np.cumsum(glide) / RATE) + 0.2 * np.sin(2 * np.pi * 110 * t)
    drums = 0.02 * np.random.default_rng(7).standard_normal(t.size)
    for start in (0.25, 1.0, 1.75, 2.5):
        since = t - start
        hit = since >= 0
        drums[hit] += 0.8 * np.exp(-since[hit] * 18) * np.sin(2 * np.pi * 70 * since[hit])
    return np.stack([whistle, drums], axis=1).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="music/example.flac")
    args = parser.parse_args()
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    soundfile.write(args.out, make_example(), RATE, subtype="PCM_16")
    print(f"wrote {args.out}: {SECONDS:g} s, 2 channels, {RATE} Hz")


if __name__ == "__main__":
    main()
