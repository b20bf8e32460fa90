"""Recording a test run with pytest: one trace per test.

    pytest --quib                 # or `quib = true` in the pytest ini options

Each test's set-up, call and tear-down become one trace, named after the test
("TestCart.test_total[2-3]"), and stored in quib's database with the test's node id and outcome
("passed", "failed", "error" or "skipped"). Settings come from `.quib/config.toml` in the working
directory, as for `quib run`; `--quib-db PATH` chooses another database.

The engine cuts the recording itself: the plug-in records of `_quib_test_starts` ("start_test")
and `_quib_test_ends` ("end_test") begin a new trace and save it. Nothing is recorded between
tests: the monitor (`--quib-engine monitor`, the default on CPython 3.12 and newer) ends its
session and keeps its tool armed for the next test; the profile hook (`--quib-engine profile`) is
switched off on the test thread. With pytest-xdist every worker records its own tests into the
shared database; the controller records nothing.
"""

from __future__ import annotations

import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest

from quib import plugins, settings

PLUGIN_NAME = "quib-recorder"
SOURCE = "pytest"
_FILE_FRAGMENT = "quib" + os.sep + "pytest_plugin.py"


# --- the functions whose calls mark a test's boundaries ------------------------------------------
# The engine watches these two by name; their arguments become the boundary records' fields.


def _quib_test_starts(test_name: str, test_class: Optional[str], nodeid: str) -> None:
    pass


def _quib_test_ends(nodeid: str, outcome: str) -> None:
    pass


def _start_record(frame: Any, event: str, arg: Any, context: dict) -> Dict[str, Any]:
    found = frame.f_locals
    record = {"test_name": found["test_name"], "nodeid": found["nodeid"]}
    if found["test_class"] is not None:
        record["test_class"] = found["test_class"]
    return record


def _end_record(frame: Any, event: str, arg: Any, context: dict) -> Dict[str, Any]:
    found = frame.f_locals
    return {"nodeid": found["nodeid"], "outcome": found["outcome"]}


def _on_call(frame: Any, event: str, arg: Any, context: dict) -> bool:
    return event == "call"


def _on_return(frame: Any, event: str, arg: Any, context: dict) -> bool:
    return event == "return"


# Each marker counts one event through a matcher rather than an "events" list: the monitor switches
# off a location whose plug-ins take no interest in its event, and a location switched off outside
# the filters keeps it from staying armed between tests; a matcher that says no leaves it on.
BOUNDARY_PLUGINS: List[Dict[str, Any]] = [
    {
        "co_names": ["_quib_test_starts"],
        "path_fragment": _FILE_FRAGMENT,
        "call_type": "start_test",
        "return_type": "start_test_return",
        "call": _on_call,
        "process": _start_record,
    },
    {
        "co_names": ["_quib_test_ends"],
        "path_fragment": _FILE_FRAGMENT,
        "call_type": "end_test_call",
        "return_type": "end_test",
        "call": _on_return,
        "process": _end_record,
    },
]

# --- outcomes --------------------------------------------------------------------------------------


def outcome_of(reports: List[Any]) -> str:
    """How a test ended, from the reports of its phases: a failing call is "failed", a failing
    set-up or tear-down otherwise "error", a skip (or an expected failure) "skipped"."""
    if any(r.when == "call" and r.failed for r in reports):
        return "failed"
    if any(r.failed for r in reports):
        return "error"
    if any(r.skipped for r in reports):
        return "skipped"
    return "passed"


# --- pytest hooks ----------------------------------------------------------------------------------


ENGINES = ("profile", "monitor")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quib", "recording with quib")
    group.addoption("--quib", action="store_true", default=False, help="record one trace per test with quib")
    group.addoption("--quib-db", metavar="PATH", help="quib's trace database (default: db_path of .quib/config.toml)")
    group.addoption(
        "--quib-engine",
        choices=ENGINES,
        help="record through sys.monitoring (monitor: the default on CPython 3.12 and newer) or the profile hook",
    )
    parser.addini("quib", type="bool", default=False, help="record one trace per test with quib (as --quib)")
    parser.addini("quib_engine", default="", help="quib's recording engine: profile or monitor (as --quib-engine)")


def pytest_configure(config: pytest.Config) -> None:
    if not (config.getoption("quib") or config.getini("quib")):
        return
    config.pluginmanager.register(TestRecorder(config), PLUGIN_NAME)


class _ProfileHook:
    """The profile-hook engine: one profiler for the run. Between tests its hook is off on the test
    thread and comes back through the native profiler, which keeps its code caches."""

    name = "profile"

    def __init__(self, db_path: Path, config: Dict[str, Any]) -> None:
        self.db_path, self.config = db_path, config
        self.threading = bool(config.get("threading"))
        self.profiler: Any = None

    def on(self) -> None:
        if self.profiler is None:
            from quib.profiler import Profiler

            self.profiler = Profiler(db_path=self.db_path, config=self.config, source=SOURCE, one_trace_per_test=True)
            self.profiler.start()
            return
        native = self.profiler.native_profiler
        native.register_threading_profiler(None, None, None)
        if self.threading:
            threading.setprofile(native.register_threading_profiler)

    def ensure_on(self) -> None:
        # A test may have replaced or removed the hook (a test of a profiler, say): what it
        # recorded up to then is still saved.
        if sys.getprofile() is not self.profiler.native_profiler:
            self.on()

    def off(self) -> None:
        sys.setprofile(None)
        if self.threading:
            threading.setprofile(None)

    @property
    def trace_id(self) -> str:
        return self.profiler.native_profiler.trace_id

    @property
    def panicked(self) -> bool:
        return self.profiler.panicked

    def close(self) -> None:
        self.off()


class _Monitor:
    """The monitoring engine: one monitor for the run, one session per test. Between tests the
    session ends with quib's tool kept armed (idle callbacks that switch off code no test records),
    and the next test's session begins on it without re-instrumenting the program. When keeping
    the tool is not sound, the monitor gives it back and the next test claims it anew."""

    name = "monitor"

    def __init__(self, db_path: Path, config: Dict[str, Any]) -> None:
        from quib.monitoring import Monitor

        self.monitor = Monitor(db_path=db_path, config=config, source=SOURCE, one_trace_per_test=True)
        #: Tests after which the tool was given back instead of kept armed.
        self.tool_given_back = 0

    def on(self) -> None:
        self.monitor.start()

    def ensure_on(self) -> None:
        pass

    def off(self) -> None:
        if self.monitor.recording and not self.monitor.end_session():
            self.tool_given_back += 1

    @property
    def trace_id(self) -> str:
        return self.monitor.trace_id

    @property
    def panicked(self) -> bool:
        return self.monitor.panicked

    def close(self) -> None:
        from quib import monitoring

        if self.monitor.recording:
            self.monitor.stop()
        monitoring.release_tool()


def _monitor_available() -> bool:
    try:
        from quib import monitoring
    except ImportError:  # an installation without the monitoring engine
        return False
    return monitoring.available()


def _choose_engine(config: pytest.Config, settings_config: Dict[str, Any]) -> str:
    requested = config.getoption("quib_engine") or config.getini("quib_engine") or None
    if requested is not None and requested not in ENGINES:
        raise pytest.UsageError(f"quib: quib_engine must be profile or monitor, not {requested!r}")
    if requested == "monitor" and not _monitor_available():
        raise pytest.UsageError(
            "quib: the monitor engine needs CPython 3.12 or newer (sys.monitoring); this is Python "
            f"{sys.version_info[0]}.{sys.version_info[1]}: use --quib-engine profile"
        )
    if requested is not None:
        return requested
    # The monitor records every thread: settings that leave later threads out need the profile hook.
    return "monitor" if _monitor_available() and settings_config.get("threading", True) is not False else "profile"


class TestRecorder:
    """Records the tests this process runs, one trace each."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        try:
            self.settings = settings.load_config()
            db_option = config.getoption("quib_db")
            self.db_path = Path(db_option) if db_option else settings.resolve_db_path(self.settings)
        except settings.SettingsError as error:
            raise pytest.UsageError(f"quib: {error}") from None
        if sys.getprofile() is not None:
            raise pytest.UsageError(
                "quib: another profiler is already installed on this thread (is pytest running under "
                "`quib run`?); --quib records each test itself"
            )
        self.engine_name = _choose_engine(config, self.settings)
        self.engine_config = self._engine_config()
        self.engine: Any = None
        self.database: Any = None
        self.reports: List[Any] = []  # of the test being recorded
        self.current: Optional[str] = None
        self.recorded: Dict[str, int] = {}
        self.failure: Optional[str] = None

    def _engine_config(self) -> Dict[str, Any]:
        config = dict(self.settings)
        config.pop("db_path", None)
        config.setdefault("threading", True)
        try:
            declared = plugins.load_plugin_data({"plugins": config.pop("plugins", None)})
        except plugins.PluginError as error:
            raise pytest.UsageError(f"quib: {error}") from None
        config["plugins"] = plugins.reference(BOUNDARY_PLUGINS + declared)
        return config

    # One test: recording is on from just before the start record to just after the end record.
    # The engine is made at the first test, on the thread that runs the tests (an xdist controller,
    # which runs none, never makes one).

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_runtest_protocol(self, item: pytest.Item, nextitem: Optional[pytest.Item]):
        trace_id = self._begin(item) if self.failure is None else None
        try:
            yield
        finally:
            if trace_id is not None:
                self._end(item, trace_id)

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        # Only the recorded test's own reports (an xdist controller sees every worker's).
        if report.nodeid == self.current:
            self.reports.append(report)

    def _begin(self, item: pytest.Item) -> Optional[str]:
        cls = getattr(item, "cls", None)
        self.current, self.reports = item.nodeid, []
        try:
            if self.engine is None:
                self._make_engine()
            self.engine.on()
            _quib_test_starts(item.name, cls.__qualname__ if cls is not None else None, item.nodeid)
            return self.engine.trace_id
        except Exception as error:  # quib's failure must not fail the test run
            self._give_up(error)
            return None

    def _make_engine(self) -> None:
        from quib import db

        # Held for the run so that each save's connection is not the last one to close, which would
        # write the database's log back with two fsyncs per test.
        self.database = db.connect(self.db_path)
        engine = _Monitor if self.engine_name == "monitor" else _ProfileHook
        self.engine = engine(self.db_path, self.engine_config)

    def _end(self, item: pytest.Item, trace_id: str) -> None:
        from quib import db

        outcome = outcome_of(self.reports)
        self.current, self.reports = None, []
        try:
            self.engine.ensure_on()
            _quib_test_ends(item.nodeid, outcome)
            self.engine.off()
            if self.engine.panicked:
                raise RuntimeError("recording stopped after an internal error")
            # No row when the trace was not saved: the storage failed (the engine logged why).
            if db.set_test_result(self.db_path, trace_id, item.nodeid, outcome):
                self.recorded[outcome] = self.recorded.get(outcome, 0) + 1
        except Exception as error:
            self._give_up(error)

    def _give_up(self, error: BaseException) -> None:
        # The tests go on unrecorded; the summary says why.
        self.failure = f"{type(error).__name__}: {error}"
        if self.engine is not None:
            try:
                self.engine.close()
            except Exception:
                pass

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        if self.config.pluginmanager.hasplugin("dsession"):
            terminalreporter.write_line(f"quib: the workers recorded their tests into {self.db_path}")
            return
        total = sum(self.recorded.values())
        if not total and self.failure is None:
            return
        counts = ", ".join(f"{n} {outcome}" for outcome, n in sorted(self.recorded.items()))
        line = f"quib: recorded {total} test{'s' if total != 1 else ''} into {self.db_path}"
        if counts:
            line += f" ({counts})"
        terminalreporter.write_line(line)
        if isinstance(self.engine, _Monitor) and self.config.option.verbose > 0:
            given_back = self.engine.tool_given_back
            kept = total - given_back
            terminalreporter.write_line(
                f"quib: monitor sessions: its tool kept armed after {kept} of {total} tests, given back after {given_back}"
            )
        if self.failure is not None:
            terminalreporter.write_line(f"quib: stopped recording after: {self.failure}", red=True)

    def pytest_unconfigure(self, config: pytest.Config) -> None:
        # What ran after the last test is not a test: it is dropped with the engine.
        if self.engine is not None:
            if self.failure is None:
                self.engine.close()
            self.engine = None
            self.database.close()
