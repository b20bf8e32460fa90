import sys

import pytest

from quib.trace import load_trace

if not hasattr(sys, "monitoring"):
    collect_ignore_glob = ["test_monitor*.py", "test_sessions.py", "test_assignments.py"]


@pytest.fixture
def record(tmp_path):
    """Runs `function` under a fresh monitor and returns (result, monitor, decoded trace)."""
    from quib.monitoring import Monitor

    monitors = []

    def run(function, config=None, **options):
        config = dict(config or {})
        # Only the traced program's own frames: the tests' own code stays out.
        config.setdefault("filters", {"ignore_frames": ["conftest.py", "/test_"]})
        monitor = Monitor(db_path=tmp_path / "db.sqlite3", config=config, **options)
        monitors.append(monitor)
        monitor.start()
        try:
            result = function()
        finally:
            monitor.stop()
        return result, monitor, load_trace(monitor.build_trace())

    yield run
    for monitor in monitors:
        monitor.stop()


def frames_of(trace, thread_name=None):
    """The frame records of one thread (by its name; default: the first thread)."""
    for thread in trace.threads:
        if thread_name is None or thread.name == thread_name:
            return [r for r in thread.records if r.get("type") == "frame"]
    raise AssertionError(f"no thread {thread_name!r} in {[t.name for t in trace.threads]}")


def events(records):
    return [(r["event"], r["co_name"]) for r in records]
