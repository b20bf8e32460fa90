"""Recording never changes the program: values are described without running its code, and a
record is never dropped for its values."""

import datetime
import gc
import logging
import warnings
import weakref

import pytest

from quib.serialize import Described, Truncated

from .conftest import frames_of


class Loop:
    """A loop object whose repr reports its length by draining the iterator it wraps."""

    def __init__(self, items):
        self.items = iter(items)

    def __repr__(self):
        return f"<Loop of {len(list(self.items))}>"


class Service:
    @property
    async def ready(self):
        return True

    def __repr__(self):
        return f"<Service ready={self.ready}>"


class Guarded:
    def __init__(self):
        self.secret = 1

    def __getattribute__(self, name):
        raise PermissionError(name)

    def __repr__(self):
        raise ValueError("no repr")


class Gone:
    pass


def look_at(value):
    return 1


def drained_iterator():
    loop = Loop("abc")
    look_at(loop)
    return next(loop.items)


def async_property():
    service = Service()
    look_at(service)
    gc.collect()
    return "ok"


def failing_getattribute():
    guarded = Guarded()
    look_at(guarded)
    return "ok"


def dead_proxy():
    target = Gone()
    proxy = weakref.proxy(target)
    del target
    gc.collect()
    look_at(proxy)
    return "ok"


def deep_list():
    value = []
    for _ in range(3000):
        value = [value]
    look_at(value)
    return "ok"


@pytest.mark.parametrize(
    "program, result, check",
    [
        (drained_iterator, "a", lambda value: value.type_name.endswith(".Loop")),
        (async_property, "ok", lambda value: value.type_name.endswith(".Service")),
        (failing_getattribute, "ok", lambda value: value == Described(f"{__name__}.Guarded", {"secret": 1})),
        (dead_proxy, "ok", lambda value: value is not None),
        (deep_list, "ok", lambda value: value == Truncated("builtins.list exceeded the nesting depth that can be recorded")),
    ],
    ids=["drained-iterator", "async-property", "failing-getattribute", "dead-proxy", "deep-list"],
)
def test_the_program_behaves_the_same_and_every_record_is_there(record, caplog, program, result, check):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine never awaited would fail the program
        with caplog.at_level(logging.DEBUG):
            assert program() == result  # untraced
            recorded, _, trace = record(program)
    assert recorded == result
    assert caplog.records == []
    frames = frames_of(trace)
    calls = [r for r in frames if r["co_name"] == "look_at"]
    assert [r["event"] for r in calls] == ["call", "return"]
    assert check(calls[0]["locals"]["value"])
    assert [r["event"] for r in frames if r["co_name"] == program.__name__] == ["call", "return"]


class Kept:
    def __init__(self):
        self.probe = [1]


def dicts_holding(item):
    return [found for found in gc.get_objects() if type(found) is dict and found.get("probe") is item]


def test_a_recorded_object_keeps_its_attributes_where_they_were(record):
    # From 3.11 on, an instance keeps its attributes inline until its __dict__ is asked for, and
    # from then on the program's attribute access to it takes the dict's slower path.
    kept = Kept()
    had_dict = bool(dicts_holding(kept.probe))
    _, _, trace = record(lambda: look_at(kept))
    call = next(r for r in frames_of(trace) if r["co_name"] == "look_at")
    assert call["locals"]["value"] == Described(f"{__name__}.Kept", {"probe": [1]})
    assert bool(dicts_holding(kept.probe)) is had_dict


class Stamp:
    __slots__ = ("day",)

    def __init__(self, day):
        self.day = day

    def isoformat(self):
        return f"2020-01-{self.day:02}"


def stamps(rebind):
    stamp = Stamp(2)
    look_at(stamp)
    look_at(Stamp)  # a class: its record stores the host's profiler flag
    look_at(stamp)
    rebind()
    look_at(stamp)
    return "ok"


def test_a_host_class_rebound_between_records_is_used_from_the_next_record(record, monkeypatch):
    # The host's classes are kept from one record to the next; a record after the host rebinds
    # one of them must be written against the new one.
    from quib import serialize

    _, _, trace = record(lambda: stamps(lambda: monkeypatch.setattr(serialize, "date", Stamp)))
    seen = [r["locals"]["value"] for r in frames_of(trace) if r["co_name"] == "look_at" and r["event"] == "call"]
    described = Described(f"{__name__}.Stamp", {"day": 2})
    assert [seen[0], seen[2], seen[3]] == [described, described, datetime.date(2020, 1, 2)]


def test_the_repr_policy_stays_available(record):
    _, _, trace = record(lambda: look_at(Loop("abc")), config={"value_policy": "repr"})
    call = next(r for r in frames_of(trace) if r["co_name"] == "look_at")
    assert call["locals"]["value"].text == "<Loop of 3>"


def test_a_value_policy_of_the_wrong_kind_is_refused(tmp_path):
    from quib.profiler import Profiler

    with pytest.raises(ValueError, match='value_policy must be "safe" or "repr"'):
        Profiler(db_path=tmp_path / "db.sqlite3", config={"value_policy": "fast"}).start()



def churn(rounds):
    total = 0
    for n in range(rounds):
        total += look_at(f"{n:06d}" + "x" * 20_000)  # a new 20 KB text each time: never interned
    return total


def test_a_trace_past_its_size_cap_is_cut_once_and_kept(tmp_path, caplog):
    from quib.profiler import Profiler
    from quib.trace_container import read_container

    profiler = Profiler(db_path=tmp_path / "db.sqlite3", config={"max_trace_mb": 1})
    with caplog.at_level(logging.WARNING, logger="quib"):
        profiler.start()
        try:
            assert churn(300) == 300  # the program runs to its end
            first = profiler.native_profiler.trace_id
            profiler.save()
            assert churn(3) == 3  # the next trace starts whole
        finally:
            profiler.stop()
        profiler.save()
    raw = tmp_path / "raw"
    cut = read_container(raw / f"{first}.quib")
    assert cut.trace_metadata["cut"] == "max_trace_mb"
    frames = sum(len(thread.frames) for thread in cut.threads.values())
    assert 40 < frames < 300, frames  # about 1 MiB of 20 KB records
    warnings = [r.getMessage() for r in caplog.records if "max_trace_mb" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].startswith(f"Quib stopped recording trace {first}: it reached max_trace_mb")
    [later] = [path for path in raw.glob("*.quib") if path.stem != first]
    whole = read_container(later)
    assert "cut" not in whole.trace_metadata
    assert sum(len(thread.frames) for thread in whole.threads.values()) == 8  # churn and three look_at
