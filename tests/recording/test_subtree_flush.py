"""Subtree flushing on both tracers: large finished subtrees leave the running trace as sub-traces
of their own, with a marker in their place, and read back together they are the whole recording."""

import logging
import subprocess
import sys
import textwrap

import pytest

from quib import db
from quib.profiler import Profiler

from . import flush_program
from .flush_reading import assert_each_record_once, shape, thread_records, traces_by_id, whole_recording

ENGINES = [
    "profile",
    pytest.param("monitor", marks=pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="needs sys.monitoring")),
]


def record(engine, db_path, function, config):
    """Records `function` with the engine and saves; returns the saved trace's id."""
    config = {"filters": {"ignore_frames": ["conftest.py", "/test_"]}, **config}
    if engine == "profile":
        recorder = Profiler(db_path=db_path, config=config)
    else:
        from quib.monitoring import Monitor

        recorder = Monitor(db_path=db_path, config=config)
    recorder.start()
    try:
        function()
    finally:
        recorder.stop()
    return recorder.save()


def main_records(db_path, trace_id):
    return thread_records(db_path, traces_by_id(db_path)[trace_id])["MainThread"]


@pytest.mark.parametrize("engine", ENGINES)
def test_with_threshold_zero_every_finished_run_moves_out_and_reads_back_whole(engine, tmp_path):
    plain_db, flushed_db = tmp_path / "plain" / "db.sqlite3", tmp_path / "flushed" / "db.sqlite3"
    plain_id = record(engine, plain_db, lambda: flush_program.work(3, 50), {"flush_subtree_mb": False})
    flushed_id = record(engine, flushed_db, lambda: flush_program.work(3, 50), {"flush_subtree_mb": 0})

    plain = main_records(plain_db, plain_id)
    assert list(traces_by_id(plain_db)) == [plain_id]
    assert not any(r["type"] == "subtree_flushed" for r in plain)

    # Every finished call went, down to the outermost: the trace holds one marker for `work`, whose
    # sub-trace holds a marker per `branch`, whose sub-traces hold a marker per `leaf`.
    [marker] = main_records(flushed_db, flushed_id)
    assert (marker["type"], marker["co_name"], marker["flushed_segment_count"]) == ("subtree_flushed", "work", 1)
    threads, used = whole_recording(flushed_db, flushed_id)
    assert shape(threads["MainThread"]) == shape(plain)
    assert_each_record_once(threads["MainThread"])
    stored = traces_by_id(flushed_db)
    assert used == set(stored) - {flushed_id} and len(used) == 1 + 3 + 3 * 4
    assert {stored[sub].root_id for sub in used} == {flushed_id}


@pytest.mark.parametrize("engine", ENGINES)
def test_siblings_flushed_together_and_the_next_sibling_starts_after_the_marker(engine, tmp_path):
    # The returns of `first` and `second` carry about 15 KB each (a list of 5000 numbers): the
    # threshold is crossed when the second returns, not before.
    db_path = tmp_path / "db.sqlite3"
    threshold = 22_500 / (1024 * 1024)
    trace_id = record(engine, db_path, lambda: flush_program.siblings(5000), {"flush_subtree_mb": threshold})
    main = main_records(db_path, trace_id)
    assert shape(main) == [
        ("frame", "call", "siblings"),
        ("subtree_flushed", None, "first"),
        ("frame", "call", "third"),
        ("frame", "return", "third"),
        ("frame", "return", "siblings"),
    ]
    marker = main[1]
    assert marker["flushed_segment_count"] == 2 and 30_000 < marker["flushed_bytes"] < 32_000
    [sub] = set(traces_by_id(db_path)) - {trace_id}
    assert marker["flushed_trace_id"] == sub
    [sub_records] = thread_records(db_path, traces_by_id(db_path)[sub]).values()
    assert [(r["event"], r["co_name"]) for r in sub_records] == [
        ("call", "first"), ("return", "first"), ("call", "second"), ("return", "second")
    ]


@pytest.mark.parametrize("engine", ENGINES)
def test_a_sub_trace_the_host_refuses_leaves_the_records_in_place(engine, tmp_path, monkeypatch, caplog):
    db_path = tmp_path / "db.sqlite3"
    refusing = True
    real = db._save_trace_metadata

    def save_trace_metadata(trace_id, **options):
        if refusing:
            raise ValueError("the database refuses")
        return real(trace_id, **options)

    monkeypatch.setattr(db, "_save_trace_metadata", save_trace_metadata)
    threshold = 22_500 / (1024 * 1024)

    def program():
        nonlocal refusing
        flush_program.siblings(5000)
        refusing = False

    with caplog.at_level(logging.WARNING, logger="quib"):
        trace_id = record(engine, db_path, program, {"flush_subtree_mb": threshold})
    main = main_records(db_path, trace_id)
    assert shape(main) == [
        ("frame", event, name)
        for event, name in [
            ("call", "siblings"), ("call", "first"), ("return", "first"), ("call", "second"), ("return", "second"),
            ("call", "third"), ("return", "third"), ("return", "siblings"),
        ]
    ]
    assert_each_record_once(main)
    # Reported once, through the event's failure path, and not tried again at every event after.
    refused = [r for r in caplog.records if r.exc_info and "the database refuses" in str(r.exc_info[1])]
    assert len(refused) == 1
    # Nothing half-stored: no sub-trace row, no sub-trace file.
    assert list(traces_by_id(db_path)) == [trace_id]
    assert sorted(p.name for p in (tmp_path / "raw").iterdir()) == [f"{trace_id}.quib"]


PROGRAM = """
def leaf(i, data):
    return i + len(data)

def subtree(n):
    data = list(range(100))
    total = 0
    for i in range(n):
        total += leaf(i, data)
    return total

def main():
    print(subtree(6000))
    print(subtree(3))

main()
"""


@pytest.mark.parametrize("engine", ENGINES)
def test_a_program_with_a_large_subtree_recorded_by_quib_run(engine, tmp_path):
    (tmp_path / "program.py").write_text(textwrap.dedent(PROGRAM))
    runs = {}
    for name, threshold in (("plain", "false"), ("flushed", "1")):
        directory = tmp_path / name
        directory.mkdir()
        (directory / "program.py").write_text(textwrap.dedent(PROGRAM))
        (directory / ".quib").mkdir()
        (directory / ".quib" / "config.toml").write_text(f"flush_subtree_mb = {threshold}\n")
        done = subprocess.run(
            [sys.executable, "-m", "quib", "run", "--engine", engine, "program.py"],
            cwd=directory, capture_output=True, text=True, timeout=300,
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout == "18597000\n303\n"
        runs[name] = directory / ".quib" / "db.sqlite3"

    [plain_trace] = db.list_traces(runs["plain"])
    [plain] = thread_records(runs["plain"], plain_trace).values()
    stored = traces_by_id(runs["flushed"])
    [root] = [t for t in stored.values() if t.root_id == t.id]
    threads, used = whole_recording(runs["flushed"], root.id)
    assert shape(threads["MainThread"]) == shape(plain)
    assert_each_record_once(threads["MainThread"])
    assert len(used) >= 2 and used == set(stored) - {root.id}
    # The main trace kept the calls that were still running and the latest `leaf` calls, with
    # markers where the earlier ones were.
    main = thread_records(runs["flushed"], root)["MainThread"]
    assert sum(r["type"] == "subtree_flushed" for r in main) >= 2 and len(main) < len(plain) // 2

    # `quib list` puts the sub-traces under their root.
    listing = subprocess.run(
        [sys.executable, "-m", "quib", "list"], cwd=runs["flushed"].parent.parent, capture_output=True, text=True
    ).stdout.splitlines()
    ids = [line.split()[0] for line in listing[1:]]
    assert ids[0] == root.id and set(ids[1:]) == used
    assert all(line.startswith("  trc_") for line in listing[2:])

    # `quib show` picks the recording, not one of its sub-traces stored while it ran, and with
    # `--expand` reads exactly like the run recorded without flushing.
    def show(name, *options):
        done = subprocess.run(
            [sys.executable, "-m", "quib", "show", "--no-durations", "--width", "0", *options],
            cwd=tmp_path / name, capture_output=True, text=True, timeout=300,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    expanded = show("flushed", "--expand")
    assert expanded[0].startswith(f"trace {root.id} ")
    assert expanded[3:] == show("plain")[3:]  # below the header, which names the trace and its thread
    assert any("moved to sub-trace" in line for line in show("flushed"))
