"""A real program recorded by `quib run` with the monitor, read back from its trace file."""

import shutil
import subprocess
import sys
from pathlib import Path

from quib import db, trace_container
from quib.serialize import Described, load_msgpack

PROGRAMS = Path(__file__).resolve().parent / "programs"


def run(*args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def test_a_program_recorded_by_quib_run_behaves_the_same_and_reads_back(tmp_path):
    for name in ("pipeline.py", "pipeline_plugin.py"):
        shutil.copy(PROGRAMS / name, tmp_path / name)
    (tmp_path / ".quib").mkdir()
    (tmp_path / ".quib" / "config.toml").write_text('plugins = ["pipeline_plugin"]\n')

    plain = run("pipeline.py", cwd=tmp_path)
    recorded = run("-m", "quib", "run", "--engine", "monitor", "pipeline.py", cwd=tmp_path)
    assert plain.returncode == recorded.returncode == 3
    assert recorded.stdout == plain.stdout
    assert recorded.stderr.startswith(plain.stderr) and "quib: saved trace trc_" in recorded.stderr

    db_path = tmp_path / ".quib" / "db.sqlite3"
    [stored] = db.list_traces(db_path)
    container = trace_container.read_container(stored.path(db_path))
    assert not container.skipped and container.trace_metadata["meta"]["config"]["use_monitoring"] is True
    threads = {
        (t.metadata or {}).get("name"): [load_msgpack(frame, values=container.values) for frame in t.frames]
        for t in container.threads.values()
    }
    assert set(threads) == {"MainThread", "auditor"}
    main = threads["MainThread"]
    frames = [(r["event"], r["co_name"]) for r in main if r["type"] == "frame"]

    # The generator: started, yields, resumed, an exception thrown in, and its final return.
    assert [event for event, name in frames if name == "parse"] == [
        "call", "yield", "resume", "yield", "resume", "yield", "throw", "return"
    ]
    thrown = next(r for r in main if r.get("event") == "throw")
    assert thrown["exception"] == Described("__main__.OutOfStock", {}, ("pear",))
    # reserve raised, and its caller caught the exception and returned.
    unwind = next(r for r in main if r.get("event") == "unwind")
    assert unwind["co_name"] == "reserve" and unwind["exception"] == Described("__main__.OutOfStock", {}, ("pear x4",))
    after = frames[frames.index(("unwind", "reserve")) + 1]
    assert after == ("return", "try_reserve")
    # The plug-in's records surround each handled order.
    orders = [(r["type"], r.get("order"), r.get("reserved")) for r in main if r["type"] != "frame"]
    assert orders == [
        ("order", ["apple", 2], None), ("order_done", None, 2),
        ("order", ["leek", 1], None), ("order_done", None, 1),
        ("order", ["pear", 4], None), ("order_done", None, 0),
    ]
    assert [(r["event"], r["co_name"]) for r in threads["auditor"]] == [("call", "audit"), ("return", "audit")]
    # Every run closes the way it opened, under one frame id.
    stack = []
    for r in main:
        if r["type"] != "frame":
            continue
        if r["event"] in ("call", "resume", "throw"):
            stack.append(r["frame_id"])
        else:
            assert stack.pop() == r["frame_id"]
    assert stack == []
