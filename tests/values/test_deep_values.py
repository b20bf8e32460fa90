"""Values nested deeper than the native stack can hold: never a crash.

Each case runs in a child process, since the fault being guarded against kills the process.
"""

import subprocess
import sys
import textwrap

import pytest

RECORD = textwrap.dedent("""
    import sys, threading
    from quib.profiler import Profiler
    from quib.trace import load_trace

    def traced(value):
        return 1

    def run():
        {body}

    profiler = Profiler(db_path=sys.argv[1], config={{"threading": True}})
    profiler.start()
    try:
        result = run()
    finally:
        profiler.stop()
    trace = load_trace(profiler.build_trace())
    calls = [r for t in trace.threads for r in t.records
             if r.get("type") == "frame" and r.get("co_name") == "traced"]
    print(result, len(calls))
""")


@pytest.mark.parametrize(
    "body",
    [
        # The recursion limit raised far above what the C stack can hold: the limit no longer
        # bounds the encoder, the stack does.
        """
        sys.setrecursionlimit(10**6)
        value = ()
        for _ in range(50_000):
            value = (value,)
        return traced(value)""",
        # A small thread stack: 1,000 levels need more native stack than it has left.
        """
        threading.stack_size(320 * 1024)
        results = []
        def worker():
            value = []
            for _ in range(1000):
                value = [value]
            results.append(traced(value))
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        return results[0]""",
    ],
    ids=["recursion-limit-raised", "small-thread-stack"],
)
def test_a_value_too_deep_for_the_stack_is_recorded_without_crashing(tmp_path, body):
    script = tmp_path / "program.py"  # a file of its own: code from "-c" is never recorded
    script.write_text(RECORD.format(body=textwrap.indent(textwrap.dedent(body).strip(), "    ").lstrip()))
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "db.sqlite3")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "2"]  # the program's result; the call and its return


def test_encoding_a_value_too_deep_for_the_stack_raises():
    code = textwrap.dedent("""
        import sys, _quib
        sys.setrecursionlimit(10**6)
        value = ()
        for _ in range(50_000):
            value = (value,)
        try:
            _quib._native_dump_msgpack(value)
        except RecursionError:
            print("RecursionError")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "RecursionError"
