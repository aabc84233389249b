"""What a worker compares to decide that it sees the caller's files: run here, as a worker runs it."""

import os

import pytest

from quorlen.runs.sharing import Landmark, missed


@pytest.fixture
def seen(tmp_path):
    """A token and an input as the caller saw them, and the folder that holds them."""
    token = tmp_path / "token"
    token.write_bytes(b"abc123")
    clip = tmp_path / "clip.wav"
    clip.write_bytes(b"RIFF" + bytes(40))
    facts = clip.stat()
    return tmp_path, Landmark(str(token), contents=b"abc123"), Landmark(str(clip), inode=facts.st_ino, size=44)


def _replace_clip(folder):
    # Same path, same size, another file: what another machine's disk holds at that path.
    # Written before the old one goes, so that its inode number cannot be the old one's again.
    (folder / "new.wav").write_bytes(b"RIFF" + bytes(40))
    os.replace(folder / "new.wav", folder / "clip.wav")


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda folder: None, None),
        (lambda folder: (folder / "token").write_bytes(b"abc124"), "{folder}/token holds other contents there"),
        (lambda folder: (folder / "token").write_bytes(b"abc1234"), "{folder}/token holds other contents there"),
        (lambda folder: os.remove(folder / "token"), "no {folder}/token there"),
        (_replace_clip, "{folder}/clip.wav is another file there"),
        (lambda folder: (folder / "clip.wav").write_bytes(b"RIFF"), "{folder}/clip.wav has another size there"),
        (lambda folder: os.remove(folder / "clip.wav"), "no {folder}/clip.wav there"),
    ],
    ids=["same", "other contents", "longer contents", "no token", "other file", "other size", "no input"],
)
def test_the_first_landmark_a_worker_misses_is_named(seen, change, expected):
    folder, token, clip = seen
    change(folder)
    assert missed([token, clip]) == (None if expected is None else expected.format(folder=folder))


def test_a_folder_input_stays_the_same_while_files_come_and_go_in_it(tmp_path):
    from quorlen.runs.sharing import _input_landmark

    (tmp_path / "audio").mkdir()
    landmark = _input_landmark(str(tmp_path / "audio"))
    for i in range(200):  # enough names to grow the folder's own size on any file system
        (tmp_path / "audio" / f"clip{i:03d}-with-a-long-name.wav").write_bytes(b"")
    assert missed([landmark]) is None
