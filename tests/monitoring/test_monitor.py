"""Recording through sys.monitoring: what the six events become, and what is never disturbed."""

import os
import sys
import threading

import pytest

import _quib
from quib import db, trace_container
from quib.monitoring import Monitor
from quib.serialize import Described, load_msgpack
from quib.trace import load_trace

from . import traced_program
from .conftest import events, frames_of

_quib_testing = pytest.importorskip("_quib_testing")

PROGRAM_FILE = traced_program.__file__
DISABLE = sys.monitoring.DISABLE


def test_records_every_kind_of_event(record):
    result, _, trace = record(traced_program.program)
    assert result == ([0, -1, 2], "caught bad value", 3, [20])
    main = frames_of(trace, "MainThread")
    seen = events(main)
    assert seen[0] == ("call", "program") and seen[-1] == ("return", "program")
    generator = [kind for kind, name in seen if name == "numbers"]
    assert generator == ["call", "yield", "throw", "yield", "resume", "yield", "throw", "unwind"]
    unwind = next(r for r in main if r["event"] == "unwind" and r["co_name"] == "fails")
    # Exceptions are described by their type and args (the safe value policy runs no repr).
    assert unwind["exception"] == Described("builtins.ValueError", {}, ("bad value",)) and "arg" not in unwind
    thrown = next(r for r in main if r["event"] == "throw")
    assert thrown["exception"] == Described("builtins.KeyError", {}, ("k",))
    assert ("return", "catcher") in seen and seen.count(("call", "countdown")) == 4
    assert events(frames_of(trace, "worker")) == [
        ("call", "worker"), ("call", "leaf"), ("return", "leaf"), ("return", "worker")
    ]
    # Library code (threading) and quib's own code are not recorded.
    paths = {r["path"].rsplit(":", 1)[0] for thread in trace.threads for r in thread.records}
    assert paths == {os.path.relpath(PROGRAM_FILE)}


def test_runs_pair_up_and_call_sites_name_the_caller(record):
    _, _, trace = record(traced_program.program)
    for thread in trace.threads:
        stack = []
        for r in frames_of(trace, thread.name):
            if r["event"] in ("call", "resume", "throw"):
                site = r["user_code_call_site"]
                assert (site and site["call_frame_id"]) == (stack[-1] if stack else None)
                stack.append(r["frame_id"])
            else:
                assert stack.pop() == r["frame_id"]
        assert stack == []


def test_the_program_behaves_the_same(record):
    def program():
        outcomes = []
        for call in (lambda: traced_program.fails("x"), lambda: traced_program.countdown(50), traced_program.program):
            try:
                outcomes.append(call())
            except ValueError as error:
                outcomes.append(repr(error))
        return outcomes

    expected = program()
    result, _, _ = record(program)
    assert result == expected


def test_a_frame_running_before_recording_began_writes_no_return(tmp_path):
    monitor = Monitor(db_path=tmp_path / "db.sqlite3", config={"filters": {"ignore_frames": ["/test_"]}})
    try:
        assert traced_program.around(monitor.start) == 2
    finally:
        monitor.stop()
    assert events(frames_of(load_trace(monitor.build_trace()))) == [("call", "leaf"), ("return", "leaf")]


def test_a_generator_started_before_recording_resumes_in_a_run_of_its_own(record):
    generator = traced_program.numbers(2)
    next(generator)
    _, _, trace = record(lambda: next(generator))
    assert events(frames_of(trace)) == [("resume", "numbers"), ("call", "leaf"), ("return", "leaf"),
                                        ("yield", "numbers")]


def test_the_saved_file_reads_back(tmp_path):
    monitor = Monitor(db_path=tmp_path / "db.sqlite3", config={})
    with monitor:
        traced_program.countdown(5)
    [stored] = db.list_traces(tmp_path / "db.sqlite3")
    assert stored.id == monitor.saved_trace_id
    container = trace_container.read_container(stored.path(tmp_path / "db.sqlite3"))
    records = [load_msgpack(f, values=container.values) for t in container.threads.values() for f in t.frames]
    assert [(r["event"], r["co_name"]) for r in records if r["co_name"] == "countdown"] == (
        [("call", "countdown")] * 6 + [("return", "countdown")] * 6
    )
    assert container.trace_metadata["meta"]["config"]["use_monitoring"] is True
    # The next trace has an id of its own, so a second save cannot replace the first file.
    assert monitor.trace_id != monitor.saved_trace_id


def test_plugin_records_are_stored_beside_the_frame(record):
    plugin = {"co_names": ["leaf"], "path_fragment": "traced_program", "call_type": "leaf_call",
              "return_type": "leaf_return", "process": lambda frame, event, arg, ctx: {"seen": event}}
    _, _, trace = record(lambda: traced_program.leaf(1), {"plugins": [plugin]})
    kinds = [(r["type"], r.get("event"), r.get("seen")) for r in trace.threads[0].records]
    assert kinds == [("leaf_call", None, "call"), ("frame", "call", None), ("frame", "return", None),
                     ("leaf_return", None, "return")]


def test_code_excluded_by_the_filters_gives_only_its_plugin_records(record):
    plugin = {"co_names": ["leaf"], "path_fragment": "traced_program", "call_type": "c", "return_type": "r"}
    config = {"plugins": [plugin], "filters": {"ignore_frames": ["traced_program", "/test_", "conftest"]}}
    _, _, trace = record(lambda: [traced_program.leaf(1), traced_program.countdown(1)], config)
    assert [r["type"] for r in trace.threads[0].records] == ["c", "r"]


def test_a_matcher_that_says_no_once_does_not_switch_the_function_off(record):
    def only_odd(frame, event, arg, context):
        return frame.f_locals["x"] % 2 == 1

    plugin = {"co_names": ["leaf"], "path_fragment": "traced_program", "call_type": "c", "return_type": "r",
              "call": only_odd}
    config = {"plugins": [plugin], "filters": {"ignore_frames": ["traced_program", "/test_", "conftest"]}}
    _, _, trace = record(lambda: [traced_program.leaf(x) for x in range(4)], config)
    assert [r["type"] for r in trace.threads[0].records] == ["c", "r", "c", "r"]


def test_keyboard_interrupt_from_a_plugin_on_a_return_comes_after_the_records(record):
    def interrupt_on_return(frame, event, arg, context):
        if event == "return":
            raise KeyboardInterrupt
        return True

    interrupting = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c1", "return_type": "r1",
                    "call": interrupt_on_return}
    other = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c2", "return_type": "r2"}
    def program():
        try:
            traced_program.leaf(1)
        except KeyboardInterrupt:
            return "interrupted"

    result, _, trace = record(program, {"plugins": [interrupting, other]})
    assert result == "interrupted"
    kinds = [(r["type"], r.get("event")) for r in trace.threads[0].records]
    # The frame returned and its records are kept; the interrupt that then leaves it from its return
    # point is not recorded as a second exit.
    assert kinds == [("c1", None), ("c2", None), ("frame", "call"), ("frame", "return"), ("r2", None)]


def test_keyboard_interrupt_from_a_plugin_on_a_call_ends_the_event(record):
    def interrupt(*args):
        raise KeyboardInterrupt

    plugin = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c", "return_type": "r", "call": interrupt}
    with pytest.raises(KeyboardInterrupt):
        record(lambda: traced_program.leaf(1), {"plugins": [plugin]})


def test_worker_threads_are_not_recorded(record):
    def program():
        def as_worker():
            _quib.set_current_thread_quib_worker(True)
            traced_program.leaf(1)

        thread = threading.Thread(target=as_worker, name="quib-worker")
        thread.start()
        thread.join()
        return traced_program.leaf(2)

    _, _, trace = record(program)
    assert [t.name for t in trace.threads] == ["MainThread"]


def test_a_thread_inheriting_a_finished_threads_slot_is_recorded_as_itself(record):
    # The second thread gets the first one's per-thread index back; its slot must start fresh: its
    # own thread id and name, its own frame store, nothing of the first thread's frames.
    def program():
        indices = []

        def run(name, work):
            def body():
                indices.append(_quib_testing.thread_identity()[0])
                work()

            thread = threading.Thread(target=body, name=name)
            thread.start()
            thread.join()

        run("first", lambda: traced_program.worker([]))
        run("second", lambda: traced_program.countdown(2))
        return indices

    indices, _, trace = record(program)
    assert indices[0] == indices[1]
    threads = {t.name: t for t in trace.threads}
    assert set(threads) == {"first", "second"}
    assert threads["first"].thread_id != threads["second"].thread_id
    assert threads["first"].token != threads["second"].token
    assert events(frames_of(trace, "first")) == [
        ("call", "worker"), ("call", "leaf"), ("return", "leaf"), ("return", "worker")
    ]
    assert events(frames_of(trace, "second")) == [("call", "countdown")] * 3 + [("return", "countdown")] * 3
    site = frames_of(trace, "second")[0]["user_code_call_site"]
    assert (site and site["call_frame_id"]) is None  # no caller left over from the first thread


def test_values_are_recorded(record):
    _, _, trace = record(lambda: traced_program.leaf(21))
    call, ret = frames_of(trace)
    assert call["locals"] == {"x": 21} and call["arg"] is None and ret["arg"] == 42


@pytest.fixture
def native(tmp_path):
    """A QuibMonitor that no tool calls: its callbacks are called by hand."""
    return _quib.register_monitor(str(tmp_path / "db.sqlite3"), {"filters": {"ignore_frames": ["ignored"]}}, "t", False)


def code_in(file_name, name="handler"):
    namespace = {}
    exec(compile(f"def {name}():\n    return 1\n", file_name, "exec"), namespace)
    return namespace[name].__code__


def callbacks(monitor, code):
    """Each callback, called for `code` the way the interpreter calls it."""
    error = ValueError("x")
    return {
        "start": lambda: monitor.monitor_pystart(code, 0),
        "resume": lambda: monitor.monitor_pyresume(code, 0),
        "return": lambda: monitor.monitor_pyreturn(code, 0, None),
        "yield": lambda: monitor.monitor_pyyield(code, 0, None),
        "unwind": lambda: monitor.monitor_pyunwind(code, 0, error),
        "throw": lambda: monitor.monitor_pythrow(code, 0, error),
    }


def test_disable_only_where_the_interpreter_accepts_it_and_only_while_active(native):
    code = code_in("/srv/app/ignored.py")
    inactive = {name: call() for name, call in callbacks(native, code).items()}
    assert inactive == dict.fromkeys(inactive, None)
    native.set_active(True)
    active = {name: call() for name, call in callbacks(native, code).items()}
    assert active == {"start": DISABLE, "resume": DISABLE, "return": DISABLE, "yield": DISABLE,
                      "unwind": None, "throw": None}
    assert native.code_metadata_cache_size == 1


def test_in_idle_mode_the_idle_filter_answers_even_for_code_known_as_excluded(native):
    code = code_in("/srv/app/ignored.py")
    assert native.monitor_pystart(code, 0) is None  # judged excluded, and known as such from now on
    try:
        native.end_session(3)  # idle mode from here on, whether or not the tool could be kept armed
        assert native.monitor_pystart(code, 0) is DISABLE
        assert native.monitor_pyunwind(code, 0, ValueError("x")) is None
    finally:
        _quib.take_idle_monitor()


def test_switching_off_during_a_callback_drops_its_disable(tmp_path):
    monitor = None
    switching = [True]

    def switch_off(frame, event, arg, context):
        if switching[0]:
            monitor.set_active(False)
        return True

    # A plug-in that looks only at returns: a start of its function has nothing to record and
    # would be switched off, but the monitor was switched off while the callback ran.
    plugin = {"co_names": ["handler"], "path_fragment": "ignored", "call_type": "c", "return_type": "r",
              "events": ["return"], "call": switch_off}
    config = {"plugins": [plugin], "filters": {"ignore_frames": ["ignored"]}}
    monitor = _quib.register_monitor(str(tmp_path / "db.sqlite3"), config, "t", False)
    code = code_in("/srv/app/ignored.py")
    monitor.set_active(True)
    assert monitor.monitor_pystart(code, 0) is None
    monitor.set_active(True)
    switching[0] = False
    assert monitor.monitor_pystart(code, 0) is DISABLE


def test_excluded_code_past_the_cache_limit_still_works(native):
    native.set_active(True)
    codes = [code_in(f"/srv/app/ignored_{i}.py") for i in range(4100)]
    assert all(native.monitor_pystart(code, 0) is DISABLE for code in codes)
    assert native.code_metadata_cache_size == 4096
    assert native.monitor_pystart(codes[-1], 0) is DISABLE  # judged again, not cached


def test_code_without_a_file_name_is_never_cached(native, tmp_path):
    # Generated code without a file name, called from attrs' code generator, is not recorded; whether
    # it is depends on its caller, so it is judged at every event and never cached.
    namespace = {}
    exec(compile("def generated():\n    return 1\n", "", "exec"), namespace)
    exec(compile("def make(f):\n    return f()\n", "/v/lib/site/attr/_make.py", "exec"), namespace)
    native.set_active(True)

    def start_generated():
        return native.monitor_pystart(namespace["generated"].__code__, 0)

    namespace["start"] = start_generated
    exec(compile("def call_from_attrs():\n    return start()\n", "/v/lib/site/attr/_make.py", "exec"), namespace)
    assert namespace["call_from_attrs"]() is DISABLE
    assert native.code_metadata_cache_size == 0 and native.full_code_metadata_cache_size == 0
    assert native.end_session(3) is False  # a location was switched off outside the filters


def test_wrong_callback_arguments_raise(native):
    with pytest.raises(TypeError, match="'code'"):
        native.monitor_pystart(len, 0)
    with pytest.raises(TypeError, match="'instruction_offset'"):
        native.monitor_pyunwind(code_in("/a.py"), None, ValueError())
    with pytest.raises(TypeError):
        type(native)()


def test_an_internal_failure_stops_the_monitor_once(tmp_path):
    reports = []
    previous_hook, sys.unraisablehook = sys.unraisablehook, reports.append
    monitor = Monitor(db_path=tmp_path / "db.sqlite3", config={})
    try:
        monitor.start()
        _quib_testing.monitor_poison_stores(monitor.native)
        assert traced_program.leaf(2) == 4  # the program goes on
        events_after = sys.monitoring.get_events(monitor.tool_id)
        assert traced_program.catcher() == "caught bad value"
    finally:
        sys.unraisablehook = previous_hook
        monitor.stop()
    native = monitor.native
    assert native.panicked is True
    assert events_after == 0  # the tool's events were switched off
    assert len(reports) == 1 and type(reports[0].exc_value).__name__ == "InternalPanic"
    assert reports[0].object == "Quib stopped tracing after an internal error"
    assert callbacks(native, code_in("/a.py"))["unwind"]() is None
    native.set_active(True)
    assert callbacks(native, code_in("/a.py"))["start"]() is DISABLE
    assert native.end_session(3) is False
    assert native.save() is None
    with pytest.raises(RuntimeError, match="no trace is available"):
        native.build_trace()


@pytest.mark.parametrize(
    "arguments, error, name",
    [
        ((1, {}, "s", False), TypeError, "db_path"),
        (("d", [], "s", False), TypeError, "config"),
        (("d", {}, None, False), TypeError, "source"),
        (("d", {}, "s", 0), TypeError, "one_trace_per_test"),
        (("d", {}, "s", False, 5), TypeError, "name"),
        (("d", {"max_value_mb": -1}, "s", False), ValueError, "max_value_mb"),
        (("d", {"filters": {"include_frames": "x"}}, "s", False), TypeError, "include_frames"),
        (("d", {"line_events": "yes"}, "s", False), TypeError, None),
    ],
)
def test_bad_arguments_fail_construction(arguments, error, name):
    with pytest.raises(error, match=name):
        _quib.register_monitor(*arguments)


@pytest.mark.parametrize(
    "trace_points, targets",
    [
        (None, False),
        (["main"], False),
        ({"on_return": "main"}, False),
        ({"on_return": [1, None]}, False),
        ({"on_return": [1, "main"]}, True),
    ],
)
def test_trace_points_are_read_leniently(tmp_path, trace_points, targets):
    config = {} if trace_points is None else {"trace_points": trace_points}
    monitor = _quib.register_monitor(str(tmp_path / "db"), config, "t", False)
    assert monitor.has_trace_points is targets


def test_surface_of_the_native_monitor(native):
    assert (native.active, native.panicked, native.tool_id, native.line_events) == (False, False, 3, False)
    assert native.trace_id == native.root_trace_id and native.trace_id.startswith("trc_")
    assert native.writer_circuit_open is False and native.flush_subtree_bytes == 500 * 1024 * 1024
    assert native._python_serializer_code_paths == []
    native.tool_id = 4
    assert native.tool_id == 4
    with pytest.raises(OverflowError):
        native.tool_id = 256
    assert type(native).panicked.__doc__ == "Whether a callback panicked and tracing stopped without a trace."


def test_set_timestamp_restarts_the_capture_only_before_frames(native):
    native.set_timestamp(1000.5)
    trace = trace_container.read_container(native.build_trace())
    assert trace.timestamp == 1000.5
    with pytest.raises(TypeError, match="value"):
        native.set_timestamp("soon")
