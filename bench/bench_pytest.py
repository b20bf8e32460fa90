"""Cost of `pytest --quib` on a real test suite, per test, against plain pytest in the same run.

The suite is toolz's own: a few hundred small tests of a pure-Python library (toolz is a benchmark
dependency, pinned in constraints.txt). The installed package is copied out of site-packages, so
that the library and its tests are recorded as a project's own code and tests would be.

Each mode runs the whole suite in a fresh pytest process, in rounds that run every mode once,
keeping each mode's best wall and processor time:
- plain pytest;
- `pytest --quib --quib-engine profile`: the profile hook, one trace per test into a new database;
- `pytest --quib --quib-engine monitor` (CPython 3.12 and newer): one monitor session per test,
  the tool kept armed between tests;
- the same with the tool given back after every test (bench/pytest_rearm.py), so that every test
  claims it anew and the program is re-instrumented: what the sessions save.
Per-test overhead is (mode - plain) / tests. The fixed part of it, one test's boundaries with
nothing recorded in between (the start, the save of a near-empty trace, the outcome), is measured
in process with the same calls the plugin makes.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULT_LINE = re.compile(r"(\d+) (passed|failed|skipped|error|errors|xfailed|xpassed|warnings?)")


def copy_suite(directory: str) -> str:
    """Copies toolz (and tlz, which its tests import) out of site-packages; returns the tests."""
    import toolz

    site = os.path.dirname(os.path.dirname(toolz.__file__))
    for package in ("toolz", "tlz"):
        shutil.copytree(os.path.join(site, package), os.path.join(directory, package),
                        ignore=shutil.ignore_patterns("__pycache__"))
    return "toolz"


def run_suite(directory: str, tests: str, options: list) -> tuple:
    """(wall seconds, processor seconds, tests run) of one pytest process."""
    shutil.rmtree(os.path.join(directory, ".quib"), ignore_errors=True)
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:randomly", tests, *options]
    quib = bool(options)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    completed = subprocess.run(command, cwd=directory, capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if completed.returncode not in (0, 1):
        raise RuntimeError(f"pytest failed ({completed.returncode}): {completed.stdout[-2000:]}{completed.stderr[-2000:]}")
    summary = [line for line in completed.stdout.splitlines() if " in " in line and "passed" in line][-1]
    counts = {kind: int(n) for n, kind in RESULT_LINE.findall(summary) if not kind.startswith("warning")}
    tests_run = sum(counts.values())
    if quib:
        from quib import db

        stored = len(db.list_traces(os.path.join(directory, ".quib", "db.sqlite3")))
        if stored != tests_run:
            raise RuntimeError(f"{tests_run} tests ran but {stored} traces were stored")
    return elapsed, cpu, tests_run


def boundary_cost(directory: str, engine: str, count: int) -> tuple:
    """(wall, processor) seconds per test for the boundaries of an empty test, as the plugin
    drives them."""
    from quib import db, plugins
    from quib.pytest_plugin import BOUNDARY_PLUGINS, _Monitor, _ProfileHook, _quib_test_ends, _quib_test_starts

    db_path = os.path.join(directory, engine, "db.sqlite3")
    keep_open = db.connect(db_path)
    config = {"plugins": plugins.reference(BOUNDARY_PLUGINS), "threading": engine == "monitor"}
    recorder = (_Monitor if engine == "monitor" else _ProfileHook)(db_path, config)
    recorder.on()
    recorder.off()
    start, start_cpu = time.perf_counter(), time.process_time()
    for index in range(count):
        recorder.on()
        _quib_test_starts(f"test_{index}", None, f"bench.py::test_{index}")
        trace_id = recorder.trace_id
        _quib_test_ends(f"bench.py::test_{index}", "passed")
        recorder.off()
        db.set_test_result(db_path, trace_id, f"bench.py::test_{index}", "passed")
    elapsed = (time.perf_counter() - start) / count, (time.process_time() - start_cpu) / count
    recorder.close()
    keep_open.close()
    return elapsed


def library_work() -> None:
    """A test's worth of library code: functions no test records, which the monitor switches off."""
    import difflib
    import email
    import inspect
    import pprint
    import textwrap

    message = email.message_from_string("Subject: hello\nFrom: a@b.c\n\nbody text\n")
    textwrap.fill(" ".join(message.keys()) * 20, width=30)
    difflib.SequenceMatcher(None, "kitten sitting" * 5, "sitting kitten" * 5).ratio()
    pprint.pformat({"k": list(range(30)), "n": {"a": (1, 2)}})
    inspect.signature(textwrap.fill)


def session_switch_cost(directory: str, count: int) -> dict:
    """Processor seconds per test of starting and ending a monitor session around library work:
    with the tool kept armed between tests, and given back and claimed anew (which re-enables
    every location switched off and so re-instruments the program)."""
    from quib import monitoring

    config = {"threading": True}
    results = {}
    for mode in ("sessions", "re-armed"):
        monitor = monitoring.Monitor(db_path=os.path.join(directory, mode, "db.sqlite3"), config=config)
        monitor.start()
        library_work()
        monitor.end_session() if mode == "sessions" else monitor.stop()
        start = time.process_time()
        for _ in range(count):
            monitor.start()
            library_work()
            if mode == "sessions":
                monitor.end_session()
            else:
                monitor.stop()
        results[mode] = (time.process_time() - start) / count
        monitoring.release_tool()
    start = time.process_time()
    for _ in range(count):
        library_work()
    results["untraced"] = (time.process_time() - start) / count
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    try:
        import toolz  # noqa: F401
    except ImportError:
        print("(toolz is not installed: pip install -c constraints.txt toolz; benchmark skipped)")
        return
    from quib.pytest_plugin import _monitor_available

    modes = {"plain pytest": [], "--quib, profile hook": ["--quib", "--quib-engine", "profile"]}
    engines = ["profile"]
    if _monitor_available():
        engines.append("monitor")
        modes["--quib, monitor sessions"] = ["--quib", "--quib-engine", "monitor"]
        modes["--quib, monitor re-armed per test"] = ["--quib", "--quib-engine", "monitor", "-p", "pytest_rearm"]
    else:
        print("(no monitoring engine on this interpreter: its rows are left out)")
    with tempfile.TemporaryDirectory() as directory:
        tests = copy_suite(directory)
        wall = {mode: float("inf") for mode in modes}
        cpu = dict(wall)
        counts = {}
        for _ in range(arguments.repeat):
            for mode, options in modes.items():
                elapsed, used, counts[mode] = run_suite(directory, tests, options)
                wall[mode], cpu[mode] = min(wall[mode], elapsed), min(cpu[mode], used)
        if len(set(counts.values())) != 1:
            raise RuntimeError(f"the modes ran different numbers of tests: {counts}")
        tests_run = counts["plain pytest"]
        plain_wall, plain_cpu = wall["plain pytest"], cpu["plain pytest"]
        print(f"toolz's suite: {tests_run} tests; best of {arguments.repeat} rounds")
        print(f"  {'mode':34} {'wall s':>7} {'x plain':>7} {'ms/test':>8} {'cpu s':>7} {'x plain':>7} {'ms/test':>8}")
        for mode in modes:
            print(f"  {mode:34} {wall[mode]:7.2f} {wall[mode] / plain_wall:7.2f} "
                  f"{(wall[mode] - plain_wall) / tests_run * 1e3:8.2f} {cpu[mode]:7.2f} {cpu[mode] / plain_cpu:7.2f} "
                  f"{(cpu[mode] - plain_cpu) / tests_run * 1e3:8.2f}")
        print("one test's boundaries with nothing recorded between them (start, save, outcome):")
        for engine in engines:
            boundaries = boundary_cost(directory, engine, 200)
            print(f"  {engine:8} {boundaries[0] * 1e3:6.2f} ms wall, {boundaries[1] * 1e3:6.2f} ms cpu")
        if "monitor" in engines:
            switch = session_switch_cost(directory, 300)
            print("a monitor session around a test's worth of library code (nothing recorded), cpu per test:")
            print(f"  untraced {switch['untraced'] * 1e6:7.0f} us; tool kept armed {switch['sessions'] * 1e6:7.0f} us; "
                  f"given back and claimed anew {switch['re-armed'] * 1e6:7.0f} us")


if __name__ == "__main__":
    main()
