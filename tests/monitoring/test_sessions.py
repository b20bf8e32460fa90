"""Sessions: one recording after another on one sys.monitoring tool that quib keeps armed between
them with idle callbacks, and when it must give the tool back instead."""

import sys
import threading

import pytest

import _quib
from quib import monitoring
from quib.monitoring import Monitor
from quib.trace import load_trace

from . import traced_program
from .conftest import events, frames_of

_quib_testing = pytest.importorskip("_quib_testing")

IGNORE_TESTS = {"ignore_frames": ["/test_", "conftest"]}


STARTED = []


@pytest.fixture(autouse=True)
def no_tool_left_behind():
    monitoring.release_tool()
    yield
    while STARTED:
        STARTED.pop().stop()
    monitoring.release_tool()
    assert not any(sys.monitoring.get_tool(t) == "quib" for t in range(6))


@pytest.fixture
def restarts(monkeypatch):
    calls = []
    real = sys.monitoring.restart_events

    def counting():
        calls.append(1)
        real()

    monkeypatch.setattr(sys.monitoring, "restart_events", counting)
    return calls


def session(tmp_path, filters=IGNORE_TESTS, work=lambda: traced_program.countdown(2), **config):
    monitor = Monitor(db_path=tmp_path / "db.sqlite3", config={"filters": filters, **config})
    STARTED.append(monitor)
    monitor.start()
    work()
    return monitor


def test_a_session_ended_keeps_the_tool_armed_for_the_next(tmp_path, restarts):
    first = session(tmp_path)
    restarts.clear()
    tool = first.tool_id
    assert first.end_session() is True
    assert _quib.quib_tool_is_idle() and monitoring.tool_is_armed()
    assert sys.monitoring.get_tool(tool) == "quib"
    traced_program.countdown(2)  # between sessions: answered by the idle callbacks, not recorded

    second = session(tmp_path)
    assert second.tool_id == tool and not _quib.quib_tool_is_idle()
    assert restarts == []  # same filters, and nothing a session records was switched off
    second.stop()
    assert sys.monitoring.get_tool(tool) is None
    assert events(frames_of(load_trace(second.build_trace()))) == [("call", "countdown")] * 3 + [
        ("return", "countdown")
    ] * 3
    assert [r["event"] for r in frames_of(load_trace(first.build_trace()))].count("call") == 3


@pytest.mark.parametrize(
    "between, filters",
    [
        (lambda: [traced_program.leaf(i) for i in range(100)], IGNORE_TESTS),  # used up its idle allowance
        (lambda: None, {**IGNORE_TESTS, "include_frames": ["site-packages/nothing"]}),  # other filters
    ],
)
def test_the_next_session_restarts_events_when_it_might_miss_some(tmp_path, restarts, between, filters):
    assert session(tmp_path).end_session() is True
    restarts.clear()
    between()
    second = session(tmp_path, filters=filters, work=lambda: traced_program.leaf(3))
    assert restarts == [1]
    second.stop()
    assert events(frames_of(load_trace(second.build_trace()))) == [("call", "leaf"), ("return", "leaf")]


@pytest.mark.parametrize(
    "config",
    [{"line_events": True}, {"trace_points": {"on_return": ["leaf"]}}],
)
def test_sessions_that_cannot_go_idle_say_so_and_keep_recording(tmp_path, config):
    native = _quib.register_monitor(str(tmp_path / "db.sqlite3"), {"filters": IGNORE_TESTS, **config}, "t", False)
    native.set_active(True)
    assert native.end_session(3) is False
    # Not idle: events are still recorded (idle callbacks would only count them).
    native.monitor_pystart(traced_program.leaf.__code__, 0)
    native.monitor_pyunwind(traced_program.leaf.__code__, 0, ValueError("x"))
    assert [r["event"] for r in frames_of(load_trace(native.build_trace()))] == ["call", "unwind"]


def test_a_panicked_monitor_does_not_go_idle(tmp_path):
    monitor = session(tmp_path)
    _quib_testing.monitor_poison_stores(monitor.native)
    previous, sys.unraisablehook = sys.unraisablehook, lambda report: None
    try:
        traced_program.leaf(1)
    finally:
        sys.unraisablehook = previous
    assert monitor.end_session() is False
    assert not monitoring.tool_is_armed()


def test_a_session_does_not_end_while_another_thread_is_in_a_callback(tmp_path):
    inside, release = threading.Event(), threading.Event()

    def wait_inside(frame, event, arg, context):
        inside.set()
        release.wait(10)
        return True

    plugin = {"co_names": ["leaf"], "path_fragment": "traced_program", "call_type": "c", "return_type": "r",
              "events": ["call"], "call": wait_inside}
    monitor = session(tmp_path, work=lambda: None, plugins=[plugin])
    thread = threading.Thread(target=traced_program.leaf, args=(1,))
    thread.start()
    try:
        assert inside.wait(10)
        assert monitor.native.end_session(monitor.tool_id) is False
    finally:
        release.set()
        thread.join()
        monitor.stop()
    # The monitor stayed idle: the waiting thread's return was answered by the idle filter.
    records = load_trace(monitor.build_trace()).threads
    assert [r["type"] for t in records for r in t.records] == ["c", "frame"]


def test_begin_session_needs_an_armed_tool(tmp_path):
    native = _quib.register_monitor(str(tmp_path / "db.sqlite3"), {}, "t", False)
    with pytest.raises(RuntimeError, match="Quib's monitoring tool is not idle"):
        native.begin_session(3)


def test_release_tool_gives_the_armed_tool_back(tmp_path):
    monitor = session(tmp_path)
    tool = monitor.tool_id
    assert monitor.end_session() is True
    monitoring.release_tool()
    assert sys.monitoring.get_tool(tool) is None and not _quib.quib_tool_is_idle()
    assert _quib.take_idle_monitor() is None


def test_a_taken_tool_id_is_left_alone(tmp_path):
    sys.monitoring.use_tool_id(3, "someone else")
    try:
        monitor = session(tmp_path)
        assert monitor.tool_id != 3 and monitor.native.tool_id == monitor.tool_id
        monitor.stop()
        assert sys.monitoring.get_tool(3) == "someone else"
    finally:
        sys.monitoring.free_tool_id(3)


def test_one_monitor_records_one_session_at_a_time(tmp_path):
    monitor = session(tmp_path)
    try:
        with pytest.raises(RuntimeError, match="already recording"):
            monitor.start()
    finally:
        monitor.stop()
    monitor.start()  # and again after it stopped, into the same trace
    traced_program.leaf(1)
    monitor.stop()
    assert [r["co_name"] for r in frames_of(load_trace(monitor.build_trace()))] == ["countdown"] * 6 + ["leaf"] * 2
