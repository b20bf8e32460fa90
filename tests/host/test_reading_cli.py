"""Reading stored traces from the command line: show with its filters on a real recorded program,
find across traces, export, and removing traces; with the error paths a user meets."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from _quib import _native_dump_msgpack
from containerkit import container, frame_record

from quib import db, navigator, trace

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

PROGRAM = '''\
import threading

def parse(text):
    key, _, value = text.partition("=")
    return {key: int(value)}

def load(lines, results):
    table = {}
    for line in lines:
        table.update(parse(line))
    results.append(len(table))
    return table

def report(table):
    return ", ".join(f"{k}={v}" for k, v in table.items())

results = []
worker = threading.Thread(target=load, args=(["w=1"], results), name="loader")
worker.start()
worker.join()
table = load(["alpha=1", "beta=22", "gamma=333"] + [f"k{i}={i}" for i in range(40)], results)
print(report(table)[:40])
'''


def quib(*args, cwd, check=True):
    done = subprocess.run([sys.executable, "-m", "quib", *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A project with two recordings through the profile hook: an example, and a small program."""
    project = tmp_path_factory.mktemp("project")
    (project / "program.py").write_text(PROGRAM)
    shutil.copy(EXAMPLES / "inventory.py", project / "inventory.py")
    quib("run", "--engine", "profile", "inventory.py", cwd=project)
    quib("run", "--engine", "profile", "program.py", cwd=project)
    return project


def stored(project):
    return db.list_traces(project / ".quib" / "db.sqlite3")


def test_show_filters_on_a_recorded_program(recorded):
    text = quib("show", "--no-durations", cwd=recorded).stdout
    lines = text.splitlines()
    assert lines[0].startswith("trace trc_") and lines[0].endswith("program.py")
    # Piped, lines are never cut to a width (a terminal's lines would be): `grep` sees them whole.
    load = next(line for line in lines if line.startswith("    __main__.load(lines=['alpha=1', 'beta=22'"))
    assert len(load) > 110 and load.endswith("results=[1])  program.py:7")
    assert "      __main__.parse(text='beta=22')  program.py:3  -> returned {'beta': 22}" in lines

    picked = quib("show", "--function", "parse", "--thread", "loader", "--no-durations", cwd=recorded).stdout
    assert picked.splitlines()[2:] == [
        "thread " + picked.splitlines()[2].split(" ", 1)[1],
        "  __main__.load(lines=['w=1'], results=[])  program.py:7",
        "    __main__.parse(text='w=1')  program.py:3  -> returned {'w': 1}",
        "  -> returned {'w': 1}  (__main__.load)",
    ]
    assert "(loader)" in picked.splitlines()[2]

    raised = quib("show", "--raised", cwd=recorded).stdout  # the profile hook does not see them
    assert "note: this trace was recorded through the profile hook" in raised

    shallow = quib("show", "--depth", "2", "--thread", "MainThread", cwd=recorded).stdout
    assert "__main__.load(" in shallow and "__main__.parse(" not in shallow

    full = quib("show", "--full", "--function", "load", "--locals", "--thread", "MainThread", cwd=recorded).stdout
    assert "'k39=39']" in full  # the whole list, not "… 40 more"
    assert "locals: lines=[" in full and "table={'alpha': 1, 'beta': 22" in full

    cut = quib("show", "--width", "60", cwd=recorded).stdout
    assert max(len(line) for line in cut.splitlines()) == 60 and "…" in cut


def test_show_into_a_closed_pipe_ends_quietly(recorded):
    reader = subprocess.Popen([sys.executable, "-m", "quib", "show", "--full"], cwd=recorded,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = reader.stdout.readline()
    reader.stdout.close()  # as `quib show | head -1` does
    error = reader.stderr.read()
    assert reader.wait(timeout=120) in (0, 141)
    assert first.startswith(b"trace trc_") and error == b""


def test_find_across_traces(recorded):
    found = quib("find", "parse", "--arg", "beta", cwd=recorded).stdout.splitlines()
    newest = stored(recorded)[0].id
    assert len(found) == 1 and found[0].startswith(newest + "  native_")
    assert "__main__.parse(text='beta=22')  program.py:3  -> returned {'beta': 22}" in found[0]

    # A number is stored as a number, not as text: every record is read, and it is still found.
    numeric = quib("find", "--arg", "12", cwd=recorded).stdout
    assert "__main__.make_record(name='carrot', kind='vegetable', count=12" in numeric

    # Matched against the whole value, although the line shows it cut.
    deep = quib("find", "load", "--arg", "k39=39", cwd=recorded).stdout
    assert "__main__.load(lines=['alpha=1'" in deep and "'k39=39'" not in deep

    both = quib("find", "--result", "fruit", cwd=recorded).stdout.splitlines()
    assert {line.split()[0] for line in both} == {stored(recorded)[1].id}
    assert quib("find", "no_such_function", cwd=recorded, check=False).returncode == 1


@pytest.mark.parametrize("query", [["parse"], ["--arg", "12"], ["parse", "--limit", "2"]])
def test_find_in_worker_processes_prints_what_a_search_in_one_process_prints(recorded, tmp_path, monkeypatch,
                                                                            capsys, query):
    from quib import __main__ as cli

    project = shutil.copytree(recorded, tmp_path / "project")
    traces = stored(project)
    traces[-1].path(project / ".quib" / "db.sqlite3").unlink()  # reported as skipped, in its place
    monkeypatch.chdir(project)
    monkeypatch.setattr(cli.os, "sched_getaffinity", lambda pid: {0, 1})
    searched_in = []
    lines_of = cli._trace_lines

    def noting_the_process(path, search):
        searched_in.append(os.getpid())  # in a worker, its own copy of the list
        if os.getpid() != searched_in[0]:
            (tmp_path / "worker").touch()
        return lines_of(path, search)

    monkeypatch.setattr(cli, "_trace_lines", noting_the_process)
    monkeypatch.setattr(cli, "_WORKER_LINES", 1)  # a trace with more matches is read on in this process
    searched_in.append(os.getpid())
    printed = {}
    for threshold in (0, 2**62):
        monkeypatch.setattr(cli, "_PARALLEL_FIND_BYTES", threshold)
        status = cli.main(["find", *query])
        printed[threshold] = (status, *capsys.readouterr())
    assert printed[0] == printed[2**62]
    status, out, err = printed[0]
    assert status == 0 and out
    assert (f"skipped trace {traces[-1].id}" in err) == ("--limit" not in query)  # a search cut short stops there
    assert (tmp_path / "worker").exists()


def test_find_calls_that_raised(tmp_path):
    db_path = tmp_path / ".quib" / "db.sqlite3"
    bad = _native_dump_msgpack(KeyError("missing"))
    for trace_id, name in (("trc_01HZZZZZZZZZZZZZZZZZZZZAAA", "first"), ("trc_01HZZZZZZZZZZZZZZZZZZZZBBB", "second")):
        records = [
            frame_record("call", "app.lookup", "frm_01HZZZZZZZZZZZZZZZZZZZZ001", local_values={"key": name}),
            frame_record("unwind", "app.lookup", "frm_01HZZZZZZZZZZZZZZZZZZZZ001", raw_value=bad, exception=True,
                         timestamp=1700000000.5),
            frame_record("call", "app.other", "frm_01HZZZZZZZZZZZZZZZZZZZZ002", local_values={}),
            frame_record("return", "app.other", "frm_01HZZZZZZZZZZZZZZZZZZZZ002", value=1),
        ]
        db.save_v3_trace_chunks(trace_id, [container({1: records}, trace_id=trace_id)], db_path=db_path)
    found = quib("find", "--raised", "KeyError", cwd=tmp_path).stdout.splitlines()
    assert [line.split()[0] for line in found] == ["trc_01HZZZZZZZZZZZZZZZZZZZZBBB", "trc_01HZZZZZZZZZZZZZZZZZZZZAAA"]
    assert "app.lookup(key='second')  app.py:1  -> raised KeyError('missing')" in found[0]
    assert quib("find", "--raised", "ValueError", cwd=tmp_path, check=False).stdout == ""
    assert len(quib("find", "lookup", "--raised", cwd=tmp_path).stdout.splitlines()) == 2


def test_export_for_a_timeline_viewer_matches_the_trace(recorded, tmp_path):
    out = tmp_path / "trace.json"
    quib("export", "--format", "perfetto", "-o", str(out), cwd=recorded)
    document = json.loads(out.read_text())
    events = document["traceEvents"]
    for event in events:  # the trace-event format's fields, with their types
        assert event["ph"] in ("X", "M", "i") and isinstance(event["name"], str)
        assert isinstance(event["pid"], int) and isinstance(event["tid"], int)
        if event["ph"] == "X":
            assert isinstance(event["ts"], (int, float)) and event["dur"] >= 0 and isinstance(event["args"], dict)
    complete = {e["args"]["frame_id"]: e for e in events if e["ph"] == "X"}
    record = stored(recorded)[0]
    loaded = trace.load_trace(record.path(recorded / ".quib" / "db.sqlite3"))
    names = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    calls = 0
    for thread in loaded.threads:
        opened = {}
        for r in thread.records:
            if r["event"] in trace.OPENING:
                opened[r["frame_id"]] = r
            elif r["event"] in trace.CLOSING and r["frame_id"] in opened:
                start = opened.pop(r["frame_id"])
                event = complete[r["frame_id"]]
                assert event["name"] == (start["qualname"] or start["co_name"])
                assert event["ts"] == pytest.approx((start["timestamp"] - loaded.timestamp) * 1e6, abs=0.01)
                assert event["dur"] == pytest.approx((r["timestamp"] - start["timestamp"]) * 1e6, abs=0.01)
                assert names[event["tid"]].endswith(f"({thread.name})")
                calls += 1
    assert calls == len(complete) > 40
    parse = next(e for e in complete.values() if e["args"].get("arguments") == {"text": "'beta=22'"})
    assert parse["args"]["returned"] == "{'beta': 22}"

    quib("export", "--format", "json", "-o", str(out), cwd=recorded)
    dump = json.loads(out.read_text())
    assert dump["trace_id"] == record.id
    assert [len(t["records"]) for t in dump["threads"]] == [len(t.records) for t in loaded.threads]
    assert dump["threads"][0]["records"][0]["type"] == "frame"


def test_export_writes_a_string_with_a_lone_surrogate(tmp_path):
    # Programs hold such strings (a regular expression of Unicode ranges, say): UTF-8 cannot hold
    # them, so the documents carry them as JSON escapes, and read back the same.
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZSUR"
    ranges = "[\ud800-\udbff][\udc00-\udfff]"
    local_values = _native_dump_msgpack({"pattern": ranges})
    records = [frame_record("call", "app.compile", "frm_01HZZZZZZZZZZZZZZZZZZZZ001", local_values=local_values),
               frame_record("return", "app.compile", "frm_01HZZZZZZZZZZZZZZZZZZZZ001",
                            raw_value=_native_dump_msgpack(ranges), local_values=local_values,
                            timestamp=1700000000.5)]
    db.save_v3_trace_chunks(trace_id, [container({1: records}, trace_id=trace_id)],
                            db_path=tmp_path / ".quib" / "db.sqlite3")
    out = tmp_path / "out.json"
    quib("export", "--format", "json", "-o", str(out), cwd=tmp_path)
    [call, end] = json.loads(out.read_text(encoding="utf-8"))["threads"][0]["records"]
    assert call["locals"] == {"pattern": ranges} and end["arg"] == ranges
    quib("export", "--format", "perfetto", "-o", str(out), cwd=tmp_path)
    [event] = [e for e in json.loads(out.read_text(encoding="utf-8"))["traceEvents"] if e["ph"] == "X"]
    assert event["name"] == "app.compile"


def test_list_rm_and_prune(tmp_path, recorded):
    project = tmp_path / "copy"
    shutil.copytree(recorded, project)
    db_path = project / ".quib" / "db.sqlite3"
    newest, older = stored(project)
    older.path(db_path).unlink()
    listing = quib("list", cwd=project).stdout
    assert f"{older.id} (missing)" in listing and f"{newest.id} (missing)" not in listing
    assert "is missing" in quib("show", older.id, cwd=project, check=False).stderr

    # A sub-trace (its root trace id names the newest trace) goes with its root.
    sub = "trc_01HZZZZZZZZZZZZZZZZZZZZSUB"
    db.save_v3_trace_chunks(sub, [container({1: []}, trace_id=sub, root_trace_id=newest.id)], db_path=db_path)
    assert f"\n  {sub}" in quib("list", cwd=project).stdout

    assert "would remove" in quib("prune", "--keep", "1", "--dry-run", cwd=project).stdout
    assert len(stored(project)) == 3
    quib("prune", "--keep", "1", cwd=project)
    assert [t.id for t in stored(project)] == [newest.id, sub]
    removed = quib("rm", newest.id[:12], cwd=project).stdout
    assert newest.id in removed and sub in removed
    assert stored(project) == [] and not list((project / ".quib" / "raw").iterdir())
    assert quib("prune", "--older-than", "1x", cwd=project, check=False).returncode == 2


def test_a_row_cannot_make_rm_delete_files_elsewhere(tmp_path):
    db_path = tmp_path / ".quib" / "db.sqlite3"
    victim = tmp_path / "precious.txt"
    victim.write_text("keep me")
    db.connect(db_path).close()
    with sqlite3.connect(db_path) as conn:
        conn.execute("INSERT INTO traces (id, file, size, created_at) VALUES ('trc_X', '../precious.txt', 1, 0)")
    done = quib("rm", "trc_X", cwd=tmp_path, check=False)
    assert done.returncode == 1 and "outside" in done.stderr and victim.read_text() == "keep me"


@pytest.mark.parametrize("command", [("list",), ("show",), ("find", "main"), ("prune", "--keep", "1")])
def test_a_damaged_or_locked_database_is_one_line(tmp_path, command):
    quib_dir = tmp_path / ".quib"
    quib_dir.mkdir()
    (quib_dir / "db.sqlite3").write_bytes(b"this is not a database" * 100)
    damaged = quib(*command, cwd=tmp_path, check=False)
    assert damaged.returncode == 1 and len(damaged.stderr.splitlines()) == 1
    assert "is damaged or not a trace database" in damaged.stderr

    (quib_dir / "db.sqlite3").unlink()
    db.connect(quib_dir / "db.sqlite3").close()
    (quib_dir / "config.toml").write_text("sqlite_busy_timeout = 1\n")
    holder = sqlite3.connect(quib_dir / "db.sqlite3", isolation_level=None)
    holder.execute("PRAGMA locking_mode = EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    try:
        locked = quib(*command, cwd=tmp_path, check=False)
    finally:
        holder.close()
    assert locked.returncode == 1 and len(locked.stderr.splitlines()) == 1, locked.stderr
    assert "is locked by another process" in locked.stderr


def test_missing_pieces_are_named(tmp_path):
    assert "no traces" in quib("show", cwd=tmp_path, check=False).stderr
    assert quib("find", cwd=tmp_path, check=False).returncode == 2
    assert "no thread nope" in quib("show", "--thread", "nope", cwd=_one_trace(tmp_path), check=False).stderr


def _one_trace(project):
    db_path = project / ".quib" / "db.sqlite3"
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZONE"
    db.save_v3_trace_chunks(trace_id, [container({1: []}, trace_id=trace_id)], db_path=db_path)
    return project


@pytest.mark.skipif(not hasattr(os, "pread"), reason="positioned reads")
def test_a_damaged_trace_file_is_read_as_far_as_it_goes(tmp_path):
    project = _one_trace(tmp_path)
    path = stored(project)[0].path(project / ".quib" / "db.sqlite3")
    data = container({1: [frame_record("call", "app.f", "frm_01HZZZZZZZZZZZZZZZZZZZZ001", local_values={"a": 1})]})
    path.write_bytes(data[:-40])  # no footer: a recording that never finished
    shown = quib("show", cwd=project).stdout
    assert "note: read by scanning" in shown and "app.f(a=1)" in shown


def test_failed_tests_are_listed_and_shown(tmp_path):
    db_path = tmp_path / ".quib" / "db.sqlite3"
    outcomes = {"AAA": "failed", "BBB": "passed", "CCC": "error", "DDD": None}
    for tag, outcome in outcomes.items():
        trace_id = f"trc_01HZZZZZZZZZZZZZZZZZZZZ{tag}"
        records = [frame_record("call", f"tests.test_{tag.lower()}", "frm_01HZZZZZZZZZZZZZZZZZZZZ001", local_values={})]
        db.save_v3_trace_chunks(trace_id, [container({1: records}, trace_id=trace_id, trace_name=f"test_{tag.lower()}")],
                                db_path=db_path)
        if outcome:
            db.set_test_result(db_path, trace_id, f"tests/test_x.py::test_{tag.lower()}", outcome)
    listing = quib("list", cwd=tmp_path).stdout.splitlines()
    assert listing[0].split() == ["TRACE", "TIME", "SIZE", "SOURCE", "OUTCOME", "NAME"]
    failed = quib("list", "--failed", cwd=tmp_path).stdout.splitlines()
    assert [line.split()[0] for line in failed[1:]] == ["trc_01HZZZZZZZZZZZZZZZZZZZZCCC", "trc_01HZZZZZZZZZZZZZZZZZZZZAAA"]
    assert "error" in failed[1] and "tests/test_x.py::test_ccc" in failed[1]
    shown = quib("show", "--last-failed", cwd=tmp_path).stdout
    assert shown.startswith("trace trc_01HZZZZZZZZZZZZZZZZZZZZCCC") and "tests.test_ccc()" in shown

    for trace_id in ("trc_01HZZZZZZZZZZZZZZZZZZZZAAA", "trc_01HZZZZZZZZZZZZZZZZZZZZCCC"):
        quib("rm", trace_id, cwd=tmp_path)
    assert "no failed test traces" in quib("show", "--last-failed", cwd=tmp_path, check=False).stderr
    assert "no failed traces" in quib("list", "--failed", cwd=tmp_path).stdout


GENERATORS = '''\
def numbers(n):
    for i in range(n):
        try:
            yield i * i
        except KeyError as error:
            yield f"caught {error}"

def parse(text):
    if not text:
        raise ValueError("empty text")
    return int(text)

def safe_parse(text):
    try:
        return parse(text)
    except ValueError:
        return None

parsed = [safe_parse(t) for t in ["1", "", "33"]]
gen = numbers(3)
print(next(gen), gen.send(None), gen.throw(KeyError("stop")), parsed)
closing = numbers(2)
next(closing)
closing.close()
'''


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the sys.monitoring engine records unwinds and resumes")
def test_a_program_recorded_through_sys_monitoring(tmp_path):
    (tmp_path / "generators.py").write_text(GENERATORS)
    quib("run", "--engine", "monitor", "generators.py", cwd=tmp_path)
    shown = quib("show", "--no-durations", cwd=tmp_path).stdout.splitlines()
    for expected in (
        "      __main__.parse(text='')  generators.py:8  -> raised ValueError('empty text') at line 10",
        "    -> returned None  (__main__.safe_parse)",
        "    __main__.numbers(n=3)  generators.py:1  -> yielded 0",
        "    [resume] __main__.numbers  generators.py:4  -> yielded 1",
        "    [throw KeyError('stop')] __main__.numbers  generators.py:4  -> yielded \"caught 'stop'\"",
        # A generator closed early ends by the GeneratorExit thrown into it: closed, not failed.
        "    [throw GeneratorExit()] __main__.numbers  generators.py:4  -> closed by GeneratorExit() at line 5",
    ):
        assert expected in shown
    raised = quib("show", "--raised", "--no-durations", cwd=tmp_path).stdout
    assert "parse(text='')" in raised and "parse(text='1')" not in raised and "profile hook" not in raised
    assert "GeneratorExit" not in raised
    found = quib("find", "--raised", cwd=tmp_path).stdout.splitlines()
    assert len(found) == 1 and "__main__.parse(text='')" in found[0]
    [closed] = quib("find", "--raised", "GeneratorExit", cwd=tmp_path).stdout.splitlines()
    assert "closed by GeneratorExit()" in closed


VALUES = '''\
import datetime, decimal

class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

def take(value, other=0):
    return value

big = "digits 0123456789 " * 400  # over 4 KiB, met three times: stored once, referred to
shared = [1, 2]
for value in (123456789, -7, 1.5e300, 0.1, 2**70, -2**80, "x\\x1e1", "tab\\t9", b"\\x00\\x12\\xff", True, None,
              datetime.datetime(2024, 5, 6, 7, 8, 9, 5000), datetime.date(2020, 1, 2), decimal.Decimal("1E+5"),
              (1,), {1, 2}, frozenset({3}), {"k": [1, 2.5]}, {(1, 2): 3}, Point(4, 5), [[[[[[1]]]]]],
              big, big, big, [shared, shared], {"e1": 1e-7}, "1, 2", "x1e"):
    take(value, other=len(repr(value)) % 7)
'''


@pytest.mark.parametrize("text", ["123456789", "1", "12", "-7", "x1e", "1e", "E+5", "e+300", "00", "\\x1", "x00",
                                  "1_", "5000", "2.5", "0.1", "1, 2", "(1,)", "other=3", "digits 0123", "Point(x=4"])
def test_find_by_argument_reads_only_arguments_and_finds_what_a_full_read_finds(values_trace, text, monkeypatch):
    """Arguments are tested before a record is read whole: the calls found must be exactly those
    that reading every call record whole finds."""

    def found():
        with navigator.TraceFile(values_trace) as opened:
            return [(m.thread.token, m.opening["frame_id"], m.closing and m.closing["frame_id"])
                    for m in navigator.find_calls(opened, navigator.CallQuery(arg=text))]

    shortcut = navigator._Search._calls_by_arguments
    used = []
    monkeypatch.setattr(navigator._Search, "_calls_by_arguments",
                        lambda self, region: used.append(shortcut(self, region)) or used[-1])
    fast = found()
    assert used and all(picked is not None for picked in used)
    monkeypatch.setattr(navigator._Search, "_calls_by_arguments", lambda self, region: None)
    assert fast == found()


@pytest.fixture(scope="module")
def values_trace(tmp_path_factory):
    project = tmp_path_factory.mktemp("values")
    (project / "values.py").write_text(VALUES)
    quib("run", "--engine", "profile", "values.py", cwd=project)
    [recorded] = stored(project)
    return recorded.path(project / ".quib" / "db.sqlite3")
