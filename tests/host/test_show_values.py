"""Recorded values as `quib show` prints them: encoded by the engine, decoded and written back."""

import collections
import datetime
import decimal
import enum

import msgpack
import pytest
from _quib import _native_dump_msgpack

from quib.emit import Limits, ValueText
from quib.node import RecordDecoder
from quib.serialize import dump_msgpack


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __repr__(self):
        return f"Point({self.x}, {self.y})"


class Broken:
    def __repr__(self):
        raise ValueError("no repr")


class Lines:
    def __repr__(self):
        return "first\nsecond\tthird"


class Colour(enum.IntEnum):
    RED = 1


class Key(dict):
    def __hash__(self):
        return 7


def shown(value, limits=None):
    return ValueText(limits).__call__(RecordDecoder().decode(_native_dump_msgpack(value)))


@pytest.mark.parametrize(
    "value, text",
    [
        ({"b": 1, "a": 2}, "{'b': 1, 'a': 2}"),  # the program's order, not sorted
        (collections.OrderedDict([("z", 1), ("y", 2)]), "{'z': 1, 'y': 2}"),
        ((), "()"),
        ((1,), "(1,)"),
        ((1, "a", None), "(1, 'a', None)"),
        ({3, 1, 2} if list({3, 1, 2}) == [1, 2, 3] else {1, 2, 3}, "{1, 2, 3}"),
        (set(), "set()"),
        (frozenset(), "frozenset()"),
        (frozenset({5}), "frozenset({5})"),
        ([True, False, None, 1.5, float("inf"), -7], "[True, False, None, 1.5, inf, -7]"),
        (b"\x00ab", "b'\\x00ab'"),
        (2**70, str(2**70)),
        (-(2**64), str(-(2**64))),
        (Colour.RED, "1"),
        (decimal.Decimal("1.10"), "Decimal('1.10')"),
        (datetime.datetime(2024, 5, 1, 12, 30, 0, 5), "datetime.datetime(2024, 5, 1, 12, 30, 0, 5)"),
        (datetime.date(2024, 5, 1), "datetime.date(2024, 5, 1)"),
        (datetime.time(7, 8, 9), "datetime.time(7, 8, 9)"),
        ("lone \udc80 surrogate", "'lone \\udc80 surrogate'"),
        (Point(1, 2), "Point(1, 2)"),
        ([Point(1, 2)], "[Point(1, 2)]"),
        (Lines(), "first\\nsecond\\tthird"),  # an object's text stays on one line
        (Broken(), f"<{__name__}.Broken object that could not be recorded>"),
        ({Key(a=1): "v"}, "{{'a': 1}: 'v'}"),  # a key that cannot be hashed once decoded
        (msgpack.ExtType(42, b"xy"), "ExtType(code=42, data=b'xy')"),
    ],
)
def test_value_shapes(value, text):
    assert shown(value) == text


def test_a_set_keeps_the_order_the_program_iterated():
    value = {"pear", "apple", "fig", "kiwi"}
    assert shown(value) == "{" + ", ".join(repr(v) for v in value) + "}"


@pytest.mark.parametrize(
    "value, text",
    [
        (list(range(1000)), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, … 981 more]"),
        ("x" * 500, "'" + "x" * 80 + "' … 420 more chars"),
        ([[[list(range(100))]]], "[[[[… 100 items]]]]"),
        ({i: "v" * 30 for i in range(10)}, "{0: 'vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv', 1: 'vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv', … 8 more}"),
        (tuple(range(100)), "(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, … 81 more)"),
    ],
)
def test_long_values_are_cut_where_it_shows(value, text):
    assert shown(value) == text


@pytest.mark.parametrize("value", [list(range(1000)), "x" * 500, [[[["deep"]]]], {"k": {"v": list(range(50))}}])
def test_full_lifts_every_cut(value):
    assert shown(value, Limits.full()) == repr(value)


def test_shared_references_and_interned_values_read_back():
    inner = [1, 2]
    shared = [inner] * 2000  # the encoder writes references to the repeated list
    encoded = _native_dump_msgpack(shared)
    assert b"\xd6\x0b" in encoded
    assert RecordDecoder().decode(encoded) == shared
    interned = RecordDecoder({3: msgpack.packb("a long text")}).decode(msgpack.packb(msgpack.ExtType(9, b"\0\0\0\3")))
    assert interned == "a long text"


def test_values_over_the_size_limit_and_odd_payloads():
    truncated = RecordDecoder().decode(dump_msgpack({"k": "v" * 5000}, max_value_bytes=100))
    assert ValueText()(truncated) == "<dict exceeded max_value_mb (100 bytes)>"
    # A tuple whose payload is not MessagePack, an interned value the trace lacks: shown raw.
    odd = RecordDecoder().decode(msgpack.packb([msgpack.ExtType(6, b"\xc1"), msgpack.ExtType(9, b"\0\0\0\1")]))
    assert ValueText()(odd) == "[ExtType(code=6, data=b'\\xc1'), ExtType(code=9, data=b'\\x00\\x00\\x00\\x01')]"


def test_a_record_that_cannot_be_decoded_is_kept():
    assert ValueText()(RecordDecoder().decode(b"\x92\x01")) == "ExtType(code=-1, data=b'\\x92\\x01')"


def test_values_nested_deeper_than_python_can_print():
    encoded = msgpack.packb(None)
    for _ in range(5000):  # tuples inside tuples: each extension restarts the encoder's depth count
        encoded = msgpack.packb(msgpack.ExtType(6, b"\x91" + encoded))
    text = ValueText(Limits.full())(RecordDecoder().decode(encoded))
    assert text.startswith("((((") and len(text) < 100_000


def _description(*parts):
    return msgpack.ExtType(13, msgpack.packb(list(parts), default=lambda v: v))


@pytest.mark.parametrize(
    "parts, text",
    [
        (("app.models.Point", {"x": 1, "y": [2, 3]}), "Point(x=1, y=[2, 3])"),
        (("app.Text", {"note": 1}, "abc"), "Text('abc', note=1)"),
        (("builtins.ValueError", {}, msgpack.ExtType(6, msgpack.packb(["bad"]))), "ValueError('bad')"),
        (("builtins.KeyError", {}, msgpack.ExtType(6, b"\x90")), "KeyError()"),
        (("app.Node",), "<Node>"),
        (("app.Big", {f"a{i}": "x" * 20 for i in range(10)}),
         "Big(a0='xxxxxxxxxxxxxxxxxxxx', a1='xxxxxxxxxxxxxxxxxxxx', a2='xxxxxxxxxxxxxxxxxxxx', … 7 more)"),
    ],
)
def test_objects_described_by_their_state(parts, text):
    """An object the encoder describes without running its code (type, attributes, value)."""
    assert ValueText()(RecordDecoder().decode(msgpack.packb(_description(*parts)))) == text


def test_an_object_inside_a_container_stays_on_one_line():
    """Inside a container an object writes itself (its own repr): its attribute names are escaped
    there as well."""
    value = RecordDecoder().decode(msgpack.packb([_description("app.Odd", {"line\nbreak": 1})]))
    assert ValueText()(value) == "[Odd(line\\nbreak=1)]"
