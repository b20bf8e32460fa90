"""Assignments recorded through instruction events ("line_events"): one line record per stored name,
read back from the frame at the next callback, and every other instruction location switched off
at its first report."""

import dis
import functools
import shutil
import subprocess
import sys
import threading
import types
from pathlib import Path

import pytest

import _quib
from quib import db
from quib.trace import load_trace

from . import assigning_program as program
from .conftest import frames_of

_quib_testing = pytest.importorskip("_quib_testing")

LINE_EVENTS = {"line_events": True}
PROGRAMS = Path(__file__).resolve().parent / "programs"


def assignments(records, co_name=None):
    return [tuple(r["assign"]) for r in records
            if r.get("event") == "line" and (co_name is None or r["co_name"] == co_name)]


def store_offsets(code):
    return {i.offset for i in dis.get_instructions(code) if i.opname in (
        "STORE_FAST", "STORE_DEREF", "STORE_GLOBAL", "STORE_FAST_LOAD_FAST", "STORE_FAST_STORE_FAST")}


def record_counted(record, function, config=LINE_EVENTS):
    """Records `function` with the INSTRUCTION callback wrapped in a counter of its calls per
    (code, offset)."""
    counts = {}

    def counted():
        native = monitor_of[0].native
        callback, seen = _quib_testing.counting_callback(native.monitor_instruction)
        counts["seen"] = seen
        sys.monitoring.register_callback(monitor_of[0].tool_id, sys.monitoring.events.INSTRUCTION, callback)
        return function()

    monitor_of = []
    from quib import monitoring
    original = monitoring.Monitor.start

    def start(self):
        original(self)
        monitor_of.append(self)

    monitoring.Monitor.start = start
    try:
        result, monitor, trace = record(counted, config)
    finally:
        monitoring.Monitor.start = original
    return result, monitor, trace, counts["seen"]


def test_a_store_is_one_line_record_and_other_locations_report_once(record):
    def run():
        return [program.assign_one() for _ in range(5)]

    result, monitor, trace, counts = record_counted(record, run)
    assert result == [1] * 5
    main = frames_of(trace)
    assert assignments(main) == [("a", 1)] * 5
    line = next(r for r in main if r["event"] == "line")
    call = next(r for r in main if r["event"] == "call" and r["co_name"] == "assign_one")
    assert line["frame_id"] == call["frame_id"] and line["type"] == "frame"
    assert line["qualname"].endswith("assigning_program.assign_one")
    assert line["path"].endswith(f"assigning_program.py:{program.assign_one.__code__.co_firstlineno + 1}")
    assert set(line) == {"path", "co_name", "qualname", "event", "frame_id", "timestamp", "type", "assign"}
    # Every location that stores nothing, in any code the callback saw (the program's, the test's,
    # quib's own), cost one callback; the store cost one per execution.
    stores = store_offsets(program.assign_one.__code__)
    for (code, offset), count in counts.items():
        if code is program.assign_one.__code__ and offset in stores:
            assert count == 5
        else:
            assert count == 1, (code, offset)
    assert _quib_testing.pending_assignments(monitor.native) == (False, 0)
    assert _quib._current_thread_hook_state() & 4 == 0


def test_records_fall_between_the_calls_and_returns_of_their_frame(record):
    _, _, trace = record(lambda: program.loops_and_closure(3), LINE_EVENTS)
    main = frames_of(trace)
    names = [(r["event"], r["co_name"], r.get("assign")) for r in main]
    outer = [a for e, n, a in names if e == "line" and n == "loops_and_closure"]
    assert [tuple(a) for a in outer] == [
        ("total", 0), ("step", 10), ("add", outer[2][1]),
        ("i", 0), ("COUNTER", 10), ("i", 1), ("COUNTER", 21), ("i", 2), ("COUNTER", 33),
    ]
    assert assignments(main, "add") == [("total", 10), ("total", 21), ("total", 33)]
    # Each line record sits inside its own frame's run.
    open_ids = []
    for r in main:
        if r["event"] in ("call", "resume"):
            open_ids.append(r["frame_id"])
        elif r["event"] in ("return", "unwind", "yield"):
            assert open_ids.pop() == r["frame_id"]
        else:
            assert r["frame_id"] == open_ids[-1]


def test_a_global_is_read_from_the_globals_and_a_deleted_one_writes_nothing(record):
    def run():
        for _ in range(2):
            program.set_and_delete_global()
        program.COUNTER = 0

    _, _, trace, counts = record_counted(record, run)
    # The first run reports the deletion as an instruction of its own, after the store; the
    # second, with that location off, deletes the global before the next event.
    assert assignments(frames_of(trace)) == [("COUNTER", 2)]


def test_a_two_name_store_writes_both_names_in_instruction_order(record):
    result, _, trace = record(lambda: program.swap(1, 2), LINE_EVENTS)
    assert result == (2, 1)
    stored = [i.argval for i in dis.get_instructions(program.swap) if i.opname.startswith("STORE_FAST")]
    if sys.version_info >= (3, 13):
        assert stored == [("b", "a")]  # one instruction stores both
    assert assignments(frames_of(trace)) == [("b", 1), ("a", 2)]


def test_the_second_name_waits_while_a_finalizer_runs_inside_the_store(record):
    log = []
    result, monitor, trace = record(lambda: program.swap_releasing(1, 2, log), LINE_EVENTS)
    assert result == (1, 2) and log == ["finalized"]
    body = [(r["event"], r["co_name"], r.get("assign") and tuple(r["assign"])) for r in frames_of(trace)]
    start = body.index(("call", "__del__", None))
    # b is stored first and released the Finalized; a is written once the frame moved on.
    assert body[start - 1] == ("line", "swap_releasing", ("b", 2))
    end = body.index(("return", "__del__", None))
    assert ("line", "swap_releasing", ("a", 1)) in body[end:]
    assert _quib_testing.pending_assignments(monitor.native) == (False, 0)


def test_names_the_compiler_made_up_are_never_recorded(record):
    code = program.swap.__code__
    renamed = code.replace(co_varnames=tuple("@" + name if name == "b" else name for name in code.co_varnames))
    hidden_swap = types.FunctionType(renamed, program.swap.__globals__, "swap")
    result, _, trace = record(lambda: hidden_swap(1, 2), LINE_EVENTS)
    assert result == (2, 1)
    assert assignments(frames_of(trace)) == [("a", 2)]


def test_pending_assignments_are_dropped_when_the_stack_is_nearly_exhausted(record):
    near_the_end = functools.partial(_quib_testing.set_stack_remaining, 160 * 1024)

    def run():
        # The first run reports every location (its store completes at the next one); in the
        # second only the store reports before the stack is nearly gone, and the frame's return
        # drops it.
        results = []
        for _ in range(2):
            try:
                results.append(program.assign_then(near_the_end))
            finally:
                _quib_testing.restore_stack_floor()
        return results

    result, monitor, trace = record(run, LINE_EVENTS)
    assert result == [1, 1]
    main = frames_of(trace)
    assert assignments(main) == [("a", 1)]
    returns = [r for r in main if r["event"] == "return"]
    assert [r.get("values_omitted") for r in returns] == ["stack_limit", "stack_limit"]
    assert _quib_testing.pending_assignments(monitor.native) == (False, 0)
    assert _quib._current_thread_hook_state() & 4 == 0


@pytest.fixture
def attrs_caller(tmp_path, monkeypatch):
    """A module whose path ends in attr/_make.py, as attrs's own that runs the code it generates."""
    package = tmp_path / "fakeattrs" / "attr"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "_make.py").write_text("def call(function, n):\n    return function(n)\n")
    monkeypatch.syspath_prepend(str(tmp_path / "fakeattrs"))
    for name in ("attr", "attr._make"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import attr._make as make

    yield make
    for name in ("attr", "attr._make"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("from_attrs", [False, True])
def test_code_without_a_file_name_is_judged_at_each_store(record, attrs_caller, from_attrs):
    namespace = {}
    exec(compile("def anonymous(n):\n    for i in range(n):\n        x = i * 2\n    return x\n", "", "exec"), namespace)
    anonymous = namespace["anonymous"]
    call = attrs_caller.call if from_attrs else (lambda function, n: function(n))
    result, _, trace, counts = record_counted(record, lambda: call(anonymous, 3))
    assert result == 4
    got = [a for thread in trace.threads for a in assignments(thread.records)]
    stores = store_offsets(anonymous.__code__)
    store_counts = sorted(c for (code, offset), c in counts.items() if code is anonymous.__code__ and offset in stores)
    if from_attrs:
        assert got == []
        assert store_counts == [1, 1]  # judged at each store, then switched off
    else:
        assert got == [("i", 0), ("x", 0), ("i", 1), ("x", 2), ("i", 2), ("x", 4)]
        assert store_counts == [3, 3]


def test_each_thread_writes_its_own_assignments(record):
    results = {}

    def run():
        worker = threading.Thread(target=lambda: results.setdefault("worker", program.swap(3, 4)), name="worker")
        worker.start()
        worker.join()
        return program.swap(1, 2)

    _, _, trace = record(run, LINE_EVENTS)
    assert assignments(frames_of(trace, "MainThread")) == [("b", 1), ("a", 2)]
    assert assignments(frames_of(trace, "worker")) == [("b", 3), ("a", 4)]


def test_a_real_program_recorded_with_assignments_reads_back_in_order(tmp_path):
    """Loops, a closure, a global and a thread, through `quib run --assignments`: the program's
    output is the plain run's, and each frame's assignments read back in the order they happened."""
    shutil.copy(PROGRAMS / "stock.py", tmp_path / "stock.py")

    def run(*args):
        return subprocess.run([sys.executable, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)

    plain = run("stock.py")
    recorded = run("-m", "quib", "run", "--assignments", "stock.py")
    assert recorded.returncode == plain.returncode == 0
    assert recorded.stdout == plain.stdout
    assert "quib: saved trace trc_" in recorded.stderr

    [stored] = db.list_traces(tmp_path / ".quib" / "db.sqlite3")
    trace = load_trace(stored.path(tmp_path / ".quib" / "db.sqlite3"))
    by_frame = {}
    for thread in trace.threads:
        for r in thread.records:
            if r.get("event") == "line":
                by_frame.setdefault(r["co_name"], []).append(tuple(r["assign"]))
    assert by_frame["restock"] == [
        ("item", "apple"), ("count", 3), ("current", 0), ("MOVES", 1),
        ("item", "pear"), ("count", 2), ("current", 0), ("MOVES", 2),
        ("item", "apple"), ("count", 1), ("current", 3), ("MOVES", 3),
    ]
    assert [name for name, _ in by_frame["value"]] == ["total", "price", "item", "line", "total", "item", "line", "total"]
    assert [v for name, v in by_frame["value"] if name == "total"] == [0, 11.0, 21.0]
    assert by_frame["price"] == [("discount", 1), ("discount", 2)]  # a cell of the closure
    assert by_frame["make_pricer"][0] == ("discount", 0)
    assert by_frame["audit"] == [("item", "apple"), ("count", 4), ("item", "pear"), ("count", 2)]

    shown = run("-m", "quib", "show", "--no-durations")
    assert shown.returncode == 0
    lines = shown.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if "__main__.restock(" in line)
    depth = len(lines[start]) - len(lines[start].lstrip())
    assert [line.strip() for line in lines[start + 1:start + 5]] == [
        "line 22: item = 'apple'", "line 22: count = 3", "line 23: current = 0", "line 25: MOVES = 1",
    ]
    assert all(len(line) - len(line.lstrip()) == depth + 2 for line in lines[start + 1:start + 13])


def test_assignments_need_the_monitor_engine(tmp_path):
    (tmp_path / "empty.py").write_text("")
    done = subprocess.run([sys.executable, "-m", "quib", "run", "--engine", "profile", "--assignments", "empty.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "--assignments needs the monitor engine" in done.stderr


def test_a_store_waiting_for_its_value_reports_its_reference_to_the_garbage_collector(tmp_path):
    # The waiting store holds a reference of its own to its frame (besides the frame's call
    # entry); a reference the collector is not shown counts as one from outside, and a cycle
    # through the frame's locals back to the monitor could never be collected.
    import gc
    import time

    from quib.monitoring import Monitor

    gate, frames = threading.Lock(), []
    monitor = Monitor(db_path=tmp_path / "db.sqlite3",
                      config={**LINE_EVENTS, "filters": {"ignore_frames": ["conftest.py", "/test_"]}})

    def references_to_worker_frame():
        return sum(r is frames[1] for r in gc.get_referents(monitor.native)) if len(frames) == 2 else 0

    monitor.start()
    try:
        program.store_then_block(gate, frames)  # every location but the store reports once and goes off
        gate.release()
        gate.acquire()
        worker = threading.Thread(target=program.store_then_block, args=(gate, frames))
        worker.start()
        deadline = time.monotonic() + 10
        while references_to_worker_frame() < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        seen = references_to_worker_frame()
        gate.release()
        worker.join()
    finally:
        monitor.stop()
    assert seen == 2  # the call entry's and the waiting store's
