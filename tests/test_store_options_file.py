"""`--storage-options FILE`: keys kept off the command line, in a file its owner alone may read."""

import os

import pytest

from quorlen.errors import UsageError
from quorlen.store.options_file import merge_storage_options, read_storage_options_file

SECRET = "wJalrXUtnFEMI-K7MDENG-secret"

JSON_TEXT = '{"key": "AKIAFILE", "secret": "SECRET", "config_kwargs": {"read_timeout": 5}}'.replace("SECRET", SECRET)
TOML_TEXT = f'key = "AKIAFILE"\nsecret = "{SECRET}"\n[config_kwargs]\nread_timeout = 5\n'
PARSED = {"key": "AKIAFILE", "secret": SECRET, "config_kwargs": {"read_timeout": 5}}

# name, mode, contents, the options read or a piece of the one-line refusal
CASES = [
    ("options.json", 0o600, JSON_TEXT, PARSED),
    ("options.toml", 0o600, TOML_TEXT, PARSED),
    ("options.json", 0o400, JSON_TEXT, PARSED),
    # No telling suffix (a pipe from <(...), a dotfile): the first character decides.
    ("s3-options", 0o600, "\n  " + JSON_TEXT, PARSED),
    ("s3-options", 0o600, TOML_TEXT, PARSED),
    ("options.json", 0o600, "\ufeff" + JSON_TEXT, PARSED),
    ("options.toml", 0o600, "", {}),
    ("options.json", 0o644, JSON_TEXT, "permissions 0644 are too open"),
    ("options.json", 0o640, JSON_TEXT, "permissions 0640 are too open"),
    ("options.toml", 0o604, TOML_TEXT, "permissions 0604 are too open"),
    ("options.toml", 0o620, TOML_TEXT, "permissions 0620 are too open"),
    ("options.json", 0o602, JSON_TEXT, "permissions 0602 are too open"),
    ("options.json", 0o600, f'{{"secret": "{SECRET}",}}', "not valid JSON"),
    ("options.toml", 0o600, f'secret = "{SECRET}\n', "not valid TOML"),
    ("options.json", 0o600, f'["{SECRET}"]', "not a list"),
    ("options.toml", 0o600, JSON_TEXT, "not valid TOML"),
    ("options.json", 0o600, b"\xff\xfe" + SECRET.encode("utf-16-le"), "is not UTF-8 text"),
]


@pytest.mark.parametrize("name, mode, contents, expected", CASES)
def test_a_storage_options_file_is_read_only_when_its_owner_alone_can_read_it(tmp_path, name, mode, contents, expected):
    path = tmp_path / name
    path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
    path.chmod(mode)
    if isinstance(expected, dict):
        assert read_storage_options_file(str(path)) == expected
        return
    with pytest.raises(UsageError) as refused:
        read_storage_options_file(str(path))
    message = str(refused.value)
    assert message.startswith(f"--storage-options {path}: ") and expected in message, message
    assert "\n" not in message and SECRET not in message and "AKIAFILE" not in message


@pytest.mark.parametrize("what", ["missing", "folder"])
def test_a_storage_options_path_that_is_no_file_is_refused_in_one_line(tmp_path, what):
    path = tmp_path / "options.json"
    if what == "folder":
        path.mkdir(mode=0o700)
    with pytest.raises(UsageError, match="no such file" if what == "missing" else "is a folder"):
        read_storage_options_file(str(path))


def test_a_pipe_of_the_users_own_is_read(tmp_path):
    # What bash's <(...) gives: a pipe that only its owner can open.
    read_end, write_end = os.pipe()
    os.write(write_end, TOML_TEXT.encode())
    os.close(write_end)
    try:
        assert read_storage_options_file(f"/dev/fd/{read_end}") == PARSED
    finally:
        os.close(read_end)


def test_options_given_one_by_one_go_on_top_of_the_files_group_by_group():
    merged = merge_storage_options(PARSED, {"config_kwargs": {"connect_timeout": 2}, "secret": "other"})
    assert merged == {"key": "AKIAFILE", "secret": "other", "config_kwargs": {"read_timeout": 5, "connect_timeout": 2}}
    assert PARSED["config_kwargs"] == {"read_timeout": 5}
