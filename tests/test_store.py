"""quorlen's object-storage layer, over a real S3 server on 127.0.0.1 (moto's) and fsspec's memory store."""

import importlib.util
import io
import json
import uuid

import numpy as np
import pytest

from audio_corpus import Clip, write_clip
from http_server import http_server
from s3_server import ACCESS_KEY, BUCKET, SECRET_KEY, credentials_environment, free_port

s3fs = pytest.importorskip("s3fs")

import quorlen
from quorlen.errors import MissingDependency, UsageError
from quorlen.runs import manifest_parts, store_lock
from quorlen.store import access, objects, stamps, urls

READ_CLIPS = [
    Clip("a/tone.wav", 8000, 1, 1.0, "WAV", "PCM_16"),
    Clip("a/noise.wav", 22050, 2, 0.5, "WAV", "FLOAT"),
    Clip("b/chord.flac", 22050, 1, 1.5, "FLAC", "PCM_16"),
    Clip("b/c/sweep.ogg", 16000, 2, 1.0, "OGG", "VORBIS"),
]


@pytest.fixture
def s3(s3_server, monkeypatch):
    """(storage options, a fresh prefix of its own) on the server, with the made-up credentials set."""
    for name, value in credentials_environment().items():
        monkeypatch.setenv(name, value)
    return s3_server.options(), f"s3://{BUCKET}/{uuid.uuid4().hex}"


def upload(local_path, url, options):
    fs, path = access.filesystem(url, options)
    fs.put_file(str(local_path), path)


# --- telling URLs from paths, and the options --------------------------------------------------


@pytest.mark.parametrize(
    "given, url, local",
    [
        ("s3://bucket/a.wav", True, None),
        ("gs://bucket/deep/a.flac", True, None),
        ("memory://corpus/a.wav", True, None),
        ("https://example.invalid/a.ogg", True, None),
        ("file:///data/a.wav", True, "/data/a.wav"),
        ("/data/a.wav", False, "/data/a.wav"),
        ("relative/a.wav", False, "relative/a.wav"),
        ("C:\\data\\a.wav", False, "C:\\data\\a.wav"),  # a drive letter is no scheme
        ("C:/data/a.wav", False, "C:/data/a.wav"),
        ("odd:name.wav", False, "odd:name.wav"),
        ("./s3://bucket", False, "./s3://bucket"),  # a folder that happens to be called s3:
    ],
)
def test_urls_are_told_from_local_paths(given, url, local):
    assert urls.is_url(given) is url
    assert urls.local_path(given) == local


@pytest.mark.parametrize(
    "pairs, expected",
    [
        (["anon=true"], {"anon": True}),
        (["anon=FALSE"], {"anon": False}),
        (["max_concurrency=8"], {"max_concurrency": 8}),
        (["ratio=0.5"], {"ratio": 0.5}),
        (["region=us-east-1"], {"region": "us-east-1"}),
        (["endpoint_url=http://127.0.0.1:9000"], {"endpoint_url": "http://127.0.0.1:9000"}),
        (["token=null"], {"token": None}),
        (['account="007"'], {"account": "007"}),  # quoted: stays text, zeros kept
        (['client_kwargs={"region_name": "eu-west-1"}'], {"client_kwargs": {"region_name": "eu-west-1"}}),
        (
            ["client_kwargs.region_name=eu-west-1", "client_kwargs.verify=false"],
            {"client_kwargs": {"region_name": "eu-west-1", "verify": False}},
        ),
        (["secret=a=b=c"], {"secret": "a=b=c"}),  # only the first = splits
        (["key=-"], {"key": "-"}),  # not JSON after all: text
        (["anon=true", "anon=false"], {"anon": False}),  # the later one wins
        (["empty="], {"empty": ""}),
    ],
)
def test_storage_options_are_parsed(pairs, expected):
    assert access.parse_storage_options(pairs) == expected


@pytest.mark.parametrize(
    "pairs", [["wJalrXUtnFEMI"], ["=wJalrXUtnFEMI"], ["a..b=wJalrXUtnFEMI"], ["a=1", "a.b=wJalrXUtnFEMI"]]
)
def test_bad_storage_options_are_refused_without_repeating_the_value(pairs):
    with pytest.raises(UsageError) as caught:
        access.parse_storage_options(pairs)
    assert "wJalrXUtnFEMI" not in str(caught.value)
    assert "\n" not in str(caught.value)


# --- redaction ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, options, hidden",
    [
        ("s3://AKIAX:wJalrSECRET@bucket/a.wav: unreadable", None, ["wJalrSECRET", "AKIAX"]),
        ("https://user:hunter22@host/a.ogg", None, ["hunter22"]),
        ("https://host/a.wav?X-Amz-Credential=AKIAX&X-Amz-Signature=beef42", None, ["AKIAX", "beef42"]),
        ("https://acct.blob.core.windows.net/c/a.wav?sv=1&sig=c2lnbmF0dXJl", None, ["c2lnbmF0dXJl"]),
        (
            "denied for key AKIAQ7 with secret sEcReT/77",
            {"key": "AKIAQ7", "secret": "sEcReT/77"},
            ["AKIAQ7", "sEcReT/77"],
        ),
        ("token tok-123 in a nested option", {"client_kwargs": {"aws_session_token": "tok-123"}}, ["tok-123"]),
    ],
)
def test_redaction_hides_credentials(text, options, hidden):
    cleaned = urls.redact(text, options)
    for secret in hidden:
        assert secret not in cleaned
    assert "***" in cleaned


def test_redaction_keeps_what_is_not_secret():
    text = "s3://bucket/a.wav via http://127.0.0.1:9000 in us-east-1"
    assert urls.redact(text, {"endpoint_url": "http://127.0.0.1:9000", "region": "us-east-1"}) == text


def test_redaction_hides_secrets_of_the_environment(monkeypatch):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret-31337")
    assert "env-secret-31337" not in urls.redact("botocore said env-secret-31337")


def test_an_audio_error_on_a_url_hides_its_credentials():
    error = quorlen.AudioFileError("https://someone:hunter22@host/a.wav", "unreadable (no such file)")
    assert "hunter22" not in str(error)


# --- reading ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("clip", READ_CLIPS, ids=lambda clip: clip.format + "-" + clip.subtype)
def test_an_object_reads_and_fingerprints_as_the_local_file(tmp_path, s3, clip, monkeypatch):
    options, prefix = s3
    path, _ = write_clip(tmp_path, clip)
    url = urls.join(prefix, clip.relative)
    upload(path, url, options)
    config = quorlen.Config()
    local = quorlen.fingerprint_file(path, config)

    # Read in blocks from the store: a temporary copy of the whole file is not needed.
    def no_copy(*args, **kwargs):
        raise AssertionError("a seekable store's object was copied to a temporary file")

    monkeypatch.setattr(objects.tempfile, "TemporaryFile", no_copy)
    remote = quorlen.fingerprint_file(url, config, storage_options=options)

    assert remote.facts == local.facts
    assert remote.fingerprint.tobytes() == local.fingerprint.tobytes()
    samples, _ = quorlen.read_audio(url, storage_options=options)
    assert samples.tobytes() == quorlen.read_audio(path)[0].tobytes()


def test_a_memory_url_reads_as_the_local_file(tmp_path):
    path, _ = write_clip(tmp_path, READ_CLIPS[2])
    url = f"memory://quorlen-{uuid.uuid4().hex}/chord.flac"
    objects.write_once(url, path.read_bytes())
    assert quorlen.read_audio(url)[0].tobytes() == quorlen.read_audio(path)[0].tobytes()


def test_a_store_that_cannot_seek_is_read_from_a_temporary_copy(tmp_path, monkeypatch):
    path, _ = write_clip(tmp_path, READ_CLIPS[3])
    url = f"memory://quorlen-{uuid.uuid4().hex}/sweep.ogg"
    objects.write_once(url, path.read_bytes())
    fsspec_memory = pytest.importorskip("fsspec.implementations.memory")
    monkeypatch.setattr(fsspec_memory.MemoryFile, "seekable", lambda self: False, raising=False)
    assert quorlen.read_audio(url)[0].tobytes() == quorlen.read_audio(path)[0].tobytes()


@pytest.mark.parametrize("ranges", [True, False], ids=["ranges", "no-ranges"])
@pytest.mark.parametrize("clip", [READ_CLIPS[1], READ_CLIPS[3]], ids=["WAV", "OGG"])
def test_an_http_file_reads_as_the_local_file(tmp_path, monkeypatch, clip, ranges):
    pytest.importorskip("aiohttp", reason="fsspec reads http:// through aiohttp")
    path, _ = write_clip(tmp_path, clip)
    # Blocks smaller than the file, so that reading it takes ranges past the first.
    monkeypatch.setattr(objects, "READ_BLOCK_BYTES", 4096)
    copies = []
    real_temporary_file = objects.tempfile.TemporaryFile
    monkeypatch.setattr(
        objects.tempfile, "TemporaryFile", lambda **kwargs: copies.append(kwargs) or real_temporary_file(**kwargs)
    )
    with http_server(tmp_path, ranges) as address:
        samples, _ = quorlen.read_audio(f"{address}/{clip.relative}")
    assert samples.tobytes() == quorlen.read_audio(path)[0].tobytes()
    assert len(copies) == (0 if ranges else 1)


@pytest.mark.parametrize(
    "content, cause",
    [
        (b"this is not audio at all" * 10, "not audio"),
        (None, "unreadable (no such file)"),
    ],
)
def test_bad_objects_are_audio_errors(s3, content, cause):
    options, prefix = s3
    url = urls.join(prefix, "bad.wav")
    if content is not None:
        objects.write_once(url, content, options)
    with pytest.raises(quorlen.AudioFileError) as caught:
        quorlen.read_audio(url, storage_options=options)
    assert str(caught.value).startswith(f"{url}: {cause}")


def test_a_read_failing_in_the_middle_is_not_taken_for_a_corrupt_file(tmp_path, s3, monkeypatch, capfd):
    options, prefix = s3
    path, _ = write_clip(tmp_path, READ_CLIPS[2])
    url = urls.join(prefix, "chord.flac")
    upload(path, url, options)

    def dropped(self, start, end):
        raise ConnectionResetError(104, "connection reset by peer")

    monkeypatch.setattr(s3fs.core.S3File, "_fetch_range", dropped)
    with pytest.raises(quorlen.AudioFileError) as caught:
        quorlen.read_audio(url, storage_options=options)
    message = str(caught.value)
    assert "unreadable" in message and "connection reset" in message, message
    assert "corrupt" not in message and "not audio" not in message
    assert "cffi callback" not in capfd.readouterr().err


def test_an_interrupt_landing_in_a_read_goes_on_as_itself(tmp_path, s3, monkeypatch, capfd):
    # Lost inside libsndfile's callback, a Ctrl-C (or a run's stopping
    # signal) would let the run go on and call the file not audio.
    options, prefix = s3
    path, _ = write_clip(tmp_path, READ_CLIPS[2])
    url = urls.join(prefix, "chord.flac")
    upload(path, url, options)

    def interrupted(self, start, end):
        raise KeyboardInterrupt

    monkeypatch.setattr(s3fs.core.S3File, "_fetch_range", interrupted)
    with pytest.raises(KeyboardInterrupt):
        quorlen.read_audio(url, storage_options=options)
    assert "cffi callback" not in capfd.readouterr().err


def test_an_interrupt_raised_in_soundfile_s_own_callback_frame_goes_on_as_itself(tmp_path, s3, monkeypatch, capfd):
    # A signal's handler may run in soundfile's part of a callback, before or
    # after the reader's own method, where no guard of the reader can catch it.
    options, prefix = s3
    path, _ = write_clip(tmp_path, READ_CLIPS[2])
    url = urls.join(prefix, "chord.flac")
    upload(path, url, options)
    calls = []

    def tell_attribute(self):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt  # raised while soundfile looks the method up
        return lambda: self._guard(self._file.tell, -1)

    monkeypatch.setattr(objects._GuardedReader, "tell", property(tell_attribute))
    with pytest.raises(KeyboardInterrupt):
        quorlen.read_audio(url, storage_options=options)
    assert len(calls) >= 3
    assert "cffi callback" not in capfd.readouterr().err


# --- stamps and listings --------------------------------------------------------------------------


def test_stamps_are_the_store_s_own_and_change_with_the_content(s3):
    options, prefix = s3
    url = urls.join(prefix, "a.wav")
    objects.write_once(url, b"first", options)
    first = stamps.store_stamp(url, options)
    assert first["source_size"] == 5 and first["source_etag"]
    objects.write_once(url, b"again", options)  # same size, other bytes
    second = stamps.store_stamp(url, options)
    assert second["source_size"] == 5 and second["source_etag"] != first["source_etag"]
    # A listing carries the same stamp, so that a scan needs no request per object.
    assert [entry.stamp for entry in stamps.list_prefix(prefix, options)] == [second]


@pytest.mark.parametrize("version_aware", [True, False])
def test_a_versioned_bucket_stamps_the_version_where_the_filesystem_is_version_aware(s3_server, s3, version_aware):
    options, _ = s3
    options = {**options, "version_aware": version_aware}
    bucket = f"quorlen-versioned-{uuid.uuid4().hex[:8]}"
    fs, _ = access.filesystem(f"s3://{bucket}", options)
    fs.mkdir(bucket)
    fs.make_bucket_versioned(bucket)
    url = f"s3://{bucket}/a.wav"
    objects.write_once(url, b"first", options)
    first = stamps.store_stamp(url, options)
    objects.write_once(url, b"first", options)  # the same bytes again: a new version, the same ETag
    second = stamps.store_stamp(url, options)
    if version_aware:
        assert first["source_version"] and second["source_version"] != first["source_version"]
    else:
        # A listing without versions could not match a stamp with one.
        assert "source_version" not in first and "source_version" not in second
    assert second["source_etag"] == first["source_etag"]
    fs.invalidate_cache()
    assert [entry.stamp for entry in stamps.list_prefix(f"s3://{bucket}/", options)] == [second]


def test_a_listing_is_recursive_sorted_and_relative(s3):
    options, prefix = s3
    for key in ["z.wav", "a/b/c.flac", "a/a.ogg", "m/n.txt"]:
        objects.write_once(urls.join(prefix, key), b"x", options)
    entries = stamps.list_prefix(prefix + "/", options)
    assert [e.relative for e in entries] == ["a/a.ogg", "a/b/c.flac", "m/n.txt", "z.wav"]
    assert [e.url for e in entries] == [urls.join(prefix, e.relative) for e in entries]


# --- writing: complete or absent ------------------------------------------------------------------

FIVE_MIB = 5 * 2**20


@pytest.mark.parametrize(
    "frames, failing",
    [
        (1000, "put_object"),  # one PUT
        (3 * FIVE_MIB // 4 + 1000, "upload_part"),  # three parts, the second one fails
        (3 * FIVE_MIB // 4 + 1000, "complete_multipart_upload"),
    ],
)
@pytest.mark.parametrize("before", [None, "old"])
def test_an_output_is_complete_or_absent(s3, monkeypatch, frames, failing, before):
    options, prefix = s3
    url = urls.join(prefix, "out/a.wav.npy")
    array = np.arange(frames, dtype=np.float32).reshape(1, -1)
    objects.write_npy(array, url, options, part_bytes=FIVE_MIB)
    assert np.load(io.BytesIO(access.filesystem(url, options)[0].cat_file(url))).tobytes() == array.tobytes()
    if before is None:
        access.filesystem(url, options)[0].rm_file(url)
    else:
        objects.write_once(url, b"old", options)

    original = s3fs.S3FileSystem._call_s3

    async def failing_call(self, method, *args, **kwargs):
        if method == failing and kwargs.get("PartNumber", 2) == 2:
            raise ConnectionResetError(104, "connection reset by peer")
        return await original(self, method, *args, **kwargs)

    monkeypatch.setattr(s3fs.S3FileSystem, "_call_s3", failing_call)
    with pytest.raises(OSError):
        objects.write_npy(array * 2, url, options, part_bytes=FIVE_MIB)
    monkeypatch.undo()
    for name, value in credentials_environment().items():
        monkeypatch.setenv(name, value)

    fs, path = access.filesystem(url, options)
    fs.invalidate_cache()
    if before is None:
        assert not fs.exists(path)
    else:
        assert fs.cat_file(path) == b"old"
    # An upload given up is aborted, not left behind to be paid for.
    bucket, key, _ = fs.split_path(path)
    uploads = fs.call_s3("list_multipart_uploads", Bucket=bucket, Prefix=key)
    assert not uploads.get("Uploads")


@pytest.mark.parametrize(
    "array",
    [
        np.zeros((0, 0), dtype=np.float32),
        np.arange(6, dtype=np.float32).reshape(2, 3),
        np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4)),  # laid out by columns
        np.arange(20, dtype=np.float32).reshape(2, 10)[:, ::3],  # not contiguous at all
    ],
)
def test_an_npy_written_to_a_store_loads_as_np_save_wrote_it(array):
    url = f"memory://quorlen-{uuid.uuid4().hex}/a.npy"
    objects.write_npy(array, url)
    loaded = np.load(io.BytesIO(access.filesystem(url)[0].cat_file(url)))
    assert loaded.dtype == np.float32 and loaded.shape == array.shape
    assert np.array_equal(loaded, array)


def test_a_local_write_is_renamed_into_place_complete(tmp_path, monkeypatch):
    target = tmp_path / "deep" / "a.npy"
    objects.write_once(target.as_uri(), b"old")

    def interrupted(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(objects.os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):
        objects.write_once(target.as_uri(), b"new and longer")
    monkeypatch.undo()
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in target.parent.iterdir()) == ["a.npy"]  # no temporary left


def test_an_exclusive_local_write_refuses_an_existing_file(tmp_path):
    target = tmp_path / "lock"
    objects.write_once(str(target), b"first", exclusive=True)
    with pytest.raises(FileExistsError):
        objects.write_once(str(target), b"second", exclusive=True)
    assert target.read_bytes() == b"first"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lock"]


# --- the manifest as parts ------------------------------------------------------------------------


def record(output, status="ok", **more):
    return {"path": f"s3://{BUCKET}/in/{output[:-4]}", "output": output, "status": status, **more}


def read_lines(url, options):
    fs, path = access.filesystem(url, options)
    return [json.loads(line) for line in fs.cat_file(path).decode().splitlines()]


def test_a_run_s_part_is_written_in_batches_and_on_close(s3):
    options, prefix = s3
    part = manifest_parts.ManifestPart(prefix, "20261219T000000000000Z-aaaaaa", options, batch=2, seconds=3600)
    assert part.url == f"{prefix}/manifest/20261219T000000000000Z-aaaaaa.jsonl"
    fs, _ = access.filesystem(prefix, options)
    with part:
        part.append(record("a.wav.npy"))
        assert not fs.exists(part.url)
        part.append(record("b.wav.npy"))
        assert [r["output"] for r in read_lines(part.url, options)] == ["a.wav.npy", "b.wav.npy"]
        part.append(record("c.wav.npy"))
    assert [r["output"] for r in read_lines(part.url, options)] == ["a.wav.npy", "b.wav.npy", "c.wav.npy"]


def test_a_part_is_written_on_ctrl_c(s3):
    options, prefix = s3
    with pytest.raises(KeyboardInterrupt):  # noqa: PT012, SIM117 (the part is closed by the interrupt)
        with manifest_parts.ManifestPart(prefix, "20261219T000000000000Z-bbbbbb", options, batch=100) as part:
            part.append(record("a.wav.npy"))
            raise KeyboardInterrupt
    assert read_lines(part.url, options) == [record("a.wav.npy")]


def test_a_part_keeps_no_secret(s3):
    options, prefix = s3
    secret_options = {**options, "key": ACCESS_KEY, "secret": SECRET_KEY}
    with manifest_parts.ManifestPart(prefix, "20261219T000000000000Z-eeeeee", secret_options) as part:
        part.append(
            {
                "path": "https://someone:hunter22@host/a.wav",
                "output": "a.wav.npy",
                "status": "error",
                "error": f"refused with {SECRET_KEY}",
            }
        )
    text = access.filesystem(part.url, options)[0].cat_file(part.url).decode()
    assert "hunter22" not in text and SECRET_KEY not in text
    assert json.loads(text)["output"] == "a.wav.npy"


def test_parts_are_merged_the_latest_line_counting(s3):
    options, prefix = s3
    early, late = "20261218T230000000000Z-cccccc", "20261219T010000000000Z-dddddd"
    with manifest_parts.ManifestPart(prefix, late, options, lines_per_part=2) as part:
        part.append(record("a.wav.npy", "error", error="a: corrupt"))
        part.append(record("b.wav.npy", sha256="b2"))
        part.append(record("a.wav.npy", sha256="a2"))  # goes on in the next roll
    assert part.url.endswith(f"/manifest/{late}.1.jsonl")
    with manifest_parts.ManifestPart(prefix, early, options) as part:
        part.append(record("a.wav.npy", sha256="a1"))
        part.append(record("c.wav.npy", sha256="c1"))
    # Nothing that is not a part counts, nor a line that is not a record.
    objects.write_once(f"{prefix}/manifest/notes.txt", b'{"output": "a.wav.npy"}\n', options)
    objects.write_once(f"{prefix}/manifest/{late}.2.jsonl", b"not json\n[1]\n", options)

    merged = manifest_parts.read_manifest_parts(prefix, options)
    assert {output: r.get("sha256") for output, r in merged.items()} == {
        "a.wav.npy": "a2",
        "b.wav.npy": "b2",
        "c.wav.npy": "c1",
    }


def test_no_parts_yet_is_an_empty_manifest(s3):
    options, prefix = s3
    assert manifest_parts.read_manifest_parts(prefix, options) == {}


def test_run_ids_sort_in_order_of_start():
    ids = [manifest_parts.new_run_id() for _ in range(50)]
    assert sorted(ids, key=lambda i: i.split("-")[0]) == ids
    assert len(set(ids)) == len(ids)


# --- one run per prefix ------------------------------------------------------------------------------


def test_the_lock_keeps_a_second_run_off_the_prefix(s3):
    options, prefix = s3
    with store_lock.acquire_lock(prefix, "run-one", options) as lock:
        assert lock.held
        with pytest.raises(urls.StorageError) as caught:
            store_lock.acquire_lock(prefix, "run-two", options)
        message = str(caught.value)
        assert "run-one" in message and store_lock.STORE_LOCK_NAME in message and "\n" not in message
    assert not lock.held
    with store_lock.acquire_lock(prefix, "run-three", options) as lock:
        assert lock.held


def test_a_local_prefix_is_locked_too(tmp_path):
    with store_lock.acquire_lock(tmp_path.as_uri(), "run-one") as lock:
        assert lock.held
        with pytest.raises(urls.StorageError, match="run-one"):
            store_lock.acquire_lock(tmp_path.as_uri(), "run-two")
    assert not (tmp_path / store_lock.STORE_LOCK_NAME).exists()


def test_a_store_without_conditional_creation_warns_and_takes_no_lock():
    with pytest.warns(UserWarning, match="cannot create an object only if it is absent"):
        lock = store_lock.acquire_lock(f"memory://quorlen-{uuid.uuid4().hex}/out", "run-one")
    assert not lock.held


# --- failing fast, with one line and no secret ----------------------------------------------------


def test_a_wrong_endpoint_fails_fast_with_one_line(s3):
    _, prefix = s3
    wrong = {
        "endpoint_url": f"http://127.0.0.1:{free_port()}",
        "secret": "opt-secret-4242",
        "skip_instance_cache": True,
    }
    with pytest.raises(urls.StorageError) as caught:
        access.check_reachable(prefix, wrong)
    message = str(caught.value)
    assert message.startswith(f"{prefix}: cannot reach the store") and "\n" not in message
    assert "opt-secret-4242" not in message and SECRET_KEY not in message


def test_missing_credentials_fail_fast_with_one_line(s3, monkeypatch):
    options, prefix = s3
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(name)
    with pytest.raises(urls.StorageError) as caught:
        access.check_reachable(prefix, {**options, "skip_instance_cache": True})
    message = str(caught.value)
    assert "credentials" in message.lower() and "\n" not in message


def test_outputs_are_refused_on_a_read_only_scheme():
    with pytest.raises(urls.StorageError, match="read-only"):
        access.check_reachable("https://user:hunter22@host/out/", writable=True)


@pytest.mark.skipif(importlib.util.find_spec("gcsfs") is not None, reason="gcsfs is installed here")
def test_a_missing_filesystem_names_its_extra():
    with pytest.raises(MissingDependency, match=r"quorlen-core\[gcs\]"):
        access.filesystem("gs://bucket/a.wav")


def test_an_unknown_scheme_is_a_usage_error():
    with pytest.raises(urls.StorageError, match="unknown storage scheme"):
        access.filesystem("nosuchscheme://bucket/a.wav")


@pytest.mark.parametrize("writer", ["ManifestPart", "StoreManifestWriter"])
def test_a_part_goes_on_in_the_next_after_as_many_lines_whichever_writer_makes_it(s3, writer):
    # A run writes through StoreManifestWriter; the page names one cadence, so both must keep it.
    from quorlen.runs.manifest import StoreManifestWriter

    options, prefix = s3
    make = manifest_parts.ManifestPart if writer == "ManifestPart" else StoreManifestWriter
    run_id = "20261219T000000000000Z-ffffff"
    with make(prefix, run_id, options) as part:
        for number in range(2001):
            part.append(record(f"f{number:05d}.wav.npy"))
    fs, path = access.filesystem(f"{prefix}/manifest", options)
    fs.invalidate_cache()
    parts = sorted(name.rsplit("/", 1)[-1] for name in fs.ls(path, detail=False))
    assert parts == [f"{run_id}.1.jsonl", f"{run_id}.jsonl"]
    assert len(read_lines(f"{prefix}/manifest/{run_id}.jsonl", options)) == 2000
    assert len(manifest_parts.read_manifest_parts(prefix, options)) == 2001
