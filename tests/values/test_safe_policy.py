"""The safe value policy: values are described without running any of the program's code."""

import asyncio
import collections
import datetime
import functools
import gc
import sys
import warnings
import weakref

import _quib
import _quib_testing
import pytest

from quib import serialize
from quib.serialize import Described, Repr, Unserializable

MODULE = __name__


def safe(value, budget=None):
    data, *_ = _quib_testing.encode_values([value], budget, safe=True)
    return serialize.load_msgpack(data)


class WithDict:
    def __init__(self):
        self.a = 1
        self.b = "x"

    def __repr__(self):
        raise AssertionError("the safe policy never calls a repr written in Python")


class WithSlots:
    __slots__ = ("x", "y")

    def __init__(self):
        self.x = 1  # y is never set: it is left out


class WithBoth(WithSlots):
    def __init__(self):
        super().__init__()
        self.y = 2
        self.z = [3]


class WithNeither:
    __slots__ = ()


@pytest.mark.parametrize(
    "value, expected",
    [
        (WithDict(), Described(f"{MODULE}.WithDict", {"a": 1, "b": "x"})),
        (WithSlots(), Described(f"{MODULE}.WithSlots", {"x": 1})),
        (WithBoth(), Described(f"{MODULE}.WithBoth", {"x": 1, "y": 2, "z": [3]})),
        (WithNeither(), Described(f"{MODULE}.WithNeither", {})),
    ],
    ids=["dict", "slots", "both", "neither"],
)
def test_objects_are_described_by_their_slots_and_dict(value, expected):
    assert safe(value) == expected


class Loop:
    """Its repr reports its length by draining the iterator it wraps."""

    def __init__(self, items):
        self.items = iter(items)

    def __repr__(self):
        return f"<Loop of {len(list(self.items))}>"


class AsyncProperty:
    @property
    async def ready(self):
        return True

    def __repr__(self):
        return f"<AsyncProperty ready={self.ready}>"


class BrokenAccess:
    def __init__(self):
        self.kept = 1

    def __getattribute__(self, name):
        raise RuntimeError("every attribute read fails")

    def __repr__(self):
        raise ValueError("no repr either")


class Referent:
    pass


def test_a_repr_that_drains_an_iterator_is_not_run():
    loop = Loop("abc")
    described = safe(loop)
    assert described.type_name == f"{MODULE}.Loop"
    assert next(loop.items) == "a"  # the program still reads what it would have read


def test_a_repr_that_reads_an_async_property_is_not_run():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        safe(AsyncProperty())
        gc.collect()  # a coroutine created and dropped would warn now


def test_broken_attribute_access_and_dead_proxies_still_give_a_value():
    assert safe(BrokenAccess()) == Described(f"{MODULE}.BrokenAccess", {"kept": 1})
    referent = Referent()
    proxy = weakref.proxy(referent)
    del referent
    gc.collect()
    assert isinstance(safe([proxy, 1])[0], Repr)


@pytest.mark.parametrize(
    "value, expected",
    [
        # Native reprs that cannot reach code of the program are kept.
        (functools.partial(len, 1), Repr("functools.partial(<built-in function len>, 1)")),
        (collections.deque([1, 2]), Repr("deque([1, 2])")),
        (len, Repr("<built-in function len>")),
        (WithDict, Repr(f"<class '{MODULE}.WithDict'>")),
        # One that would call a Python repr inside it is described instead.
        (functools.partial(len, WithSlots()),
         Described("functools.partial", {"func": Repr("<built-in function len>"),
                                         "args": (Described(f"{MODULE}.WithSlots", {"x": 1}),),
                                         "keywords": {}})),
        # Exceptions carry their args; subclasses of built-in values carry the value.
        (ValueError("bad", 2), Described("builtins.ValueError", {}, ("bad", 2))),
    ],
)
def test_native_reprs_are_kept_only_where_no_python_code_is_reached(value, expected):
    assert safe(value) == expected


class Text(str):
    pass


class Items(list):
    pass


def test_subclasses_of_built_in_values_carry_the_value():
    text = Text("hello")
    text.note = 1
    assert safe(text) == Described(f"{MODULE}.Text", {"note": 1}, "hello")
    assert safe(Items([1, WithNeither()])) == Described(
        f"{MODULE}.Items", {}, [1, Described(f"{MODULE}.WithNeither", {})])


def test_nested_objects_and_cycles_end_in_names():
    node = WithDict()
    node.child = WithDict()
    node.child.child = WithDict()
    node.itself = node
    described = safe(node)
    child = described.attributes["child"]
    assert child.attributes["child"] == Described(f"{MODULE}.WithDict")  # named only: too deep
    assert described.attributes["itself"] == Described(f"{MODULE}.WithDict")


def test_a_long_list_of_nested_objects_shows_attributes_until_the_value_is_large():
    node = WithDict()
    node.items = [WithDict() for _ in range(200)]
    node.items[3] = node  # met again inside its own description
    items = safe(node).attributes["items"]
    shown = [item.attributes is not None for item in items]
    assert shown[:3] == [True, True, True] and not shown[3]
    first_named = shown.index(False, 4)
    assert not any(shown[first_named:])  # once past the size, every later one is named only
    assert items[4:first_named] == [Described(f"{MODULE}.WithDict", {"a": 1, "b": "x"})] * (first_named - 4)
    assert items[-1] == Described(f"{MODULE}.WithDict")


def test_containers_of_python_classes_are_read_without_their_code():
    class Sneaky(dict):
        def keys(self):
            raise AssertionError("not called")

        def __iter__(self):
            raise AssertionError("not called")

    class Pair(tuple):
        def __iter__(self):
            raise AssertionError("not called")

    assert safe(Sneaky(a=1)) == {"a": 1}
    assert safe(Pair((1, 2))) == (1, 2)


def test_a_description_over_the_budget_is_one_marker():
    big = WithDict()
    big.a = "x" * 10_000
    assert isinstance(safe(big, budget=1000), serialize.Truncated)


def test_the_default_policy_still_calls_reprs():
    # Without the setting the engine describes objects by their repr, as before.
    assert serialize.load_msgpack(_quib._native_dump_msgpack(Loop("ab"))) == Repr("<Loop of 2>")


def test_a_failing_description_names_the_type_without_running_code():
    # The default policy's own fallback reads the value's __module__, which fails here too.
    assert serialize.load_msgpack(_quib._native_dump_msgpack(BrokenAccess())) == Unserializable(
        f"{MODULE}.BrokenAccess")


def test_descriptions_hold_no_reference():
    value = WithBoth()
    before = sys.getrefcount(value), sys.getrefcount(value.z)
    for _ in range(20):
        safe([value, value])
    assert (sys.getrefcount(value), sys.getrefcount(value.z)) == before


def test_the_under_construction_check_is_not_asked(host_globals):
    def refuse():
        raise AssertionError("not asked under the safe policy")

    host_globals("_objects_under_construction", refuse)

    class Building:
        def __init__(self):
            self.half = safe(self)

        def __repr__(self):
            return "never"

    assert Building().half == Described(f"{MODULE}.test_the_under_construction_check_is_not_asked"
                                        ".<locals>.Building", {})


def test_coroutines_and_generators_are_named_not_run():
    async def work():
        return 1

    coroutine = work()
    try:
        assert safe(coroutine).text.startswith("<coroutine object")
    finally:
        coroutine.close()
    asyncio.run(asyncio.sleep(0))


def test_what_is_known_of_a_class_follows_its_changes(host_globals):
    # Names, members and the way a class's instances are written are kept per thread between
    # values: a renamed class, or a class that becomes one of the host's, must not be written
    # as it was.
    class Stamp:
        __slots__ = ("day",)

        def isoformat(self):
            return f"2020-01-{self.day:02}"

    value = Stamp()
    value.day = 2
    assert safe(value) == Described(f"{MODULE}.{Stamp.__qualname__}", {"day": 2})
    Stamp.__qualname__ = "Renamed"
    assert safe(value).type_name == f"{MODULE}.Renamed"
    Stamp.__module__ = "elsewhere"
    assert safe([value, value]) == [Described("elsewhere.Renamed", {"day": 2})] * 2
    host_globals("date", Stamp)
    assert safe(value) == datetime.date(2020, 1, 2)


def dicts_holding(item):
    """The dicts the collector knows that hold `item` as the value of "probe"."""
    return [found for found in gc.get_objects() if type(found) is dict and found.get("probe") is item]


def _deleted_added_and_set_again(cls):
    value = cls()
    del value.a
    value.late = "x"
    value.a = 2
    return value


def _dict_asked_for_first(cls):
    value = cls()
    value.__dict__
    value.b = 3
    return value


def _more_than_the_class_keys(cls):
    value = cls()
    for index in range(40):
        setattr(value, f"x{index}", index)
    return value


KEPT_INLINE = sys.version_info >= (3, 11)  # before, every instance has its dict from the start


@pytest.mark.parametrize(
    "build, inline",
    [
        (lambda cls: cls(), KEPT_INLINE),
        (_deleted_added_and_set_again, KEPT_INLINE),
        (_dict_asked_for_first, False),
        (_more_than_the_class_keys, False),
    ],
    ids=["set_in_init", "deleted_added_and_set_again", "dict_asked_for_first", "more_than_the_class_keys"],
)
def test_attributes_are_read_where_the_object_keeps_them(build, inline):
    # An object that keeps its attributes inline must not be given a dict by being described:
    # the program's own attribute access to it would change for good.
    class Kept:
        def __init__(self):
            self.a = 1
            self.probe = [1]

    value, twin = build(Kept), build(Kept)
    assert bool(dicts_holding(value.probe)) is not inline
    described = safe(value)
    assert list(described.attributes.items()) == list(twin.__dict__.items())  # names, order, values
    assert bool(dicts_holding(value.probe)) is not inline


class Query:
    def __init__(self, model):
        self.model = model
        self._result_cache = None
        self.probe = [1]

    def __iter__(self):
        raise AssertionError("a query set must not be evaluated")


def test_a_query_set_is_read_where_it_keeps_its_attributes(host_globals):
    host_globals("_QuerySet_checked", True)
    host_globals("_QuerySet", Query)
    value = Query("shop.Order")
    assert safe(value) == Repr("Unevaluated queryset for: shop.Order")
    assert bool(dicts_holding(value.probe)) is not KEPT_INLINE
