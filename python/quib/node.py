"""Decoding records for a reader: recorded values as the program had them.

`quib.serialize.load_msgpack` turns encoded values back into Python values. A reader needs a
little more than that: the order a set was iterated in, a map whose keys cannot be hashed once
decoded, the text an object was described by, and a record that decodes as far as it can instead
of failing whole. `RecordDecoder` gives that, as plain Python values plus the few node types
below; records that hold no shared references (nearly all) take msgpack's own fast path.
"""

from __future__ import annotations

import itertools
from datetime import date, datetime, time
from decimal import Decimal, InvalidOperation
from typing import Any, Callable, Dict, Iterator, List, Optional

import msgpack

__all__ = [
    "Described",
    "one_line",
    "ExtValue",
    "MapPairs",
    "RecordDecoder",
    "SetValue",
    "Truncated",
    "Unrecordable",
]

# A shared reference is always fixext 4 of type 11: these two bytes begin it.
_SHARED_REFERENCE = b"\xd6\x0b"


class Described:
    """An object recorded as the text that describes it (its repr, or a placeholder)."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return one_line(self.text)


class Truncated:
    """A value that was over the size limit when it was recorded; `text` says which and why."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    @property
    def type_name(self) -> str:
        return self.text.split(" exceeded max_value_mb", 1)[0]

    @property
    def reason(self) -> str:
        return self.text.split(";", 1)[0]

    def __repr__(self) -> str:
        return f"<{one_line(self.reason)}>"


class Unrecordable:
    """An object that could not be described at all: only its type's name is known."""

    __slots__ = ("type_name",)

    def __init__(self, type_name: str) -> None:
        self.type_name = type_name

    def __repr__(self) -> str:
        return f"<{one_line(self.type_name)} object that could not be recorded>"


class SetValue:
    """A set or frozenset, its items in the order the program iterated them."""

    __slots__ = ("items", "frozen")

    def __init__(self, items: List[Any], frozen: bool) -> None:
        self.items = items
        self.frozen = frozen

    def __len__(self) -> int:
        return len(self.items)

    def __repr__(self) -> str:
        if not self.items:
            return "frozenset()" if self.frozen else "set()"
        text = "{" + repr(self.items)[1:-1] + "}"
        return f"frozenset({text})" if self.frozen else text


class MapPairs:
    """A map whose keys could not all be hashed after decoding (a dict used as a key, say):
    its items in order."""

    __slots__ = ("pairs",)

    def __init__(self, pairs: List[tuple]) -> None:
        self.pairs = pairs

    def items(self):
        return self.pairs

    def __len__(self) -> int:
        return len(self.pairs)

    def __repr__(self) -> str:
        return "{" + ", ".join(f"{key!r}: {value!r}" for key, value in self.pairs) + "}"


class ExtValue:
    """An extension value that means nothing to quib (a program's own `msgpack.ExtType`), or whose
    payload does not fit its type."""

    __slots__ = ("code", "data")

    def __init__(self, code: int, data: bytes) -> None:
        self.code = code
        self.data = data

    def __repr__(self) -> str:
        return f"ExtType(code={self.code}, data={self.data!r})"


_ESCAPES = {i: f"\\x{i:02x}" for i in list(range(0x20)) + list(range(0x7F, 0xA0))}
_ESCAPES.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", 0x2028: "\\u2028", 0x2029: "\\u2029"})


def one_line(text: str) -> str:
    """The text on one line: control characters (line breaks first) written as escapes."""
    return text if text.isprintable() else text.translate(_ESCAPES)


def _text(data: bytes) -> str:
    return data.decode("utf-8", "backslashreplace")


def _parsed(parser: Callable[[str], Any], data: bytes) -> Any:
    text = _text(data)
    try:
        return parser(text)
    except (ValueError, TypeError, InvalidOperation):
        return Described(text)


class _Undecodable(Exception):
    """A record that even the careful path cannot read."""


class RecordDecoder:
    """Decodes the records of one trace (whose interned values are `values`)."""

    def __init__(self, values: Optional[Dict[int, bytes]] = None) -> None:
        self._values = values if values is not None else {}
        self._interned: Dict[int, Any] = {}

    # --- whole records -----------------------------------------------------------------------

    def decode(self, data: bytes) -> Any:
        """One record. A record that cannot be decoded at all comes back as `ExtValue(-1, data)`:
        a reader shows that it is there instead of losing it."""
        if _SHARED_REFERENCE not in data:
            try:
                return msgpack.unpackb(data, ext_hook=self._ext, raw=False, strict_map_key=False)
            except Exception:  # noqa: BLE001 - an unhashable key, or bad bytes: try the careful path
                pass
        try:
            return self._careful(data)
        except Exception:  # noqa: BLE001
            return ExtValue(-1, bytes(data))

    def decode_many(self, data: bytes, start: int, end: int, count: int,
                    fallback: Callable[[], Iterator[bytes]]) -> Iterator[Any]:
        """`count` records stored back to back in data[start:end]. They are read in one pass when
        they can be; otherwise each record alone (through `fallback`, which yields their bytes)."""
        if count and data.find(_SHARED_REFERENCE, start, end) < 0:
            unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                        max_buffer_size=max(end - start, 1024))
            unpacker.feed(memoryview(data)[start:end])
            try:
                decoded = list(itertools.islice(unpacker, count))
                complete = len(decoded) == count and unpacker.tell() == end - start
            except Exception:  # noqa: BLE001 - fall back to one record at a time
                complete = False
            if complete:
                return iter(decoded)
        return (self.decode(record) for record in fallback())

    def _careful(self, data: bytes) -> Any:
        """Decoding that keeps every completed container for shared references, and keeps maps as
        pairs when their keys cannot be hashed."""
        completed: List[Any] = []

        def container(value):
            completed.append(value)
            return value

        def pairs(items):
            try:
                value = dict(items)
                if len(value) != len(items):
                    value = MapPairs(items)
            except TypeError:
                value = MapPairs(items)
            completed.append(value)
            return value

        def top_ext(code: int, payload: bytes):
            if code == 11 and len(payload) == 4:
                distance = int.from_bytes(payload, "big")
                if distance < len(completed):
                    return completed[-1 - distance]
                return ExtValue(code, payload)
            return self._ext(code, payload)

        return msgpack.unpackb(data, ext_hook=top_ext, list_hook=container, object_pairs_hook=pairs,
                               raw=False, strict_map_key=False)

    # --- extension values ----------------------------------------------------------------------

    def _ext(self, code: int, data: bytes) -> Any:
        try:
            return self._ext_value(code, data)
        except Exception:  # noqa: BLE001 - a payload that does not fit its type stays raw
            return ExtValue(code, data)

    def _ext_value(self, code: int, data: bytes) -> Any:
        if code == 0:
            return Described(_text(data))
        if code == 1:
            return _parsed(datetime.fromisoformat, data)
        if code == 2:
            return _parsed(date.fromisoformat, data)
        if code == 3:
            return _parsed(time.fromisoformat, data)
        if code == 4:
            return int.from_bytes(data, "big", signed=True)
        if code == 5:
            return _parsed(Decimal, data)
        if code in (6, 7, 8):
            items = self._nested(data)
            if not isinstance(items, list):
                return ExtValue(code, data)
            if code == 6:
                return tuple(items)
            return SetValue(items, frozen=code == 8)
        if code == 9 and len(data) == 4:
            return self._interned_value(int.from_bytes(data, "big"), data)
        if code == 10:
            return data.decode("utf-8", "surrogatepass")
        if code == 12:
            return Truncated(_text(data))
        if code == 127:
            return Unrecordable(_text(data))
        return ExtValue(code, data)

    def _nested(self, data: bytes) -> Any:
        # Nothing inside an extension is tracked for shared references. An Unpacker keeps its
        # parse stack on the heap, so deeply nested extensions cannot overflow the C stack.
        unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                    object_pairs_hook=_pairs, max_buffer_size=max(len(data), 1024))
        unpacker.feed(data)
        value = unpacker.unpack()
        if unpacker.tell() != len(data):
            raise ValueError("an extension payload holds more than one value")
        return value

    def _interned_value(self, identifier: int, data: bytes) -> Any:
        if identifier in self._interned:
            return self._interned[identifier]
        encoded = self._values.get(identifier)
        if encoded is None:
            value: Any = ExtValue(9, data)
        else:
            value = self.decode(encoded)
        self._interned[identifier] = value
        return value


def _pairs(items: List[tuple]) -> Any:
    try:
        value = dict(items)
    except TypeError:
        return MapPairs(items)
    return value if len(value) == len(items) else MapPairs(items)
