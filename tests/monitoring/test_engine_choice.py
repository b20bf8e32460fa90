"""Which engine records: the monitor where the interpreter has sys.monitoring, the profile hook
before that and on request. Runs on every interpreter."""

import subprocess
import sys

import pytest

import _quib
from quib import db, monitoring, trace_container

HAS_MONITORING = sys.version_info >= (3, 12)


def quib(*args, cwd):
    return subprocess.run([sys.executable, "-m", "quib", *args], cwd=cwd, capture_output=True, text=True, timeout=120)


@pytest.fixture
def project(tmp_path):
    (tmp_path / "counting.py").write_text("def numbers():\n    yield 1\n    yield 2\n\nprint(sum(numbers()))\n")
    return tmp_path


def engine_of_latest_trace(project):
    db_path = project / ".quib" / "db.sqlite3"
    latest = db.latest_trace(db_path)
    metadata = trace_container.read_container(latest.path(db_path)).trace_metadata
    return "monitor" if metadata["meta"]["config"]["use_monitoring"] else "profile"


def test_info_names_the_engine_a_run_would_use(tmp_path):
    info = quib("info", cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    expected = "monitor (sys.monitoring)" if HAS_MONITORING else "profile (the profile hook"
    assert f"recording engine of quib run: {expected}" in info.stdout


@pytest.mark.parametrize("engine", [None, "profile"])
def test_run_records_with_the_chosen_engine(project, engine):
    run = quib("run", *(["--engine", engine] if engine else []), "counting.py", cwd=project)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "3\n"
    assert engine_of_latest_trace(project) == (engine or ("monitor" if HAS_MONITORING else "profile"))


@pytest.mark.skipif(HAS_MONITORING, reason="the interpreter has sys.monitoring")
def test_the_monitor_is_refused_clearly_before_3_12(project):
    run = quib("run", "--engine", "monitor", "counting.py", cwd=project)
    assert run.returncode == 2 and "needs CPython 3.12 or newer" in run.stderr
    with pytest.raises(RuntimeError, match="needs CPython 3.12 or newer"):
        _quib.register_monitor(str(project / "db"), {}, "test", False)
    with pytest.raises(monitoring.MonitoringUnavailable, match="quib.profiler.Profiler"):
        monitoring.Monitor(db_path=project / "db").start()
    assert monitoring.available() is False and monitoring.tool_is_armed() is False
    monitoring.release_tool()  # nothing to give back


@pytest.mark.skipif(not HAS_MONITORING, reason="needs sys.monitoring")
def test_leaving_threads_out_needs_the_profile_hook(project):
    refused = quib("run", "--engine", "monitor", "--no-threads", "counting.py", cwd=project)
    assert refused.returncode == 2 and "--no-threads needs --engine profile" in refused.stderr
    chosen = quib("run", "--no-threads", "counting.py", cwd=project)
    assert chosen.returncode == 0 and engine_of_latest_trace(project) == "profile"
