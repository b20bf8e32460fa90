"""Reading encoded values back: every extension type becomes a Python value.

Decoding never fails on what an encoder can write. A value of the program's
own ``msgpack.ExtType`` that happens to use one of the encoder's type numbers,
or an extension whose payload does not fit its type's meaning, comes back as
the raw ``msgpack.ExtType``; a map key or set item that Python cannot hash (a
hashable dict or set subclass as a key is written as a plain map or set) comes
back in a hashable form: a list as a tuple, a set as a frozenset, a map as a
``FrozenMap``.
"""

from dataclasses import dataclass, field
from datetime import date, datetime, time
from decimal import Decimal, InvalidOperation

import msgpack

__all__ = ["Described", "FrozenMap", "Repr", "Truncated", "Unserializable", "load_msgpack"]


@dataclass(frozen=True)
class Repr:
    """Text written in place of an object: its repr, or a placeholder."""

    text: str


@dataclass(frozen=True)
class Truncated:
    """A value left out of the record: over its size budget, or nested too deep."""

    text: str

    @property
    def type_name(self):
        """The qualified name of the value's type (cut to 200 characters)."""
        return self.text.split(" exceeded ", 1)[0]


@dataclass(frozen=True)
class Unserializable:
    """An object that could not be described: its module and type name."""

    type_name: str


_NO_VALUE = object()


@dataclass(frozen=True, eq=True)
class Described:
    """An object recorded by its state, without running any of its code.

    ``type_name`` is "module.QualifiedName" of its class; ``attributes`` the
    instance's slots and ``__dict__`` items (None when the object was only
    named: nested too deep, or met again inside its own description);
    ``value`` the built-in value of an instance of a ``str``, ``bytes``,
    ``float``, ``list``, ... subclass, or the exception's ``args``.
    """

    type_name: str
    attributes: "dict | None" = None
    value: object = field(default=_NO_VALUE)

    @property
    def has_value(self):
        return self.value is not _NO_VALUE

    def __hash__(self):
        return hash((Described, self.type_name))

    def __repr__(self):
        parts = [repr(self.type_name)]
        if self.attributes is not None:
            parts.append(f"attributes={self.attributes!r}")
        if self.has_value:
            parts.append(f"value={self.value!r}")
        return f"Described({', '.join(parts)})"


class FrozenMap(dict):
    """A map that was a key of another map (or an item of a set): hashable."""

    def __hash__(self):
        return hash(frozenset(self.items()))

    def _immutable(self, *args, **kwargs):
        raise TypeError("a FrozenMap cannot be changed")

    __setitem__ = __delitem__ = clear = pop = popitem = setdefault = update = _immutable


def _hashable(value):
    """``value``, or an equal-looking hashable stand-in when it cannot be hashed."""
    try:
        hash(value)
        return value
    except TypeError:
        pass
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(item) for item in value)
    if isinstance(value, (set, frozenset)):
        return frozenset(_hashable(item) for item in value)
    if isinstance(value, dict):
        return FrozenMap((_hashable(key), _hashable(item)) for key, item in value.items())
    return Repr(repr(value))


def _map(pairs):
    """A map from its (key, value) pairs, keys made hashable where they are not."""
    try:
        return dict(pairs)
    except TypeError:
        return {_hashable(key): item for key, item in pairs}


def _text(data):
    return data.decode("utf-8", "backslashreplace")


def _parse(parser, data):
    text = _text(data)
    try:
        return parser(text)
    except (ValueError, TypeError, InvalidOperation):
        return Repr(text)


class _NotItsMeaning(Exception):
    """An extension payload that does not fit its type number: kept raw."""


class _UnhashableKey(Exception):
    """A map key (or set item) that Python cannot hash: read again with care."""


class _Reader:
    """Extension hooks and the completion order of the top-level containers.

    A shared reference (extension 11) points back to the container completed
    d + 1 completions earlier, counting every array and map that ended
    outside any extension. msgpack calls the list and map hooks exactly in
    that order (post-order), so the reader keeps them all and indexes back.
    """

    def __init__(self, values, hashable_keys=False):
        self.values = values
        self.completed = []
        # Maps are built by msgpack itself (fast) unless a key could not be
        # hashed; then the value is read again with keys made hashable.
        self.hashable_keys = hashable_keys

    def container(self, value):
        self.completed.append(value)
        return value

    def pairs(self, pairs):
        return self.container(_map(pairs))

    def top_ext(self, code, data):
        if code == 11:
            distance = int.from_bytes(data, "big")
            if len(data) == 4 and distance < len(self.completed):
                return self.completed[-1 - distance]
            return msgpack.ExtType(code, data)
        return self.ext(code, data)

    def nested(self, data):
        # Inside an extension nothing is tracked and no reference is written.
        # An Unpacker keeps its parse stack on the heap (unpackb keeps a large
        # one on the C stack), so deeply nested extensions cannot overflow it.
        keys = {"object_pairs_hook": _map} if self.hashable_keys else {}
        unpacker = msgpack.Unpacker(ext_hook=self.ext, strict_map_key=False, raw=False,
                                    max_buffer_size=max(len(data), 1024), **keys)
        unpacker.feed(data)
        try:
            value = unpacker.unpack()
        except TypeError:
            if self.hashable_keys:
                raise _NotItsMeaning from None
            raise _UnhashableKey from None
        except (ValueError, msgpack.OutOfData, msgpack.StackError) as error:
            raise _NotItsMeaning from error
        if unpacker.tell() != len(data):
            raise _NotItsMeaning
        return value

    def ext(self, code, data):
        try:
            return self.decode_ext(code, data)
        except _NotItsMeaning:
            return msgpack.ExtType(code, data)

    def decode_ext(self, code, data):
        if code == 0:
            return Repr(_text(data))
        if code == 1:
            return _parse(datetime.fromisoformat, data)
        if code == 2:
            return _parse(date.fromisoformat, data)
        if code == 3:
            return _parse(time.fromisoformat, data)
        if code == 4:
            return int.from_bytes(data, "big", signed=True)
        if code == 5:
            return _parse(Decimal, data)
        if code in (6, 7, 8):
            items = self.nested(data)
            if not isinstance(items, list):
                raise _NotItsMeaning
            if code == 6:
                return tuple(items)
            items = [_hashable(item) for item in items]
            return set(items) if code == 7 else frozenset(items)
        if code == 9:
            return self.interned(data)
        if code == 10:
            return data.decode("utf-8", "surrogatepass")
        if code == 12:
            return Truncated(_text(data))
        if code == 13:
            return self.described(data)
        if code == 127:
            return Unserializable(_text(data))
        # 11 here is a shared reference inside an extension, which no encoder writes.
        raise _NotItsMeaning

    def described(self, data):
        parts = self.nested(data)
        if not isinstance(parts, list) or not 1 <= len(parts) <= 3 or not isinstance(parts[0], str):
            raise _NotItsMeaning
        attributes = parts[1] if len(parts) > 1 else None
        if attributes is not None and not isinstance(attributes, dict):
            raise _NotItsMeaning
        if len(parts) == 3:
            return Described(parts[0], attributes, parts[2])
        return Described(parts[0], attributes)

    def interned(self, data):
        if len(data) != 4:
            raise _NotItsMeaning
        identifier = int.from_bytes(data, "big")
        try:
            encoded = self.values[identifier]
        except (KeyError, IndexError, TypeError):
            raise _NotItsMeaning from None
        # A value record holds one whole encoded value; texts and binaries in
        # traces of every version, object descriptions and repr texts in newer ones.
        return self.nested(encoded)


def load_msgpack(data, values=None):
    """Decode one encoded value (or a record holding several).

    ``values`` maps interned value identifiers to the encoded bytes of their
    value records; it is needed only when the data holds interned references.
    """
    try:
        return _unpack(data, _Reader(values))
    except (TypeError, _UnhashableKey):
        return _unpack(data, _Reader(values, hashable_keys=True))


def _unpack(data, reader):
    maps = {"object_pairs_hook": reader.pairs} if reader.hashable_keys else {"object_hook": reader.container}
    return msgpack.unpackb(data, ext_hook=reader.top_ext, list_hook=reader.container,
                           strict_map_key=False, raw=False, **maps)
