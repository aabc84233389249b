"""The length a container's header states, read from the header itself, to tell a file cut short.

libsndfile fits the length it reports to the bytes that are there: a WAV
copied half way opens as a shorter, whole-looking file. The containers
below state their data's size (and often their frame count) in the header,
so the header tells what a complete file would hold.

A size a streaming writer leaves when it never came back to fill it in (0,
all ones, or a data chunk larger than the file's own outer chunk says it
is) states nothing, and such a file is read as far as its data goes.
"""

from __future__ import annotations

import dataclasses
import os
import struct
from typing import IO, Callable, Optional, Union

__all__ = ["StatedLength", "stated_length"]

ReadAt = Callable[[int, int], bytes]

_UNSET_32 = (0, 0xFFFFFFFF)
_UNSET_64 = (0, 0xFFFFFFFFFFFFFFFF)
# Chunks walked before giving up on finding the data: a header is a few of them.
_MOST_CHUNKS = 256

# WAVE format tags of codecs whose every frame takes the same bytes (the
# block align): PCM, IEEE float, A-law, mu-law.
_FIXED_FRAME_TAGS = frozenset({0x0001, 0x0003, 0x0006, 0x0007})
_EXTENSIBLE = 0xFFFE
# ... and of the ADPCM codecs (MS, IMA), whose blocks of block-align bytes
# each hold the same number of frames.
_BLOCK_TAGS = frozenset({0x0002, 0x0011})
# AIFC compression types of uncompressed or per-sample codecs, whose
# COMM frame count is the frames held.
_AIFC_FIXED = frozenset({b"NONE", b"sowt", b"twos", b"raw ", b"fl32", b"FL32", b"fl64", b"FL64", b"in24", b"in32"})
_AIFC_FIXED |= {b"ulaw", b"ULAW", b"alaw", b"ALAW"}
# Sun/NeXT encodings: bytes per sample.
_AU_SAMPLE_BYTES = {1: 1, 2: 1, 3: 2, 4: 3, 5: 4, 6: 4, 7: 8, 27: 1}


@dataclasses.dataclass(frozen=True)
class StatedLength:
    """What the header says against what the file holds.

    `frames` is the header's frame count; `present` the frames of the whole
    frames (or ADPCM blocks, or CAF packets) that the bytes there hold, None
    for a codec whose packets vary in size.
    """

    frames: int
    present: Optional[int]


@dataclasses.dataclass(frozen=True)
class _Data:
    offset: int  # where the data begins in the file
    size: int  # the bytes the header says it holds


# Headers are read from one block of the file's start; a field beyond it
# (a data chunk after a long one) costs a read of its own.
_HEAD_BYTES = 1 << 16


def reader_of(source: Union[int, IO[bytes]]) -> tuple[ReadAt, int]:
    """A positioned reader of a descriptor or a seekable binary file, and the file's size."""
    if isinstance(source, int):
        fd = source

        def read_from(offset: int, size: int) -> bytes:
            return os.pread(fd, size, offset)

        size = os.fstat(fd).st_size
    else:
        file = source

        def read_from(offset: int, size: int) -> bytes:
            file.seek(offset)
            return file.read(size)

        size = file.seek(0, os.SEEK_END)
    head = read_from(0, _HEAD_BYTES)

    def read_at(offset: int, count: int) -> bytes:
        if offset + count <= len(head) or len(head) < _HEAD_BYTES:
            return head[offset : offset + count]
        return read_from(offset, count)

    return read_at, size


def _chunks(read_at: ReadAt, start: int, end: int, header: str, pad: int) -> list[tuple[bytes, int, int]]:
    """(id, body offset, body size) of each chunk from `start` to `end`, as far as the headers can be read.

    `header` is the struct layout of a chunk's id and size; `pad` the
    alignment of the next chunk.
    """
    found: list[tuple[bytes, int, int]] = []
    at = start
    head = struct.calcsize(header)
    while at + head <= end and len(found) < _MOST_CHUNKS:
        raw = read_at(at, head)
        if len(raw) < head:
            break
        ident, size = struct.unpack(header, raw)
        found.append((ident, at + head, size))
        at += head + size + (-size % pad)
    return found


def _frames_of(read_at: ReadAt, fmt: tuple[int, int], size: int, order: str) -> Optional[tuple[int, int, int]]:
    """The frames `size` bytes of data hold by a WAVE fmt chunk, and its unit: bytes, and the frames in them."""
    tag, _, _, _, align = struct.unpack(order + "HHIIH", read_at(fmt[0], 14))
    if tag == _EXTENSIBLE and fmt[1] >= 26:
        (tag,) = struct.unpack(order + "H", read_at(fmt[0] + 24, 2))
    if align == 0:
        return None
    if tag in _FIXED_FRAME_TAGS:
        return size // align, align, 1
    if tag in _BLOCK_TAGS and fmt[1] >= 20:
        # Blocks of `align` bytes, each of a fixed number of frames. (The
        # fact chunk's count is not used: libsndfile's own IMA files get it wrong.)
        (per_block,) = struct.unpack(order + "H", read_at(fmt[0] + 18, 2))
        return (size // align * per_block, align, per_block) if per_block else None
    return None


def _riff(read_at: ReadAt, file_size: int, magic: bytes) -> Optional[tuple[_Data, int, int, int]]:
    """WAV (RIFF, RIFX), RF64 and BW64: the data, the frames its size holds, the bytes per frame."""
    order = ">" if magic == b"RIFX" else "<"
    (outer,) = struct.unpack(order + "I", read_at(4, 4))
    chunks = _chunks(read_at, 12, file_size, order + "4sI", 2)
    ds64 = next(((at, size) for ident, at, size in chunks if ident == b"ds64"), None)
    data = next(((at, size) for ident, at, size in chunks if ident == b"data"), None)
    fmt = next(((at, size) for ident, at, size in chunks if ident == b"fmt "), None)
    if data is None or fmt is None or fmt[1] < 16:
        return None
    at, size = data
    if magic in (b"RF64", b"BW64"):
        if ds64 is None or ds64[1] < 16:
            return None
        outer, data_size = struct.unpack("<QQ", read_at(ds64[0], 16))
        if size == 0xFFFFFFFF:
            size = data_size
        if outer in _UNSET_64 or size in _UNSET_64:
            return None
    elif outer in _UNSET_32 or size in _UNSET_32:
        return None
    if at + size > 8 + outer:
        return None  # larger than the whole file says it is: never filled in
    frames = _frames_of(read_at, fmt, size, order)
    return None if frames is None else (_Data(at, size), *frames)


def _w64(read_at: ReadAt, file_size: int) -> Optional[tuple[_Data, int, int, int]]:
    # Sony Wave64: 16-byte ids (a WAVE id and a fixed tail), 64-bit sizes
    # that count the chunk's own 24-byte header, chunks aligned to 8 bytes.
    (outer,) = struct.unpack("<Q", read_at(16, 8))
    found: list[tuple[bytes, int, int]] = []
    at = 40
    while at + 24 <= file_size and len(found) < _MOST_CHUNKS:
        raw = read_at(at, 24)
        if len(raw) < 24:
            break
        size = struct.unpack("<Q", raw[16:])[0]
        found.append((raw[:4], at + 24, size - 24))
        if size < 24:
            break
        at += size + (-size % 8)
    data = next(((a, s) for ident, a, s in found if ident == b"data"), None)
    fmt = next(((a, s) for ident, a, s in found if ident == b"fmt "), None)
    if data is None or fmt is None or fmt[1] < 16 or outer in _UNSET_64 or data[1] < 0:
        return None
    if data[0] + data[1] > outer:
        return None
    frames = _frames_of(read_at, fmt, data[1], "<")
    return None if frames is None else (_Data(*data), *frames)


def _aiff(read_at: ReadAt, file_size: int) -> Optional[tuple[_Data, int, int, int]]:
    (outer,) = struct.unpack(">I", read_at(4, 4))
    kind = read_at(8, 4)
    chunks = _chunks(read_at, 12, file_size, ">4sI", 2)
    comm = next(((at, size) for ident, at, size in chunks if ident == b"COMM"), None)
    ssnd = next(((at, size) for ident, at, size in chunks if ident == b"SSND"), None)
    if comm is None or ssnd is None or comm[1] < 18 or outer in _UNSET_32 or ssnd[1] in _UNSET_32:
        return None
    if ssnd[0] + ssnd[1] > 8 + outer or ssnd[1] < 8:
        return None
    channels, frames, bits = struct.unpack(">HIH", read_at(comm[0], 8))
    if kind == b"AIFC":
        compression = read_at(comm[0] + 18, 4) if comm[1] >= 22 else b"NONE"
        if compression not in _AIFC_FIXED:
            return None
        if compression.lower() in (b"ulaw", b"alaw"):
            bits = 8
        elif compression.lower() in (b"fl64",):
            bits = 64
    (offset,) = struct.unpack(">I", read_at(ssnd[0], 4))
    align = channels * ((bits + 7) // 8)
    if frames == 0 or align == 0:
        return None
    return _Data(ssnd[0] + 8 + offset, ssnd[1] - 8 - offset), frames, align, 1


def _caf(read_at: ReadAt, file_size: int) -> Optional[tuple[_Data, int, int, int]]:
    chunks = _chunks(read_at, 8, file_size, ">4sq", 1)
    desc = next(((at, size) for ident, at, size in chunks if ident == b"desc"), None)
    data = next(((at, size) for ident, at, size in chunks if ident == b"data"), None)
    if desc is None or data is None or desc[1] < 32 or data[1] < 4:
        return None  # a data size of -1: up to the end of the file
    _, _, _, packet_bytes, packet_frames, _, _ = struct.unpack(">d4sIIIII", read_at(desc[0], 32))
    held = data[1] - 4  # after the edit count
    pakt = next(((at, size) for ident, at, size in chunks if ident == b"pakt"), None)
    if packet_bytes and packet_frames:
        return _Data(data[0] + 4, held), held // packet_bytes * packet_frames, packet_bytes, packet_frames
    if pakt is not None and pakt[1] >= 16:
        _, valid = struct.unpack(">qq", read_at(pakt[0], 16))
        return (_Data(data[0] + 4, held), valid, 0, 0) if valid > 0 else None
    return None


def _au(read_at: ReadAt, magic: bytes) -> Optional[tuple[_Data, int, int, int]]:
    order = ">" if magic == b".snd" else "<"
    offset, size, encoding, _, channels = struct.unpack(order + "IIIII", read_at(4, 20))
    sample = _AU_SAMPLE_BYTES.get(encoding)
    if size in _UNSET_32 or sample is None or channels == 0:
        return None
    return _Data(offset, size), size // (sample * channels), sample * channels, 1


def _nist(read_at: ReadAt) -> Optional[tuple[_Data, int, int, int]]:
    # NIST SPHERE: a text header of "key -type value" lines, padded to the
    # size its second line gives.
    lines = read_at(0, 1024).split(b"\0", 1)[0].decode("ascii", "replace").splitlines()
    if len(lines) < 2 or not lines[1].strip().isdigit():
        return None
    fields = {}
    for line in lines[2:]:
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("-i") and parts[2].strip().isdigit():
            fields[parts[0]] = int(parts[2])
    frames, channels, width = (fields.get(key, 0) for key in ("sample_count", "channel_count", "sample_n_bytes"))
    coding = next((line.split(None, 2)[2] for line in lines if line.startswith("sample_coding ")), "pcm")
    if not (frames and channels and width) or coding.strip() not in ("pcm", "ulaw", "mu-law", "alaw"):
        return None
    return _Data(int(lines[1]), frames * channels * width), frames, channels * width, 1


def stated_length(read_at: ReadAt, file_size: int) -> Optional[StatedLength]:
    """The frames the header of a WAV, RF64, W64, AIFF/AIFC, CAF, AU or NIST file states, when its data is cut short.

    None for a file whose data is all there, for any other container, and
    for a header that states no length (see the module's note).
    """
    magic = read_at(0, 4)
    try:
        if magic in (b"RIFF", b"RIFX", b"RF64", b"BW64") and read_at(8, 4) == b"WAVE":
            found = _riff(read_at, file_size, magic)
        elif magic == b"riff" and read_at(24, 4) == b"wave":
            found = _w64(read_at, file_size)
        elif magic == b"FORM" and read_at(8, 4) in (b"AIFF", b"AIFC"):
            found = _aiff(read_at, file_size)
        elif magic == b"caff":
            found = _caf(read_at, file_size)
        elif magic in (b".snd", b"dns."):
            found = _au(read_at, magic)
        elif magic == b"NIST" and read_at(4, 4) == b"_1A\n":
            found = _nist(read_at)
        else:
            return None
    except struct.error:  # a header cut inside a field: libsndfile has its own word for that
        return None
    if found is None:
        return None
    data, frames, unit_bytes, unit_frames = found
    if data.offset + data.size <= file_size:
        return None
    there = max(file_size - data.offset, 0)
    return StatedLength(frames, there // unit_bytes * unit_frames if unit_bytes else None)
