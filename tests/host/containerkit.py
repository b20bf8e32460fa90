"""A small v3 container builder for tests, written from the format's layout.

Independent of the reader on purpose: tests build containers byte by byte
here and check that the reader (and later the native writer) agree with it.
"""

from __future__ import annotations

import struct
import zlib
from typing import Dict, List, Optional, Sequence, Tuple

import msgpack


def leb128(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def record_header(kind: int, thread: int, sequence: int, count: int, payload: bytes, crc: Optional[int]) -> bytes:
    if crc is None:
        crc = 0 if kind == 1 else zlib.crc32(payload)
    head = b"QR3\x00" + bytes([kind, 0, 0, 0]) + struct.pack("<IQIIII", thread, sequence, count, len(payload), len(payload), crc)
    return head + struct.pack("<I", zlib.crc32(head))


def trace_metadata(trace_id: str, **overrides) -> dict:
    meta = {
        "trace_id": trace_id,
        "trace_name": None,
        "current_thread_id": "MainThread-1",
        "timestamp": 1700000000.25,
        "current_commit_sha": None,
        "root_trace_id": trace_id,
        "meta": {"version": "0.1", "source": "tests", "environment": {}, "config": {"use_native": True}},
        "command_line_args": ["prog.py"],
        "frames_of_interest": [],
        "frames": {},
    }
    meta.update(overrides)
    return meta


class Builder:
    def __init__(self, trace_id: str = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ", timestamp: float = 1700000000.25):
        self.trace_id = trace_id
        self.timestamp = timestamp
        header = msgpack.packb({"trace_id": trace_id, "timestamp": float(timestamp)})
        self.out = bytearray(b"QUIBTRC3" + struct.pack("<HBBIII", 3, 2, 0, 0, len(header), zlib.crc32(header)) + header)
        self.entries: List[List[int]] = []
        self.chunks: Dict[int, List[Tuple[int, int]]] = {}

    def record(self, kind: int, thread: int, sequence: int, count: int, payload: bytes, crc: Optional[int] = None) -> int:
        offset = len(self.out)
        self.out += record_header(kind, thread, sequence, count, payload, crc) + payload
        if kind != 4:
            self.entries.append([kind, offset, len(payload), thread, sequence, count])
        return offset

    def value(self, ident: int, encoded: bytes) -> int:
        return self.record(5, 0, ident, 1, encoded)

    def chunk(self, token: int, sequence: int, frames: Sequence[bytes]) -> int:
        payload = b"".join(leb128(len(f)) for f in frames) + b"".join(frames)
        self.chunks.setdefault(token, []).append((sequence, len(frames)))
        return self.record(1, token, sequence, len(frames), payload)

    def thread_meta(self, token: int, position: int, meta) -> int:
        payload = meta if isinstance(meta, bytes) else msgpack.packb(meta)
        return self.record(2, token, position, 1, payload)

    def trace_meta(self, meta=None) -> int:
        meta = trace_metadata(self.trace_id) if meta is None else meta
        payload = meta if isinstance(meta, bytes) else msgpack.packb(meta)
        return self.record(3, 0, 0, 1, payload)

    def build(self, layouts: Optional[Dict[int, List[Tuple[int, int, int]]]] = None, *, footer: bool = True) -> bytes:
        if layouts is None:
            layouts = {t: [(s, 0, n) for s, n in sorted(c)] for t, c in self.chunks.items()}
        index = msgpack.packb(
            {"records": self.entries, "threads": {t: [list(s) for s in spans] for t, spans in layouts.items()}}
        )
        index_offset = self.record(4, 0, 0, len(self.entries), index)
        if footer:
            total = len(self.out) + 32
            body = b"QUIBEND3" + struct.pack("<QQ", index_offset, total)
            self.out += body + struct.pack("<II", zlib.crc32(body), 0)
        return bytes(self.out)


# --- records, byte for byte as the engine writes them ------------------------------------------


def _pair(key: str, value=None, raw: Optional[bytes] = None) -> bytes:
    return msgpack.packb(key) + (raw if raw is not None else msgpack.packb(value))


def frame_record(
    event: str,
    qualname: str,
    frame_id: str,
    *,
    path: str = "app.py:1",
    value=None,
    raw_value: Optional[bytes] = None,
    exception: bool = False,
    local_values: Optional[dict] = None,
    timestamp: float = 1700000000.0,
    call_site: Optional[Tuple[str, Optional[int]]] = None,
    values_omitted: bool = False,
) -> bytes:
    """A frame record with values: ten entries in the engine's order. `raw_value` is the value
    slot's bytes as the encoder wrote them (for values that need extension types); so are
    `local_values` when given as bytes."""
    module, _, name = qualname.rpartition(".")
    site = None if call_site is None else {"call_frame_id": call_site[0], "line_number": call_site[1]}
    if values_omitted:  # the record written near the end of the native stack: eleven entries
        value, raw_value, local_values = None, None, {}
    omitted = [_pair("values_omitted", "stack_limit")] if values_omitted else []
    return (b"\x8b" if values_omitted else b"\x8a") + b"".join(
        [
            _pair("path", path),
            _pair("co_name", name.rpartition(".")[2]),
            _pair("qualname", qualname),
            _pair("event", event),
            _pair("frame_id", frame_id),
            _pair("exception" if exception else "arg", value, raw_value),
            _pair("locals", raw=local_values) if isinstance(local_values, bytes) else _pair("locals", local_values),
            _pair("timestamp", float(timestamp)),
            _pair("type", "frame"),
            _pair("user_code_call_site", site),
        ]
        + omitted
    )


def line_record(qualname: str, frame_id: str, name: str, value, *, path: str = "app.py:2",
                timestamp: float = 1700000000.0) -> bytes:
    """A line record that carries an assignment: eight entries, "assign" a tuple extension."""
    assign = msgpack.packb(msgpack.ExtType(6, b"\x92" + msgpack.packb(name) + msgpack.packb(value)))
    return b"\x88" + b"".join(
        [
            _pair("path", path),
            _pair("co_name", qualname.rpartition(".")[2]),
            _pair("qualname", qualname),
            _pair("event", "line"),
            _pair("frame_id", frame_id),
            _pair("timestamp", float(timestamp)),
            _pair("type", "frame"),
            _pair("assign", raw=assign),
        ]
    )


def marker_record(co_name: str, flushed_trace_id: str, *, flushed_bytes: int = 4096, segments: int = 2,
                  frame_id: str = "frm_01HZZZZZZZZZZZZZZZZZZZZMRK", timestamp: float = 1700000000.0) -> bytes:
    """The record that stands for a flushed subtree: seven entries."""
    return b"\x87" + b"".join(
        [
            _pair("type", "subtree_flushed"),
            _pair("frame_id", frame_id),
            _pair("co_name", co_name),
            _pair("flushed_trace_id", flushed_trace_id),
            _pair("flushed_bytes", flushed_bytes),
            _pair("flushed_segment_count", segments),
            _pair("timestamp", float(timestamp)),
        ]
    )


def container(threads: Dict[int, Sequence[bytes]], *, trace_id: str = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ",
              names: Optional[Dict[int, str]] = None, chunk_size: int = 0, values: Optional[Dict[int, bytes]] = None,
              **metadata) -> bytes:
    """A complete container holding these records per thread token (split into chunks of
    `chunk_size` records when given)."""
    builder = Builder(trace_id)
    for ident, encoded in (values or {}).items():
        builder.value(ident, encoded)
    for token, records in threads.items():
        size = chunk_size or max(len(records), 1)
        for sequence, start in enumerate(range(0, max(len(records), 1), size)):
            builder.chunk(token, sequence, list(records[start : start + size]))
    for position, token in enumerate(threads):
        name = (names or {}).get(token, f"thread-{token}")
        builder.thread_meta(token, position, {"thread_id": f"native_{1000 + token}", "name": name, "ident": token,
                                              "native_id": 1000 + token, "daemon": False, "is_alive": False})
    builder.trace_meta(trace_metadata(trace_id, **metadata))
    return builder.build()
