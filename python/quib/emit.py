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

from quib.node import Described, ExtValue, MapPairs, SetValue, Truncated, Unrecordable, one_line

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


_SCALARS = (type(None), bool, int, float)
_SMALL = (dict, list, tuple, MapPairs, SetValue)
# Room below which a container stops adding items and counts the rest instead.
_ROOM = 12


class ValueText:
    """Writes decoded values as text within the given limits."""

    def __init__(self, limits: Optional[Limits] = None) -> None:
        self.limits = limits = limits or Limits()
        # Sizes below which a value's whole text is tried first (see __call__).
        self._chars = limits.chars if limits.chars is not None else float("inf")
        self._width = limits.width if limits.width is not None else float("inf")
        self._whole_items = self._width // 2

    def __call__(self, value: Any) -> str:
        kind = type(value)
        if kind in _SCALARS or kind is str and len(value) <= self._chars:
            return repr(value)
        if kind in _SMALL and len(value) <= self._whole_items:
            # The whole text, written by the values' own reprs (quib's node types write
            # themselves as this module would), is the common case and the fast one; only a
            # value whose text does not fit is written again, item by item, and cut.
            try:
                text = repr(value)
            except RecursionError:
                text = None
            if text is not None and len(text) <= self._width:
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
        if kind in _SCALARS:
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
