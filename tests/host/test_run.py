"""`quib run` as a user meets it: the program behaves as under plain Python (output, traceback,
exit status, signals), and the trace is saved, or one line says why not."""

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from quib import db, trace_container

SAVED = re.compile(r"^quib: saved trace (trc_\w+)(?: of forked process \d+)? in ", re.M)


def run(*args, cwd, **kwargs):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120, **kwargs)


def quib(*args, cwd):
    return run(sys.executable, "-m", "quib", *args, cwd=cwd)


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def program_stderr(stderr):
    """stderr without quib's own lines, and without the frames of the module runner that plain
    `python -m` shows above the program's."""
    lines = [line for line in stderr.splitlines() if not line.startswith("quib: ")]
    out = []
    skip_source = False
    for line in lines:
        if re.match(r'  File "(<frozen runpy>|.*runpy\.py)"', line):
            skip_source = True
            continue
        if skip_source and line.startswith("    "):
            continue
        skip_source = False
        out.append(line)
    return "\n".join(out)


def frames_of(db_path, trace_id):
    record = db.get_trace(db_path, trace_id)
    container = trace_container.read_container(record.path(db_path))
    import msgpack

    return [msgpack.unpackb(f, strict_map_key=False) for t in container.threads.values() for f in t.frames]


SHOWS_ITSELF = textwrap.dedent("""
    import sys, os
    def work(n):
        return n + 1
    work(1)
    print(__name__, sys.argv, sys.path[0] == os.path.dirname(os.path.realpath(__file__)) or sys.path[0],
          __spec__ and __spec__.name, __package__, os.path.basename(__file__))
""")


@pytest.mark.parametrize(
    "files, command",
    [
        ({"tool.py": SHOWS_ITSELF + "raise SystemExit(3)\n"}, ["tool.py", "a", "-x"]),
        ({"tool.py": SHOWS_ITSELF + "def fail():\n    raise ValueError('from the program')\nfail()\n"}, ["tool.py"]),
        ({"tool.py": SHOWS_ITSELF + "raise SystemExit('a message')\n"}, ["tool.py"]),
        ({"tool.py": "print('never')\n  indented = 1\n"}, ["tool.py"]),
        ({"app/__init__.py": "", "app/__main__.py": SHOWS_ITSELF + "import app.cli\n",
          "app/cli.py": "import sys\nsys.exit(len(sys.argv))\n"}, ["-m", "app", "one", "--two"]),
        ({"app/__init__.py": "", "app/__main__.py": "from app import core\ncore.run()\n",
          "app/core.py": "def run():\n    {}['missing']\n"}, ["-m", "app"]),
        ({"app/__init__.py": "", "app/tool.py": SHOWS_ITSELF}, ["-m", "app.tool", "x"]),
    ],
    ids=["exit-status", "traceback", "exit-message", "syntax-error", "package-main", "package-traceback", "submodule"],
)
def test_the_program_runs_as_under_plain_python(tmp_path, files, command):
    write(tmp_path, files)
    plain = run(sys.executable, *command, cwd=tmp_path)
    recorded = quib("run", *command, cwd=tmp_path)
    assert (recorded.returncode, recorded.stdout) == (plain.returncode, plain.stdout)
    assert program_stderr(recorded.stderr) == program_stderr(plain.stderr)
    assert "quib/__main__.py" not in recorded.stderr  # the traceback starts at the program's frames
    if "indented" in files.get("tool.py", ""):
        assert "quib:" not in recorded.stderr  # nothing of the program ran: nothing to save
        return
    [trace_id] = SAVED.findall(recorded.stderr)
    calls = [f["co_name"] for f in frames_of(tmp_path / ".quib" / "db.sqlite3", trace_id) if f.get("event") == "call"]
    assert "<module>" in calls


@pytest.mark.parametrize("command, message", [(["-m", "nothere"], "No module named nothere"),
                                              (["-m", "app"], "'app' is a package and cannot be directly executed"),
                                              (["missing.py"], "no such script: missing.py")])
def test_a_program_that_cannot_start_is_one_line(tmp_path, command, message):
    write(tmp_path, {"app/__init__.py": ""})
    plain = run(sys.executable, *command, cwd=tmp_path)
    recorded = quib("run", *command, cwd=tmp_path)
    assert recorded.returncode == plain.returncode and recorded.returncode != 0
    assert recorded.stderr.count("\n") == 1 and message in recorded.stderr
    assert not (tmp_path / ".quib" / "raw").exists()


@pytest.mark.parametrize(
    "program",
    [
        """
        import threading, time
        def late(n):
            return n
        def worker():
            time.sleep(0.3)
            late(7)
        threading.Thread(target=worker).start()
        """,
        """
        import sys, threading, time
        def late(n):
            return n
        threading.Thread(target=lambda: (time.sleep(0.3), late(7))).start()
        sys.exit(0)
        """,
        # The executor is never shut down: the interpreter's exit hooks stop its workers.
        """
        from concurrent.futures import ThreadPoolExecutor
        pool = ThreadPoolExecutor(2)
        def late(n):
            return n
        pool.submit(late, 7)
        """,
    ],
    ids=["thread", "thread-after-exit", "open-executor"],
)
def test_threads_the_program_leaves_running_are_recorded_to_their_end(tmp_path, program):
    write(tmp_path, {"threads.py": program})
    recorded = quib("run", "threads.py", cwd=tmp_path)
    assert recorded.returncode == 0, recorded.stderr
    [trace_id] = SAVED.findall(recorded.stderr)
    returns = [f.get("arg") for f in frames_of(tmp_path / ".quib" / "db.sqlite3", trace_id)
               if f.get("co_name") == "late" and f.get("event") == "return"]
    assert returns == [7]


LOOP = """
    import os, sys, time
    if os.environ.get("HIDE_STDERR"):  # as a test runner capturing output does
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    def work(i):
        return i * 2
    def slow():
        pass
    print("ready", flush=True)
    i = 0
    while True:
        work(i)
        if i == 50:
            slow()
        i += 1
        time.sleep(0.001)
"""


SLOW_PLUGIN = """
    import time
    slept = []
    def matcher(frame, event, arg, context):
        if not slept:
            slept.append(1)
            time.sleep(30)
        return False
    QUIB_PLUGINS = [{"co_names": ["slow"], "path_fragment": "", "call_type": "a", "return_type": "b", "call": matcher}]
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("where", ["program", "plug-in", "hidden stderr"])
def test_a_signal_saves_what_was_recorded_and_ends_as_plain_python(tmp_path, signum, where):
    write(tmp_path, {"loop.py": LOOP})
    if where == "plug-in":  # the signal lands while the engine runs Python code of its own
        write(tmp_path, {"slowplug.py": SLOW_PLUGIN, ".quib/config.toml": 'plugins = ["slowplug"]\n'})

    def interrupted(*command):
        env = dict(os.environ, HIDE_STDERR="1" if where == "hidden stderr" else "")
        # A runner started in the background of a script (nohup, `cmd &`) passes SIGINT on ignored, and
        # Python then never raises KeyboardInterrupt: give the program the disposition a terminal gives.
        process = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.3)
        process.send_signal(signum)
        out, err = process.communicate(timeout=60)
        return process.returncode, err

    status, err = interrupted(sys.executable, "-m", "quib", "run", "loop.py")
    assert status == -signum
    if where != "plug-in":
        plain_status, plain_err = interrupted(sys.executable, "loop.py")
        assert plain_status == status
        assert program_stderr(err) == program_stderr(plain_err)
    [trace_id] = SAVED.findall(err)
    db_path = tmp_path / ".quib" / "db.sqlite3"
    assert [t.id for t in db.list_traces(db_path)] == [trace_id]
    assert sum(f.get("co_name") == "work" for f in frames_of(db_path, trace_id)) > 10
    assert [p.name for p in (tmp_path / ".quib" / "raw").iterdir()] == [f"{trace_id}.quib"]  # no temporary file


@pytest.fixture
def read_only(tmp_path):
    """Make a directory read-only, also for root (which file modes do not stop)."""
    made = []

    def make(directory):
        directory.mkdir(parents=True, exist_ok=True)
        if os.geteuid() == 0:
            if shutil.which("chattr") is None or run("chattr", "+i", str(directory), cwd=tmp_path).returncode:
                pytest.skip("needs chattr to make a directory read-only for root")
        else:
            directory.chmod(0o555)
        made.append(directory)
        return directory

    yield make
    for directory in made:
        if os.geteuid() == 0:
            run("chattr", "-i", str(directory), cwd=tmp_path)
        else:
            directory.chmod(0o755)


@pytest.mark.parametrize("status", [0, 3])
@pytest.mark.parametrize("place", ["read-only directory", "read-only raw/", "a file in the way"])
def test_a_trace_that_cannot_be_stored_is_never_reported_as_saved(tmp_path, read_only, place, status):
    write(tmp_path, {"prog.py": f"def work():\n    return 1\nwork()\nprint('done')\nraise SystemExit({status})\n"})
    if place == "read-only directory":
        read_only(tmp_path / "store")
    elif place == "read-only raw/":
        read_only(tmp_path / "store" / "raw")
    else:
        (tmp_path / "store").write_text("not a directory")
    recorded = quib("run", "--db", "store/db.sqlite3", "prog.py", cwd=tmp_path)
    assert (recorded.returncode, recorded.stdout) == (status, "done\n")  # the program's own status
    assert "saved trace" not in recorded.stderr and "Traceback" not in recorded.stderr
    [line] = recorded.stderr.splitlines()
    assert line.startswith("quib: the trace was not saved in store/db.sqlite3: ")
    assert re.search(r"(Permission denied|Operation not permitted|Not a directory|File exists)", line)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_reports_the_trace_it_saved(tmp_path):
    write(tmp_path, {"forks.py": """
        import os
        def work(x):
            return x + 1
        work(1)
        pid = os.fork()
        if pid == 0:
            work(2)
        else:
            os.waitpid(pid, 0)
    """})
    recorded = quib("run", "forks.py", cwd=tmp_path)
    assert recorded.returncode == 0, recorded.stderr
    reported = SAVED.findall(recorded.stderr)
    assert len(reported) == len(set(reported)) == 2
    assert "of forked process" in recorded.stderr.splitlines()[0]
    assert {t.id for t in db.list_traces(tmp_path / ".quib" / "db.sqlite3")} == set(reported)


def test_settings_errors_and_unknown_keys(tmp_path):
    write(tmp_path, {"prog.py": "print('ran')\n", ".quib/config.toml": 'threading = "yes"\n'})
    refused = quib("run", "prog.py", cwd=tmp_path)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == 'quib: .quib/config.toml: threading must be true or false, not "yes"\n'
    (tmp_path / ".quib" / "config.toml").write_text("threads = false\n")
    warned = quib("run", "prog.py", cwd=tmp_path)
    assert (warned.returncode, warned.stdout) == (0, "ran\n")
    assert warned.stderr.splitlines()[0] == (
        'Quib ignores the unknown setting "threads" in .quib/config.toml; did you mean "threading"?'
    )


@pytest.mark.parametrize(
    "plugins, status, stdout, message",
    [
        ('["myplug"]', 0, "ran\n", "quib: saved trace"),
        ('["nosuchplug"]', 2, "", "quib: cannot start recording: plugin module 'nosuchplug' cannot be imported"),
    ],
)
def test_plugins_named_in_the_settings_file(tmp_path, plugins, status, stdout, message):
    write(tmp_path, {
        "prog.py": "print('ran')\n",
        "myplug.py": 'QUIB_PLUGINS = [{"co_names": ["x"], "path_fragment": "", "call_type": "a", "return_type": "b"}]\n',
        ".quib/config.toml": f"plugins = {plugins}\n",
    })
    recorded = quib("run", "prog.py", cwd=tmp_path)
    # The program's output holds nothing of quib's (the engine reports list-valued settings there).
    assert (recorded.returncode, recorded.stdout) == (status, stdout)
    [line] = recorded.stderr.splitlines()
    assert line.startswith(message)
