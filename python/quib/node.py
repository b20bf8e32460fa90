"""Decoding records for a reader: recorded values as the program had them.

`quib.serialize.load_msgpack` turns encoded values back into Python values. A reader needs a
little more than that: the order a set was iterated in, a map whose keys cannot be hashed once
decoded, the text an object was described by, and a record that decodes as far as it can instead
of failing whole. `RecordDecoder` gives that, as plain Python values plus the few node types
below; records that hold no shared references (nearly all) take msgpack's own fast path.
"""

from __future__ import annotations

import itertools
import operator
from datetime import date, datetime, time
from decimal import Decimal, InvalidOperation
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional

import msgpack
import msgspec

__all__ = [
    "Described",
    "Encoded",
    "FrameRecord",
    "one_line",
    "ExtValue",
    "MapPairs",
    "ObjectValue",
    "RecordDecoder",
    "SetValue",
    "Truncated",
    "Unrecordable",
]

# Records and values larger than these (in bytes) are read lazily when a reader asks for it.
_LAZY_RECORD = 2048
_LAZY_VALUE = 256
# Extensions nested up to this deep are decoded by msgpack's one-call decoder.
_SHALLOW = 16
# A shared reference is always fixext 4 of type 11: these two bytes begin it.
_SHARED_REFERENCE = b"\xd6\x0b"
# The heads of a MessagePack timestamp (extension -1 of 4, 8 or 12 bytes), which msgspec reads as
# a datetime where msgpack gives a Timestamp.
_TIMESTAMP_HEADS = (b"\xd6", b"\xd7", b"\xc7\x0c")
_RECORD_TYPE = operator.attrgetter("type")
_FRAME_ONLY = frozenset(("frame",))
# A record's "timestamp" key and the head of the float that follows it.
_RECORD_TIMESTAMP_KEY = b"\xa9timestamp\xcb"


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


_NO_VALUE = object()


class ObjectValue:
    """An object recorded by its state, without running its code: its type's "module.QualName",
    its attributes (None when it was only named: nested too deep, or met again inside itself) and,
    for an instance of a str, bytes, float or list subclass, its built-in value, for an exception
    its arguments."""

    __slots__ = ("type_name", "attributes", "value")

    def __init__(self, type_name: str, attributes: Optional[Any], value: Any = _NO_VALUE) -> None:
        self.type_name = type_name
        self.attributes = attributes
        self.value = value

    @property
    def has_value(self) -> bool:
        return self.value is not _NO_VALUE

    @property
    def name(self) -> str:
        """The class's own name, as its repr would begin (the module cannot be told apart from a
        dotted qualified name, so only the last part is kept)."""
        return one_line(self.type_name.rpartition(".")[2] or self.type_name)

    def positional(self) -> List[Any]:
        """What goes before the attributes: an exception's arguments, or the built-in value."""
        if not self.has_value:
            return []
        return list(self.value) if type(self.value) is tuple else [self.value]

    def __repr__(self) -> str:
        if self.attributes is None and not self.has_value:
            return f"<{self.name}>"
        parts = [repr(item) for item in self.positional()]
        if self.attributes is not None:
            parts.extend(f"{one_line(key) if type(key) is str else repr(key)}={item!r}"
                         for key, item in self.attributes.items())
        return f"{self.name}({', '.join(parts)})"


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


class Encoded:
    """A large value left encoded: a reader writes what it shows of it straight from the bytes
    (`quib.emit`), and decodes it whole only when asked (`decoded`)."""

    __slots__ = ("data", "decoder")

    def __init__(self, data: bytes, decoder: "RecordDecoder") -> None:
        self.data = data
        self.decoder = decoder

    def decoded(self) -> Any:
        return self.decoder.decode(self.data)

    def __repr__(self) -> str:
        return repr(self.decoded())


class Lazy:
    """A tuple, set or frozenset met while reading an encoded value: its payload, not decoded."""

    __slots__ = ("code", "data")

    def __init__(self, code: int, data: bytes) -> None:
        self.code = code
        self.data = data


def _text(data: bytes) -> str:
    return data.decode("utf-8", "backslashreplace")


def _parsed(parser: Callable[[str], Any], data: bytes) -> Any:
    text = _text(data)
    try:
        return parser(text)
    except (ValueError, TypeError, InvalidOperation):
        return Described(text)


_UNSET = msgspec.UNSET


class FrameRecord(msgspec.Struct, gc=False):
    """A frame record with the entries a reader of calls uses, read without building a dict (the
    others, such as the call site, are skipped undecoded). An entry the record lacks is UNSET;
    `as_dict` gives the record as `decode` would, less the skipped entries."""

    path: Any = _UNSET
    co_name: Any = _UNSET
    qualname: Any = _UNSET
    event: Any = _UNSET
    frame_id: Any = _UNSET
    arg: Any = _UNSET
    exception: Any = _UNSET
    locals: Any = _UNSET
    timestamp: Any = _UNSET
    type: Any = _UNSET
    values_omitted: Any = _UNSET
    assign: Any = _UNSET

    def as_dict(self) -> Dict[str, Any]:
        return {name: value for name in self.__struct_fields__ if (value := getattr(self, name)) is not _UNSET}


class RecordDecoder:
    """Decodes the records of one trace (whose interned values are `values`)."""

    def __init__(self, values: Optional[Dict[int, bytes]] = None) -> None:
        self._values = values if values is not None else {}
        self._interned: Dict[int, Any] = {}
        self._depth = 0
        # Reads a whole chunk in one call, into the values msgpack gives, a third faster. Not for
        # chunks that may hold timestamps: msgspec reads those as datetimes, not as `Timestamp`.
        # (It also reads a map key that is an array as a tuple, where msgpack fails and the
        # careful path keeps pairs; quib's encoders never write such a key.)
        ext_hook = lambda code, data: self._ext(code, bytes(data))  # noqa: E731
        self._chunk_decoder = msgspec.msgpack.Decoder(ext_hook=ext_hook)
        self._frames_decoder = msgspec.msgpack.Decoder(List[FrameRecord], ext_hook=ext_hook)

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
        except Exception:  # noqa: BLE001 - perhaps a text that is not UTF-8 (a file name, say)
            pass
        try:
            return self._careful(data, "backslashreplace")
        except Exception:  # noqa: BLE001
            return ExtValue(-1, bytes(data))

    def decode_many(self, data: bytes, start: int, end: int, count: int,
                    fallback: Callable[[], Iterator[bytes]], lazy: bool = False,
                    frames: bool = False) -> Iterator[Any]:
        """`count` records stored back to back in data[start:end]. They are read in one pass when
        they can be (by msgspec, else msgpack); otherwise each record alone (through `fallback`,
        which yields their bytes).

        With `lazy`, the large values of large records (arguments, results, locals) are left
        `Encoded`: a reader that shows a few dozen characters of each then never decodes the rest.
        With `frames`, a chunk of frame records only may come as `FrameRecord`s.
        """
        if lazy and count and end - start > _LAZY_RECORD * count // 2:
            # Records this large on average are worth reading one by one.
            return self._lazily(data, start, end, count, fallback)
        if count and not may_hold_shared_reference(data, start, end):
            if not may_hold_timestamp(data, start, end):
                array = _as_array(data, start, end, count)
                if frames:
                    try:
                        records = self._frames_decoder.decode(array)
                    except Exception:  # noqa: BLE001 - not all plain maps of text keys: read as values
                        pass
                    else:
                        try:
                            only_frames = set(map(_RECORD_TYPE, records)) <= _FRAME_ONLY
                        except TypeError:  # a "type" that is a list or a map
                            only_frames = False
                        if only_frames:
                            return iter(records)
                try:
                    return iter(self._chunk_decoder.decode(array))
                except Exception:  # noqa: BLE001 - a record msgspec turns down: msgpack's reading decides
                    pass
            return self._streamed(data, start, end, count, fallback)
        return (self.decode(record) for record in fallback())

    def _streamed(self, data: bytes, start: int, end: int, count: int,
                  fallback: Callable[[], Iterator[bytes]]) -> Iterator[Any]:
        """The records as msgpack reads them back to back, handed on as they come: a record that
        does not decode sends the rest to `fallback`, which splits them by the chunk's lengths."""
        unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                    max_buffer_size=max(end - start, 1024))
        unpacker.feed(memoryview(data)[start:end])
        done = 0
        try:
            for record in itertools.islice(unpacker, count):
                yield record
                done += 1
        except Exception:  # noqa: BLE001 - from here on, one record at a time
            pass
        if done < count:
            yield from (self.decode(record) for record in itertools.islice(fallback(), done, None))

    def _lazily(self, data: bytes, start: int, end: int, count: int,
                fallback: Callable[[], Iterator[bytes]]) -> Iterator[Any]:
        """Records one by one: small ones decoded whole, large ones with their large values left
        encoded (records with shared references are decoded whole: a reference needs the
        containers before it)."""
        unpacker = msgpack.Unpacker(max_buffer_size=max(end - start, 1024))
        unpacker.feed(memoryview(data)[start:end])
        ends = []
        try:
            for _ in range(count):
                unpacker.skip()
                ends.append(start + unpacker.tell())
        except Exception:  # noqa: BLE001 - not MessagePack: the chunk's lengths decide
            pass
        if len(ends) == count and ends[-1] == end:
            records: Iterable[bytes] = (data[a:b] for a, b in zip([start] + ends, ends))
        else:
            records = fallback()
        for record in records:
            if len(record) <= _LAZY_RECORD or _SHARED_REFERENCE in record:
                yield self.decode(record)
                continue
            try:
                yield self._shallow(record)
            except Exception:  # noqa: BLE001
                yield self.decode(record)

    def _shallow(self, record: bytes) -> Any:
        unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                    max_buffer_size=max(len(record), 1024))
        unpacker.feed(record)
        decoded: Dict[Any, Any] = {}
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == "locals" and _is_map(record[unpacker.tell()]):
                local_values = {}
                for _ in range(unpacker.read_map_header()):
                    name = unpacker.unpack()
                    local_values[name] = self._value_at(unpacker, record)
                decoded[key] = local_values
            elif key in ("arg", "exception"):
                decoded[key] = self._value_at(unpacker, record)
            else:
                decoded[key] = unpacker.unpack()
        if unpacker.tell() != len(record):
            raise ValueError("more than one value")
        return decoded

    def _value_at(self, unpacker: "msgpack.Unpacker", record: bytes) -> Any:
        start = unpacker.tell()
        unpacker.skip()
        end = unpacker.tell()
        if end - start <= _LAZY_VALUE:
            return self.decode(record[start:end])
        return Encoded(record[start:end], self)

    def _careful(self, data: bytes, unicode_errors: str = "strict") -> Any:
        """Decoding that keeps every completed container for shared references, and keeps maps as
        pairs when their keys cannot be hashed; `unicode_errors` is how a text that is not UTF-8
        is read."""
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
                               raw=False, strict_map_key=False, unicode_errors=unicode_errors)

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
        if code == 13:
            parts = self._nested(data)
            if not (type(parts) is list and 1 <= len(parts) <= 3 and type(parts[0]) is str):
                return ExtValue(code, data)
            attributes = parts[1] if len(parts) > 1 else None
            if attributes is not None and not hasattr(attributes, "items"):
                return ExtValue(code, data)
            return ObjectValue(parts[0], attributes, *parts[2:])
        if code == 127:
            return Unrecordable(_text(data))
        return ExtValue(code, data)

    def _nested(self, data: bytes) -> Any:
        """The value inside a tuple, set or frozenset extension. Nothing inside an extension is
        tracked for shared references."""
        self._depth += 1
        try:
            if self._depth <= _SHALLOW:
                # msgpack's one-call decoder keeps its parse stack (tens of KiB) on the C stack:
                # fast, and safe for the few levels of extensions that real values have.
                try:
                    return msgpack.unpackb(data, ext_hook=self._ext, raw=False, strict_map_key=False)
                except TypeError:  # a key that cannot be hashed: keep the map as pairs
                    return msgpack.unpackb(data, ext_hook=self._ext, raw=False, strict_map_key=False,
                                           object_pairs_hook=_pairs)
            # Deeper, an Unpacker, whose parse stack is on the heap.
            unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                        object_pairs_hook=_pairs, max_buffer_size=max(len(data), 1024))
            unpacker.feed(data)
            value = unpacker.unpack()
            if unpacker.tell() != len(data):
                raise ValueError("an extension payload holds more than one value")
            return value
        finally:
            self._depth -= 1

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


def _may_hold(data: bytes, start: int, end: int, last: bytes, heads: tuple, passed_over=None) -> bool:
    """Whether data[start:end] may hold `last` right after one of `heads` (an extension's head and
    type byte). Looking for the single byte and checking the bytes before it is several times
    faster than looking for the pair; where the byte is everywhere, the pairs are looked for.
    `passed_over(at)`, when given, says that a match ending at `at` cannot be an extension."""
    find = data.find
    at = find(last, start, end)
    for _ in range(4096):
        if at < 0:
            return False
        if data.endswith(heads, start, at) and (passed_over is None or not passed_over(data, start, at)):
            return True
        at = find(last, at + 1, end)
    return any(find(head + last, start, end) >= 0 for head in heads)


def _inside_record_timestamp(data: bytes, start: int, at: int) -> bool:
    """Whether a timestamp extension's head and type byte (the type byte at `at`) lie within the
    eight bytes of a record's own "timestamp" float: every record has one, and its low bytes make
    the pattern by chance in about one chunk of ten."""
    key = data.rfind(_RECORD_TIMESTAMP_KEY, max(start, at - len(_RECORD_TIMESTAMP_KEY) - 7), at)
    if key < 0:
        return False
    head = at - 2 if data.endswith(b"\xc7\x0c", start, at) else at - 1
    return head >= key + len(_RECORD_TIMESTAMP_KEY) and at < key + len(_RECORD_TIMESTAMP_KEY) + 8


def may_hold_timestamp(data: bytes, start: int, end: int) -> bool:
    """Whether data[start:end] may hold a timestamp extension (which msgspec would read as a
    datetime, where the reader shows the stored `Timestamp`)."""
    return _may_hold(data, start, end, b"\xff", _TIMESTAMP_HEADS, _inside_record_timestamp)


def may_hold_shared_reference(data: bytes, start: int, end: int) -> bool:
    """Whether data[start:end] may hold a shared reference (whose records then need the careful
    reading that resolves it)."""
    return _may_hold(data, start, end, _SHARED_REFERENCE[1:], (_SHARED_REFERENCE[:1],))


def _as_array(data: bytes, start: int, end: int, count: int) -> bytes:
    """The `count` records in data[start:end] as one MessagePack array."""
    return b"".join((b"\xdd", count.to_bytes(4, "big"), memoryview(data)[start:end]))


def _is_map(marker: int) -> bool:
    return 0x80 <= marker <= 0x8F or marker in (0xDE, 0xDF)


def _pairs(items: List[tuple]) -> Any:
    try:
        value = dict(items)
    except TypeError:
        return MapPairs(items)
    return value if len(value) == len(items) else MapPairs(items)
