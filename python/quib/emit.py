"""Recorded values as text, the way the program would have printed them.

`ValueText` writes a decoded value (see `quib.node`) as Python source-like text: maps in their
recorded order, tuples, sets and frozensets by their own names, objects by the text they were
recorded as. Long values are cut where a reader can see it and can tell how much is missing:
``[0, 1, 2, 3, … 996 more]``, ``'Lorem ipsum' … 9000 more chars``. Without limits (``--full``)
nothing is cut. Every result is one line: line breaks and other control characters inside an
object's text are escaped, so that a line of output stays a line.
"""

from __future__ import annotations

import datetime as _datetime
import decimal as _decimal
from typing import Any, Optional

import msgpack

from quib.node import (Described, Encoded, ExtValue, Lazy, MapPairs, ObjectValue, SetValue, Truncated,
                       Unrecordable, one_line)

__all__ = ["Limits", "ValueText"]


class Limits:
    """How much of a value to show. `None` means no limit.

    `width` is a budget of characters for one value: a container shows as many of its items as fit
    (always the first) and counts the rest. `chars` cuts a single string, bytes or object text;
    `depth` is how many levels of nested containers are shown.
    """

    __slots__ = ("width", "depth", "chars")

    def __init__(self, width: Optional[int] = 80, depth: Optional[int] = 3, chars: Optional[int] = 80) -> None:
        self.width = width
        self.depth = depth
        self.chars = chars

    @classmethod
    def full(cls) -> "Limits":
        return cls(None, None, None)


# Values whose text is their repr whatever the limits.
SCALARS = frozenset((type(None), bool, int, float))
# Containers whose whole repr is their text when it is short enough.
SMALL_CONTAINERS = frozenset((dict, list, tuple, MapPairs, SetValue))
# Room below which a container stops adding items and counts the rest instead.
_ROOM = 12


class ValueText:
    """Writes decoded values as text within the given limits."""

    def __init__(self, limits: Optional[Limits] = None) -> None:
        self.limits = limits = limits or Limits()
        # Sizes below which a value's whole text is tried first (see __call__). A string up to
        # `whole_chars` long is written as its repr.
        self.whole_chars = limits.chars if limits.chars is not None else float("inf")
        self.width = limits.width if limits.width is not None else float("inf")
        self.whole_items = limits.width // 2 if limits.width is not None else float("inf")

    def __call__(self, value: Any) -> str:
        kind = type(value)
        if kind in SCALARS or kind is str and len(value) <= self.whole_chars:
            return repr(value)
        if kind in SMALL_CONTAINERS and len(value) <= self.whole_items:
            # The whole text, written by the values' own reprs (quib's node types write
            # themselves as this module would), is the common case and the fast one; only a
            # value whose text does not fit is written again, item by item, and cut.
            try:
                text = repr(value)
            except RecursionError:
                text = None
            if text is not None and len(text) <= self.width:
                return text
        try:
            return self._text(value, 0, self.limits.width)
        except RecursionError:
            return self._deep(value)

    def _deep(self, value: Any) -> str:
        """A value nested too deeply to write whole: its first hundred levels."""
        shallow = ValueText(Limits(self.limits.width, 100, self.limits.chars))
        return shallow._text(value, 0, self.limits.width)

    def _text(self, value: Any, level: int, room: Optional[int]) -> str:
        kind = type(value)
        if kind in SCALARS:
            return repr(value)
        if kind is str:
            return self._cut(value, repr, "chars", room)
        if kind is dict or kind is MapPairs:
            return self._map(value, level, room)
        if kind is list:
            return self._sequence("[", "]", value, level, room)
        if kind is tuple:
            if len(value) == 1 and not self._hidden(level):
                return "(" + self._text(value[0], level + 1, room) + ",)"
            return self._sequence("(", ")", value, level, room)
        if kind is SetValue:
            if not value.items:
                return "frozenset()" if value.frozen else "set()"
            text = self._sequence("{", "}", value.items, level, room)
            return f"frozenset({text})" if value.frozen else text
        if kind is Described:
            return self._cut(one_line(value.text), str, "chars", room)
        if kind is bytes:
            return self._cut(value, repr, "bytes", room)
        if kind is Truncated or kind is Unrecordable:
            return repr(value)
        if kind is ObjectValue:
            return self._object(value, level, room)
        if kind is Encoded:
            if room is None and self.limits.depth is None:
                return self._text(value.decoded(), level, room)
            return _Reading(self, value.decoder).value(value.data, level, room)
        if kind is ExtValue:
            return f"ExtType(code={value.code}, data={self._cut(value.data, repr, 'bytes', room)})"
        if kind in (_datetime.datetime, _datetime.date, _datetime.time, _decimal.Decimal, msgpack.Timestamp):
            return repr(value)
        return one_line(repr(value))

    def _hidden(self, level: int) -> bool:
        return self.limits.depth is not None and level >= self.limits.depth

    def _cut(self, value, write, unit: str, room: Optional[int]) -> str:
        limit = self.limits.chars
        if room is not None:
            limit = max(min(limit, room) if limit is not None else room, _ROOM)
        if limit is None or len(value) <= limit:
            return write(value)
        return f"{write(value[:limit])} … {len(value) - limit} more {unit}"

    def _items(self, texts, count: int, room: Optional[int]) -> str:
        """Item texts joined until the room is used up; the rest counted."""
        parts = []
        used = 2
        for text in texts:
            if parts and room is not None and used >= room - _ROOM:
                break
            part = text(None if room is None else max(room - used, _ROOM))
            parts.append(part)
            used += len(part) + 2
        if len(parts) < count:
            parts.append(f"… {count - len(parts)} more")
        return ", ".join(parts)

    def _sequence(self, opening: str, closing: str, items, level: int, room: Optional[int]) -> str:
        if not items:
            return opening + closing
        if self._hidden(level):
            return f"{opening}… {len(items)} items{closing}"
        texts = (lambda r, item=item: self._text(item, level + 1, r) for item in items)
        return opening + self._items(texts, len(items), room) + closing

    def _object(self, value: ObjectValue, level: int, room: Optional[int]) -> str:
        """`QualName(value, attribute=value, ...)`, like the repr of a dataclass."""
        if value.attributes is None and not value.has_value:
            return f"<{value.name}>"
        positional = value.positional()
        attributes = list(value.attributes.items()) if value.attributes is not None else []
        count = len(positional) + len(attributes)
        if not count:
            return f"{value.name}()"
        if self._hidden(level):
            return f"{value.name}(… {count} items)"
        texts = [lambda r, item=item: self._text(item, level + 1, r) for item in positional]
        texts += [lambda r, key=key, item=item: f"{one_line(key) if type(key) is str else repr(key)}="
                  f"{self._text(item, level + 1, None if r is None else max(r - len(str(key)) - 1, _ROOM))}"
                  for key, item in attributes]
        return f"{value.name}(" + self._items(iter(texts), count, room) + ")"

    def _map(self, value, level: int, room: Optional[int]) -> str:
        if not len(value):
            return "{}"
        if self._hidden(level):
            return f"{{… {len(value)} items}}"

        def entry(key, item, r):
            key_text = self._text(key, level + 1, r)
            rest = None if r is None else max(r - len(key_text) - 2, _ROOM)
            return f"{key_text}: {self._text(item, level + 1, rest)}"

        texts = (lambda r, key=key, item=item: entry(key, item, r) for key, item in value.items())
        return "{" + self._items(texts, len(value), room) + "}"


class _Reading:
    """Writes an encoded value the way `ValueText` writes it decoded, decoding only what shows:
    containers are read item by item and the items that are not shown are skipped undecoded."""

    def __init__(self, text: ValueText, decoder) -> None:
        self.text = text
        self.decoder = decoder

    def _ext(self, code: int, data: bytes) -> Any:
        if code in (6, 7, 8):
            return Lazy(code, data)
        return self.decoder._ext(code, data)

    def value(self, data: bytes, level: int, room: Optional[int]) -> str:
        unpacker = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                    max_buffer_size=max(len(data), 1024))
        unpacker.feed(data)
        return self._next(unpacker, data, level, room)

    def _next(self, unpacker, data: bytes, level: int, room: Optional[int]) -> str:
        text = self.text
        marker = data[unpacker.tell()]
        if 0x90 <= marker <= 0x9F or marker in (0xDC, 0xDD):
            return self._items(unpacker, data, "[", "]", unpacker.read_array_header(), level, room)
        if 0x80 <= marker <= 0x8F or marker in (0xDE, 0xDF):
            count = unpacker.read_map_header()
            if not count:
                return "{}"
            if text._hidden(level):
                for _ in range(2 * count):
                    unpacker.skip()
                return f"{{… {count} items}}"

            def entry(r):
                key = self._next(unpacker, data, level + 1, r)
                rest = None if r is None else max(r - len(key) - 2, _ROOM)
                return f"{key}: {self._next(unpacker, data, level + 1, rest)}"

            return "{" + self._joined(unpacker, entry, count, 2, room) + "}"
        value = unpacker.unpack()
        if type(value) is not Lazy:
            return text._text(value, level, room)
        inner = msgpack.Unpacker(ext_hook=self._ext, raw=False, strict_map_key=False,
                                 max_buffer_size=max(len(value.data), 1024))
        inner.feed(value.data)
        count = inner.read_array_header()
        if value.code == 6:
            if count == 1 and not text._hidden(level):
                return "(" + self._next(inner, value.data, level + 1, room) + ",)"
            return self._items(inner, value.data, "(", ")", count, level, room)
        frozen = value.code == 8
        if not count:
            return "frozenset()" if frozen else "set()"
        written = self._items(inner, value.data, "{", "}", count, level, room)
        return f"frozenset({written})" if frozen else written

    def _items(self, unpacker, data: bytes, opening: str, closing: str, count: int, level: int,
               room: Optional[int]) -> str:
        if not count:
            return opening + closing
        if self.text._hidden(level):
            for _ in range(count):
                unpacker.skip()
            return f"{opening}… {count} items{closing}"
        return opening + self._joined(
            unpacker, lambda r: self._next(unpacker, data, level + 1, r), count, 1, room) + closing

    def _joined(self, unpacker, write, count: int, values_per_item: int, room: Optional[int]) -> str:
        """`ValueText._items` over items still to be read: those not shown are skipped."""
        shown = [0]

        def counted(r):
            shown[0] += 1
            return write(r)

        joined = self.text._items((counted for _ in range(count)), count, room)
        for _ in range((count - shown[0]) * values_per_item):
            unpacker.skip()
        return joined

