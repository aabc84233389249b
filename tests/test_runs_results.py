"""quorlen.read_manifest: a corpus's results as a table, the latest record per output."""

import json
import sys
import uuid
import warnings

import numpy as np
import pytest

import quorlen
from audio_corpus import Clip, write_clip
from quorlen.runs import manifest_parts

SMALL = quorlen.Config(4, 4, 1)


def last_lines(manifest):
    """The latest record per output, read the plain way, in the order of the outputs."""
    latest = {}
    for line in manifest.read_text().splitlines():
        record = json.loads(line)
        latest[record["output"]] = record
    return [latest[output] for output in sorted(latest)]


@pytest.fixture
def two_runs(tmp_path):
    """A folder fingerprinted twice, one file changed in between, one not audio: its output folder."""
    folder = tmp_path / "in"
    for i, name in enumerate(["b.wav", "a.wav", "sub/c.flac"]):
        write_clip(folder, Clip(name, 8000, 1 + i % 2, 0.1, "WAV" if name.endswith("wav") else "FLAC", "PCM_16"))
    (folder / "bad.wav").write_text("not a sound")
    out = tmp_path / "out"
    quorlen.run_corpus(folder, out, SMALL, jobs=1)
    write_clip(folder, Clip("a.wav", 8000, 2, 0.2, "WAV", "PCM_16"), seed=9)  # done again, at another length
    quorlen.run_corpus(folder, out, SMALL, jobs=1)
    return out


def test_the_latest_record_of_each_output_in_order(two_runs):
    rows = quorlen.read_manifest(two_runs, as_frame=False)
    assert rows == last_lines(two_runs / "manifest.jsonl")
    assert [row["output"] for row in rows] == ["a.wav.npy", "b.wav.npy", "bad.wav.npy", "sub/c.flac.npy"]
    assert rows[0]["frames"] == 1600  # the second run's, not the first's
    # The manifest named itself reads the same.
    assert quorlen.read_manifest(two_runs / "manifest.jsonl", as_frame=False) == rows


def test_a_table_to_filter_and_join(two_runs):
    pandas = pytest.importorskip("pandas")
    table = quorlen.read_manifest(two_runs)
    assert isinstance(table, pandas.DataFrame)
    assert list(table["output"]) == ["a.wav.npy", "b.wav.npy", "bad.wav.npy", "sub/c.flac.npy"]
    done = table[table["status"] == "ok"]
    assert list(done["frames"]) == [1600, 800, 800]
    assert set(done["config.J"]) == {4} and set(done["read.mono"]) == {False}  # nested keys flattened
    (failed,) = table.loc[table["status"] == "error", "error"]
    assert failed.startswith(str(two_runs.parent / "in" / "bad.wav")) and "not audio" in failed
    # Each row names the .npy it describes.
    shapes = [np.load(two_runs / output).shape for output in done["output"]]
    assert shapes == list(zip(done["channels"], done["frames"]))


def test_without_pandas_the_records_come_as_dicts(two_runs, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # what an import finds when pandas is not installed
    assert quorlen.read_manifest(two_runs) == quorlen.read_manifest(two_runs, as_frame=False)
    with pytest.raises(ImportError, match="a table of the manifest needs pandas: pip install pandas"):
        quorlen.read_manifest(two_runs, as_frame=True)


def test_the_parts_of_every_run_on_a_store_merge_as_a_run_reads_them():
    bucket = f"memory://results-{uuid.uuid4().hex}"
    prefix = f"{bucket}/prints"
    first = manifest_parts.ManifestPart(prefix, "20270101T000000000000Z-aaaaaa")
    for output, frames in [("a.wav.npy", 10), ("b.wav.npy", 20)]:
        first.append({"path": f"s3://b/{output[:-4]}", "output": output, "status": "ok", "frames": frames})
    first.close()
    later = manifest_parts.ManifestPart(prefix, "20270102T000000000000Z-bbbbbb")
    later.append({"path": "s3://b/a.wav", "output": "a.wav.npy", "status": "ok", "frames": 11})
    later.close()
    rows = quorlen.read_manifest(prefix, as_frame=False)
    assert [(row["output"], row["frames"]) for row in rows] == [("a.wav.npy", 11), ("b.wav.npy", 20)]
    assert quorlen.read_manifest(f"{bucket}/nothing-yet", as_frame=False) == []


@pytest.mark.parametrize(
    "make, says",
    [
        (lambda tmp: tmp / "nowhere", "no such folder"),
        (lambda tmp: tmp, "no manifest.jsonl: no run wrote here"),
    ],
    ids=["no-folder", "no-manifest"],
)
def test_a_local_folder_without_a_manifest_is_not_found(tmp_path, make, says):
    with pytest.raises(FileNotFoundError, match=says) as raised:
        quorlen.read_manifest(make(tmp_path))
    assert raised.value.filename == str(make(tmp_path) / "manifest.jsonl")


def test_an_empty_manifest_is_an_empty_table_with_the_usual_columns(tmp_path):
    pytest.importorskip("pandas")
    (tmp_path / "manifest.jsonl").write_text("")
    table = quorlen.read_manifest(tmp_path)
    assert len(table) == 0 and len(table[table["status"] == "ok"]) == 0


def test_lines_that_are_not_text_are_left_out_with_one_warning(two_runs):
    manifest = two_runs / "manifest.jsonl"
    rows = quorlen.read_manifest(two_runs, as_frame=False)
    manifest.write_bytes(manifest.read_bytes() + b'\xff\xfe not text\n{"torn": \n')
    with pytest.warns(RuntimeWarning, match=r"1 line is not UTF-8 text; skipped") as caught:
        assert quorlen.read_manifest(two_runs, as_frame=False) == rows
    assert len(caught) == 1 and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        manifest.write_bytes(manifest.read_bytes().replace(b"\xff\xfe not text\n", b""))
        assert quorlen.read_manifest(two_runs, as_frame=False) == rows


@pytest.mark.parametrize("as_frame", ["yes", 1])
def test_as_frame_is_true_false_or_none(two_runs, as_frame):
    with pytest.raises(TypeError, match="as_frame must be True, False or None"):
        quorlen.read_manifest(two_runs, as_frame=as_frame)
