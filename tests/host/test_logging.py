import subprocess
import sys
import textwrap

PROGRAM_TESTS = textwrap.dedent(
    """
    import logging

    from quib.profiler import Profiler


    def work(x):
        return x


    def test_recording_leaves_the_programs_logging_alone(caplog, tmp_path):
        seen = []

        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record)

        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.ERROR)
        (tmp_path / "store").write_text("a file where the trace directory should be")
        with Profiler(db_path=tmp_path / "store" / "db.sqlite3", config={}) as profiler:
            work(1)
        logging.getLogger("quib").warning("Quib says %s", "hello")
        assert profiler.saved_trace_id is None
        assert caplog.records == [] and seen == []
    """
)


def test_quib_warnings_reach_stderr_and_not_the_programs_log_capture(tmp_path):
    (tmp_path / "test_program.py").write_text(PROGRAM_TESTS)
    # -s: the test's standard error passes through, to show what quib printed there itself.
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-s", "-q", "-p", "no:cacheprovider", "test_program.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert "Quib says hello" in lines
    [failed] = [line for line in lines if line.startswith("Quib could not store trace trc_")]
    assert "Not a directory" in failed and "Traceback" not in result.stderr
