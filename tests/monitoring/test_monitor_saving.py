"""The monitor's traces: test boundaries of one-trace-per-test mode, and trace points, which save one
function's call as a trace of its own when it returns."""

import msgpack
import pytest

import quib.monitoring
from quib import db
from quib.monitoring import Monitor
from quib.serialize import load_msgpack

from recording import flush_program
from recording.flush_reading import thread_records, traces_by_id

TARGETS = ["target", "failing_target", "generator_target", "outer_target", "saving_target"]


def run_test(name):
    return flush_program.leaf(len(name), "t")


def test_each_test_becomes_a_trace_and_what_came_before_is_dropped(tmp_path):
    boundaries = {
        "co_names": ["run_test"], "path_fragment": "test_monitor_saving.py",
        "call_type": "start_test", "return_type": "end_test",
        "process": lambda frame, event, arg, context: {"test_name": frame.f_locals["name"]},
    }
    db_path = tmp_path / "db.sqlite3"
    monitor = Monitor(db_path=db_path, config={"plugins": [boundaries], "filters": {"ignore_frames": ["conftest"]}},
                      one_trace_per_test=True)
    monitor.start()
    try:
        flush_program.leaf(0, "before")  # before any test: dropped
        run_test("first")
        flush_program.leaf(1, "between")  # after a test's end: belongs to no test
        run_test("second")
    finally:
        monitor.stop()
    traces = {t.name: t for t in db.list_traces(db_path)}
    assert set(traces) == {"first", "second"}
    for name, trace in traces.items():
        assert trace.root_id == trace.id
        [records] = thread_records(db_path, trace).values()
        assert [(r["type"], r.get("event"), r.get("co_name")) for r in records] == [
            ("start_test", None, None), ("frame", "call", "run_test"),
            ("frame", "call", "leaf"), ("frame", "return", "leaf"),
            ("frame", "return", "run_test"), ("end_test", None, None),
        ]
        assert records[2]["locals"] == {"i": len(name), "payload": "t"}


@pytest.fixture
def trace_points(tmp_path, monkeypatch):
    """Records `function` with the trace points; returns (monitor, the host calls' arguments)."""
    calls = []
    real = quib.monitoring._save_trace_point_from_native

    def save(*arguments):
        calls.append(arguments)
        return real(*arguments)

    monkeypatch.setattr(quib.monitoring, "_save_trace_point_from_native", save)

    def run(function, **config):
        config = {"filters": {"ignore_frames": ["conftest", "/test_"]}, "trace_points": {"on_return": TARGETS},
                  "flush_subtree_mb": False, "sqlite_busy_timeout": 7, **config}
        monitor = Monitor(db_path=tmp_path / "db.sqlite3", config=config, source="tests")
        monitor.start()
        try:
            function(monitor)
        finally:
            monitor.stop()
        return monitor, calls

    return run


def shape(frames):
    return [(r["event"], r["co_name"]) for r in (load_msgpack(f) for f in frames) if r["type"] == "frame"]


def test_a_returning_target_saves_its_call_and_one_that_raises_saves_nothing(trace_points, tmp_path):
    monitor, calls = trace_points(lambda monitor: flush_program.calls_targets())
    assert [call[2] for call in calls] == ["target", "generator_target", "target", "target", "outer_target"]

    thread_id, frames, co_name, db_path, source, lightweight, trace_id, config, timeout, values = calls[0]
    assert thread_id.startswith("native_") and co_name == "target"
    assert (db_path, source, lightweight, trace_id, timeout) == (str(tmp_path / "db.sqlite3"), "tests", False,
                                                                 monitor.trace_id, 7)
    assert not {"filters", "trace_points", "flush_subtree_mb"} & set(config)
    assert config["use_monitoring"] is True and config["use_native"] is True
    assert isinstance(values, list) and all(type(f) is bytes for f in frames)
    assert shape(frames) == [("call", "target")] + [("call", "branch")] + [("call", "leaf"), ("return", "leaf")] * 2 + [
        ("return", "branch"), ("return", "target")
    ]
    # A generator is saved once, at its final return, with everything from its first start.
    generator = shape(calls[1][1])
    assert generator[0] == ("call", "generator_target") and generator[-1] == ("return", "generator_target")
    assert generator.count(("yield", "generator_target")) == 3 and generator.count(("resume", "generator_target")) == 3
    # A target inside a target is saved on its own, and again within the outer one.
    assert shape(calls[4][1])[0] == ("call", "outer_target") and shape(calls[4][1]).count(("call", "target")) == 2

    # Stored as traces of their own, named after the target, under the running trace.
    monitor.save()
    stored = traces_by_id(tmp_path / "db.sqlite3")
    points = [t for t in stored.values() if t.id != monitor.saved_trace_id]
    assert sorted(t.name for t in points) == sorted(call[2] for call in calls)
    assert {t.root_id for t in points} == {monitor.saved_trace_id}
    [records] = thread_records(tmp_path / "db.sqlite3", next(t for t in points if t.name == "outer_target")).values()
    assert [(r["event"], r["co_name"]) for r in records] == shape(calls[4][1])
    grouped = db.grouped_by_root(db.list_traces(tmp_path / "db.sqlite3"))
    assert grouped[0] == (stored[monitor.saved_trace_id], 0) and {depth for _, depth in grouped[1:]} == {1}


def test_a_target_whose_call_began_before_a_save_saves_nothing(trace_points):
    _, calls = trace_points(lambda monitor: flush_program.saving_target(monitor.save))
    assert calls == []


def test_a_target_returns_before_its_subtree_can_be_flushed_away(trace_points):
    # With every finished run flushed at once, the target's children are markers by the time it
    # returns, but its own call and return are saved together before the flush takes them.
    _, calls = trace_points(lambda monitor: flush_program.target(3), flush_subtree_mb=0)
    [call] = calls
    records = [msgpack.unpackb(f) for f in call[1]]
    assert [(r["type"], r.get("event"), r["co_name"]) for r in records] == [
        ("frame", "call", "target"), ("subtree_flushed", None, "branch"), ("frame", "return", "target")
    ]
