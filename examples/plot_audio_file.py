"""
An audio file, read and plotted
===============================

A stereo FLAC made on the spot (a whistle over a hum on the left channel,
drum hits in noise on the right, by ``examples/make_example_audio.py``), read
with :func:`quorlen.fingerprint_file`, once as stored and once as one mixed
second from half a second in, with librosa's keywords; then drawn by
``quorlen.plot.plot_file``, the function behind ``quorlen plot``.

What the picture shows, panel by panel: :doc:`/plot`.
"""

import pathlib
import shutil
import tempfile

import soundfile

import quorlen
from make_example_audio import RATE, make_example
from quorlen.plot import plot_file

folder = pathlib.Path(tempfile.mkdtemp())
path = folder / "example.flac"
soundfile.write(path, make_example(), RATE, subtype="PCM_16")

config = quorlen.Config(J=8, Q=12, depth=2)
result = quorlen.fingerprint_file(path, config)
print(result.facts)
print(result.fingerprint.shape, result.fingerprint.dtype)  # one row per channel

clip = quorlen.fingerprint_file(path, config, mono=True, offset=0.5, duration=1.0)
print(clip.facts)

# %%
# The picture: each channel's spectrogram above its fingerprint, both on the
# file's own time axis.

span = plot_file(path, "example_plot.png", config)
print(span)
shutil.rmtree(folder)  # the FLAC was only for this example
