import re
import subprocess
import sys

import pytest

from conftest import environment
from quib import db
from quib.pytest_plugin import _monitor_available
from quib.trace import load_trace

EXPECTED = {
    "test_sample.py::test_passes": ("test_passes", "passed"),
    "test_sample.py::test_fails": ("test_fails", "failed"),
    "test_sample.py::test_errors": ("test_errors", "error"),
    "test_sample.py::test_skipped": ("test_skipped", "skipped"),
    "test_sample.py::test_double[1-2]": ("test_double[1-2]", "passed"),
    "test_sample.py::test_double[3-6]": ("test_double[3-6]", "passed"),
    "test_sample.py::TestCart::test_total": ("TestCart.test_total", "passed"),
    "test_sample.py::test_profiles_itself": ("test_profiles_itself", "passed"),
    # An expected failure is not one to look at: stored as skipped, as pytest counts it apart.
    "test_sample.py::test_known_bug": ("test_known_bug", "skipped"),
}
# Functions each test's trace must hold: its set-up, its call and its tear-down.
HOLDS = {
    "test_errors": {"database", "open_database"},
    "test_double[1-2]": {"test_double", "double", "add"},
    "TestCart.test_total": {"cart", "__init__", "test_total", "put", "total", "close"},
    # Recorded until it replaced the hook, and saved all the same.
    "test_profiles_itself": {"test_profiles_itself"},
}
TEST_FUNCTIONS = {"test_passes", "test_fails", "test_errors", "test_skipped", "test_double", "test_total",
                  "test_profiles_itself", "test_known_bug"}


def summary(output):
    """pytest's closing line without its timing (nor the rule around it, whose length follows it)."""
    return re.sub(r" in [0-9.]+s.*", "", output.strip().splitlines()[-1]).strip("= ")


def stored(directory):
    db_path = directory / ".quib" / "db.sqlite3"
    return db_path, db.list_traces(db_path)


def co_names(trace):
    return [r.get("co_name") for thread in trace.threads for r in thread.records if r.get("type") == "frame"]


def check_recorded(db_path, traces):
    assert {t.test_nodeid: (t.name, t.test_outcome) for t in traces} == EXPECTED
    assert {t.source for t in traces} == {"pytest"}
    # One file per test, and nothing else: no trace of what ran between or after the tests.
    assert sorted(p.name for p in (db_path.parent / "raw").iterdir()) == sorted(f"{t.id}.quib" for t in traces)
    for record in traces:
        trace = load_trace(record.path(db_path))
        [main] = trace.threads
        kinds = [r["type"] for r in main.records]
        assert kinds[0] == "start_test" and kinds[-1] == "end_test"
        assert main.records[0]["nodeid"] == main.records[-1]["nodeid"] == record.test_nodeid
        assert main.records[-1]["outcome"] == record.test_outcome
        names = co_names(trace)
        assert "outside_tests" not in names
        assert HOLDS.get(record.name, set()) <= set(names)
        # No frame of another test leaks in.
        own = record.name.split(".")[-1].split("[")[0]
        assert TEST_FUNCTIONS & set(names) <= {own}


needs_monitor = pytest.mark.skipif(not _monitor_available(), reason="the monitor needs CPython 3.12 or newer")
# A trace point makes keeping the monitor's tool armed unsound: it is given back after each test.
TRACE_POINT = {".quib/config.toml": '[trace_points]\non_return = ["never_called_by_the_sample"]\n'}


@pytest.mark.parametrize(
    "engine, files, tool",
    [
        ("profile", {}, None),
        pytest.param("monitor", {}, "kept armed after 9 of 9 tests, given back after 0", marks=needs_monitor),
        pytest.param("monitor", TRACE_POINT, "kept armed after 0 of 9 tests, given back after 9", marks=needs_monitor),
    ],
)
def test_pytest_quib_records_one_trace_per_test(run_pytest, engine, files, tool):
    plain, _ = run_pytest("pytest_sample")
    completed, directory = run_pytest("pytest_sample", "-v", "--quib", "--quib-engine", engine, files=files)
    # The run itself is unchanged: same exit status, same results.
    assert completed.returncode == plain.returncode == 1
    assert summary(completed.stdout) == summary(plain.stdout)
    db_path, traces = stored(directory)
    check_recorded(db_path, traces)
    if engine == "monitor":
        # The monitor sees how a failing call ended: the exception, not a return of None.
        for name, function, error in [("test_fails", "test_fails", "AssertionError"),
                                      ("test_errors", "open_database", "ConnectionError")]:
            [trace] = [t for t in traces if t.name == name]
            records = load_trace(trace.path(db_path)).threads[0].records
            [unwind] = [r for r in records if r.get("event") == "unwind" and r.get("co_name") == function]
            assert error in repr(unwind["exception"])
    output = completed.stdout.replace("\n", " ")
    assert f"quib: recorded 9 tests into {db_path}" in output
    if tool is not None:
        assert f"quib: monitor sessions: its tool {tool}" in output


def test_xdist_workers_record_their_own_tests(run_pytest):
    pytest.importorskip("xdist")
    completed, directory = run_pytest("pytest_sample", "--quib", "-n", "2")
    assert completed.returncode == 1, completed.stdout + completed.stderr
    db_path, traces = stored(directory)
    check_recorded(db_path, traces)
    assert "quib: the workers recorded their tests into" in completed.stdout


@pytest.mark.parametrize(
    "ini, recorded",
    [(None, False), ("[pytest]\nquib = true\n", True), ("[pytest]\nquib = false\n", False)],
)
def test_recording_is_off_unless_asked_for(run_pytest, tmp_path, ini, recorded):
    if ini is not None:
        (tmp_path / "pytest_sample.ini").write_text(ini)
    arguments = ["-c", str(tmp_path / "pytest_sample.ini"), "--rootdir", "."] if ini else []
    completed, directory = run_pytest("pytest_sample", *arguments)
    assert completed.returncode == 1
    assert (directory / ".quib").exists() == recorded
    assert ("quib: recorded" in completed.stdout) == recorded


@pytest.mark.parametrize(
    "options, config_toml, message",
    [
        ([], "threading = [", "quib: .*config.toml"),
        ([], 'plugins = ["no_such_module_for_quib"]', "quib: plugin module 'no_such_module_for_quib' cannot be imported"),
        pytest.param(["--quib-engine", "monitor"], "", "quib: the monitor engine needs CPython 3.12 or newer",
                     marks=pytest.mark.skipif(_monitor_available(), reason="the monitor is available here")),
    ],
)
def test_bad_settings_stop_the_run_with_one_line(run_pytest, options, config_toml, message):
    completed, _ = run_pytest("pytest_sample", "--quib", *options, "--co", "-q",
                              files={".quib/config.toml": config_toml})
    assert completed.returncode == 4
    assert re.search(message, completed.stderr)


def test_pytest_under_quib_run_warns_about_the_users_code_only(tmp_path):
    # quib is imported before pytest starts, too early for pytest to rewrite the asserts of a
    # package that ships a pytest plugin: that is no concern of the user's, their warnings are.
    (tmp_path / "test_mine.py").write_text(
        "import warnings\n\n"
        "def test_warns():\n    warnings.warn(UserWarning('the users own warning'))\n\n"
        "def test_rewritten():\n    total = 2\n    assert total == 3\n"
    )
    completed = subprocess.run([sys.executable, "-m", "quib", "run", "-m", "pytest", "-p", "no:cacheprovider"],
                               cwd=tmp_path, env=environment(), capture_output=True, text=True, timeout=300)
    assert completed.returncode == 1, completed.stderr
    assert "PytestAssertRewriteWarning" not in completed.stdout + completed.stderr
    assert "UserWarning: the users own warning" in completed.stdout
    # The user's asserts are still rewritten: the failure shows the value.
    assert "assert 2 == 3" in completed.stdout
