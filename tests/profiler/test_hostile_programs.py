"""Programs that turn the engine's own assumptions against it: objects that change what the engine
is reading, keys whose comparison raises, a save from another thread in the middle of a record,
reference cycles through the host profiler, a trace file that stops taking bytes."""

import gc
import logging
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from quib import db
from quib.profiler import Profiler
from quib.trace import load_trace
from quib.trace_container import read_container

from . import traced_program
from .conftest import frames_of

ENGINES = ["profiler", pytest.param("monitor", marks=pytest.mark.skipif(not hasattr(sys, "monitoring"),
                                                                     reason="sys.monitoring is 3.12+"))]


def host_for(engine, db_path, config):
    """The host object of the engine: quib.profiler.Profiler or quib.monitoring.Monitor."""
    if engine == "profiler":
        return Profiler(db_path=db_path, config=config)
    from quib.monitoring import Monitor

    return Monitor(db_path=db_path, config=config)


def run_recorded(host, function):
    host.start()
    try:
        return function()
    finally:
        host.stop()


# Each program crashed the process; now it runs to its end.
CRASHES = {
    # The plug-in's "events" sequence removes itself from the plug-in while it is read.
    "plugin events that drop themselves": """
        class Events:
            def __len__(self):
                return 2
            def __getitem__(self, index):
                plugin.pop("events", None)
                return "call"
        plugin = {"co_names": ["f"], "path_fragment": "", "call_type": "c", "return_type": "r"}
        plugin["events"] = Events()
        profiler = Profiler(db_path=DB, config={"plugins": [plugin]})
        profiler.start()
        profiler.stop()
    """,
    # The host object is gone at once; a __repr__ then removes the hook, the last reference to the
    # native profiler, while the event that runs it is still using it.
    "a hook removed by the program during its own event": """
        class Stopper:
            def __repr__(self):
                sys.setprofile(None)
                gc.collect()
                return "stopper"
        def f(x, pad):
            return 1
        Profiler(db_path=DB, config={"value_policy": "repr"}).start()
        f(Stopper(), [0] * 1000)
    """,
    # A key of the class's own dict runs its __eq__ while the encoder looks "__class__" up along
    # the class's MRO, and gives the class other bases: the long MRO being walked is freed and its
    # memory taken by other bytes.
    "a class that changes its bases during a lookup of its attributes": """
        import _quib
        class Key:
            armed = False
            def __hash__(self):
                return hash("__class__")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    Shifty.__bases__ = (Root,)
                    fillers.extend(b"A" * size for size in range(560, 640))
                return False
        fillers = []
        Root = base = type("Root", (), {})
        for i in range(70):
            base = type(f"Base{i}", (base,), {})
        Shifty = type("Shifty", (base,), {Key(): 1})
        Key.armed = True
        _quib._native_dump_msgpack(Shifty())
    """,
    # A key of the class's own dict runs its __eq__ while the encoder reads the class's name for an
    # object's description, gives the object another class and lets the collector free this one.
    "a class freed while an object of it is described": """
        class Base:
            pass
        class Key:
            armed = False
            def __hash__(self):
                return hash("__module__")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    shifty.__class__ = Base
                    del globals()["Shifty"]
                    gc.collect()
                return False
        # Nothing in the class's dict refers back to it (the instance dict comes from Base), so once
        # the object has another class nothing keeps the class alive.
        Shifty = type("Shifty", (Base,), {Key(): 1, "__module__": __name__})
        shifty = Shifty()
        def f(value):
            return 1
        profiler = Profiler(db_path=DB)
        profiler.start()
        Key.armed = True
        f(shifty)
        profiler.stop()
    """,
    # The same while the engine names the class of a plug-in's error in its warning.
    "an exception class freed while its error is logged": """
        class Key:
            armed = False
            def __hash__(self):
                return hash("__module__")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    raised[0].__class__ = Other
                    del globals()["Shifty"]
                    gc.collect()
                return False
        Other = type("Other", (Exception,), {"__slots__": ()})
        Shifty = type("Shifty", (Exception,), {Key(): 1, "__module__": __name__, "__slots__": ()})
        raised = []
        def matcher(frame, event, arg, context):
            raised.append(Shifty())
            Key.armed = True
            raise raised[0]
        def f():
            return 1
        plugin = {"co_names": ["f"], "path_fragment": "", "call_type": "c", "return_type": "r", "call": matcher}
        profiler = Profiler(db_path=DB, config={"plugins": [plugin]})
        profiler.start()
        f()
        profiler.stop()
        raised.clear()
    """,
}


@pytest.mark.parametrize("program", CRASHES.values(), ids=list(CRASHES))
def test_hostile_programs_run_to_their_end(tmp_path, program):
    script = tmp_path / "program.py"  # code run with -c is "<string>", which is never recorded
    script.write_text("import gc, sys\nfrom quib.profiler import Profiler\nDB = {!r}\n{}\nprint('finished')\n".format(
        str(tmp_path / "db.sqlite3"), textwrap.dedent(program)))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "finished\n"), result.stderr


class CollidingKey:
    """A globals key that hashes like "__builtins__" and whose comparison raises once armed (once:
    the comparison the engine makes when it reads the module's locals)."""

    armed = False

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        if CollidingKey.armed:
            CollidingKey.armed = False
            raise ValueError("the program's own key")
        return self is other


def arm():
    CollidingKey.armed = True


def module_with_a_colliding_key():
    """Module code whose exit record cannot be written: its globals hold a CollidingKey."""
    namespace = {CollidingKey(): 1}  # before "__builtins__", so lookups of that name compare with it
    namespace["arm"] = arm
    return compile("arm()\nx = 1\n", traced_program.__file__, "exec"), namespace


def test_an_exception_of_the_programs_own_globals_is_the_events_error(record):
    code, namespace = module_with_a_colliding_key()
    reports = []
    previous, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        _, profiler, trace = record(lambda: exec(code, namespace))
    finally:
        CollidingKey.armed = False
        sys.unraisablehook = previous
    # The module's exit could not be recorded; the engine did not take it for its own fault.
    assert profiler.native_profiler.panicked is False
    assert not any(type(r.exc_value).__name__ == "InternalPanic" for r in reports)
    module_records = [r["event"] for r in frames_of(trace) if r["co_name"] == "<module>"]
    assert module_records == ["call"]


def interrupt_on_return(frame, event, arg, context):
    if event == "return":
        raise KeyboardInterrupt
    return False


@pytest.mark.parametrize("engine", ENGINES)
def test_an_interrupt_from_a_plugin_reaches_the_program_when_the_frames_record_fails(tmp_path, caplog, engine):
    plugin = {"co_names": ["<module>"], "path_fragment": "traced_program", "call_type": "c", "return_type": "r",
              "call": interrupt_on_return}
    host = host_for(engine, tmp_path / "db.sqlite3", {"plugins": [plugin]})
    code, namespace = module_with_a_colliding_key()
    with caplog.at_level("WARNING", logger="quib"), pytest.raises(KeyboardInterrupt):
        # The module's return record cannot be written: that failure is logged, and the interrupt
        # still reaches the program.
        try:
            run_recorded(host, lambda: exec(code, namespace))
        finally:
            CollidingKey.armed = False
    assert any("return event of <module>" in m and "ValueError" in m for m in caplog.messages), caplog.messages


class InterruptOnSecondLookup(dict):
    """Module locals whose second lookup of "target", the one made while naming target's frame,
    raises what a Ctrl-C arriving there would."""

    def __init__(self):
        super().__init__()
        self.lookups = 0

    def __getitem__(self, key):
        if key == "target":
            self.lookups += 1
            if self.lookups == 2:
                raise KeyboardInterrupt
        return super().__getitem__(key)


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="functions are named by lookup only before co_qualname")
def test_an_interrupt_while_a_function_is_named_reaches_the_program(record):
    # A signal handler's exception lands in whatever Python code runs, and naming a function runs
    # some. Swallowed there, a `quib run` that got SIGTERM kept the program running for ever.
    source = (
        "def target():\n    return 1\n"
        "try:\n    target()\nexcept KeyboardInterrupt:\n    interrupted.append(1)\n"
        "after = target()\n"
    )
    code = compile(source, traced_program.__file__, "exec")
    interrupted, local_names = [], InterruptOnSecondLookup()
    _, _, trace = record(lambda: exec(code, {"interrupted": interrupted}, local_names))
    assert interrupted == [1]
    assert [r["event"] for r in frames_of(trace) if r["co_name"] == "target"] == ["call", "return"]


def interrupt_on_return_processed(frame, event, arg, context):
    if event == "return":
        raise KeyboardInterrupt
    return {}


@pytest.mark.parametrize("engine", ENGINES)
def test_an_interrupt_from_a_plugin_processor_reaches_the_program(tmp_path, engine):
    # The processor's own errors only cost its record the entries (the unraisable hook shows them).
    plugin = {"co_names": ["leaf"], "path_fragment": "traced_program", "call_type": "c", "return_type": "r",
              "process": interrupt_on_return_processed}
    host = host_for(engine, tmp_path / "db.sqlite3", {"plugins": [plugin]})
    with pytest.raises(KeyboardInterrupt):
        run_recorded(host, lambda: traced_program.leaf(1))


class InterruptingHandler(logging.Handler):
    """Stands for a Ctrl-C that lands while the engine's warning runs the logging package."""

    def emit(self, record):
        raise KeyboardInterrupt


@pytest.mark.parametrize("engine", ENGINES)
def test_an_interrupt_while_an_event_error_is_logged_reaches_the_program(tmp_path, engine):
    host = host_for(engine, tmp_path / "db.sqlite3", {})
    code, namespace = module_with_a_colliding_key()
    handler, logger = InterruptingHandler(), logging.getLogger("quib")
    logger.addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            # The module's return record cannot be written, and logging that is interrupted.
            run_recorded(host, lambda: exec(code, namespace))
    finally:
        CollidingKey.armed = False
        logger.removeHandler(handler)


class InterruptOnModuleName(dict):
    """Module globals whose lookup of "__name__", once the program sets "armed", raises what a
    Ctrl-C arriving there would; the engine reads it to name the module's code."""

    def __getitem__(self, key):
        if key == "__name__" and dict.get(self, "armed"):
            dict.__setitem__(self, "armed", False)
            raise KeyboardInterrupt
        return super().__getitem__(key)


@pytest.mark.parametrize("engine", ENGINES)
def test_an_interrupt_while_a_module_is_named_reaches_the_program(tmp_path, engine):
    # Globals of a dict subclass are read through their own __getitem__, Python code that a signal
    # handler's exception may land in; taken for a missing name, a Ctrl-C there was ignored.
    code = compile("def target():\n    return 1\ntarget()\narmed = True\n", traced_program.__file__, "exec")
    namespace = InterruptOnModuleName(__name__="app")
    with pytest.raises(KeyboardInterrupt):
        run_recorded(host_for(engine, tmp_path / "db.sqlite3", {}), lambda: exec(code, namespace))
    assert namespace["armed"] is False


def test_a_record_never_refers_to_a_value_its_trace_lacks(tmp_path):
    """A large string is interned into the trace being recorded; a __repr__ in the same record then
    lets another thread save, so the record lands in the next trace, which must hold the value."""
    db_path = tmp_path / "db.sqlite3"
    profiler = Profiler(db_path=db_path, config={"omit_return_locals": True, "value_policy": "repr"})
    go, saved = threading.Event(), threading.Event()

    class SaveMeanwhile:
        armed = False

        def __repr__(self):
            if SaveMeanwhile.armed:
                SaveMeanwhile.armed = False
                go.set()
                saved.wait(30)
            return "save meanwhile"

    def takes(text, other):
        return len(text)

    def saver():
        go.wait(30)
        profiler.native_profiler.save()
        saved.set()

    thread = threading.Thread(target=saver)
    thread.start()
    text, other = "x" * 8192, SaveMeanwhile()
    profiler.start()
    try:
        takes(text, other)  # first sighting of the string
        takes(text, other)  # second: cached
        SaveMeanwhile.armed = True
        takes(text, other)  # third: published and referred to, then the other trace is saved
    finally:
        profiler.stop()
        thread.join()
    profiler.save()
    traces = db.list_traces(db_path)
    assert len(traces) == 2
    records = [r for t in traces for th in load_trace(t.path(db_path)).threads for r in th.records]
    assert [r["locals"]["text"] for r in records if r["event"] == "call"] == [text] * 3


@pytest.mark.parametrize("engine", ENGINES)
def test_a_cycle_through_a_plugin_and_the_host_object_is_collected(tmp_path, engine):
    plugin = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c", "return_type": "r"}
    host = host_for(engine, tmp_path / "db.sqlite3", {"plugins": [plugin]})
    plugin["call"] = lambda *args, host=host: True  # the engine's plug-in refers to its own host
    run_recorded(host, lambda: traced_program.leaf(1))
    gone = weakref.ref(host)
    del host, plugin
    gc.collect()
    assert gone() is None


def test_a_recording_profiler_survives_collections(tmp_path):
    profiler = Profiler(db_path=tmp_path / "db.sqlite3", config={"threading": True})
    plugin = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c", "return_type": "r",
              "call": lambda *args, host=profiler: True}
    profiler.config["plugins"] = [plugin]
    profiler.start()
    try:
        del profiler, plugin  # only the installed hook keeps the recording alive now
        gc.collect()
        thread = threading.Thread(target=traced_program.worker, args=([],))
        thread.start()
        thread.join()
        gc.collect()
        traced_program.leaf(1)
        native = sys.getprofile()
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    trace = load_trace(native.build_trace())
    recorded = {(t.name, r.get("co_name")) for t in trace.threads for r in t.records if r["type"] == "frame"}
    assert ("MainThread", "leaf") in recorded and any(name == "worker" for _, name in recorded)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs resource limits")
def test_a_trace_file_that_stops_taking_bytes_is_reported_once_with_its_cause(tmp_path):
    """The file-size limit makes the trace file's writes fail ("File too large") as a full disk
    would ("No space left on device"): one warning says why, and the program's values are not
    encoded any more after it."""
    program = textwrap.dedent(
        """
        import logging, resource, sys
        from quib.profiler import Profiler
        reprs = [0]
        class Counted:
            def __repr__(self):
                reprs[0] += 1
                return "counted" * 20
        at_warning = []
        class Note(logging.Handler):
            def emit(self, record):
                at_warning.append((reprs[0], record.getMessage()))
        logging.getLogger("quib").addHandler(Note())
        def f(i, counted, pad):
            return i
        profiler = Profiler(db_path=sys.argv[1], config={"value_policy": "repr"})
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 * 1024 * 1024, resource.RLIM_INFINITY))
        profiler.start()
        counted, pad = Counted(), "p" * 300
        for i in range(20000):
            f(i, counted, pad)
        profiler.stop()
        print(reprs[0])
        for count, message in at_warning:
            print(count, message)
        """
    )
    script = tmp_path / "program.py"  # code run with -c is "<string>", which is never recorded
    script.write_text(program)
    result = subprocess.run([sys.executable, str(script), str(tmp_path / "db.sqlite3")], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    total, *warnings = result.stdout.splitlines()
    assert len(warnings) == 1, warnings
    count, message = warnings[0].split(" ", 1)
    assert message.startswith("Quib stopped recording trace trc_") and message.endswith(
        "File too large (os error 27)"), message
    assert int(total) == int(count)


@pytest.mark.parametrize("engine", ENGINES)
def test_settings_the_trace_cannot_hold_never_reach_the_programs_output(tmp_path, capfd, caplog, engine):
    plugin = {"co_names": ["leaf"], "path_fragment": "", "call_type": "c", "return_type": "r", "call": lambda *a: False}
    settings = {"plugins": [plugin], "my_plugin": {"paths": ["src/"]}, "started": {1, 2}, "huge": 2**70}
    with caplog.at_level("WARNING", logger="quib"):
        host = host_for(engine, tmp_path / "db.sqlite3", settings)
        run_recorded(host, lambda: traced_program.leaf(1))
        host.save()
    assert capfd.readouterr().out == ""
    # Once, when the tracer is built, naming each entry left out and its type.
    assert [m for m in caplog.messages if "settings" in m] == [
        "Quib records these settings in no trace: their values are not text, numbers, booleans, None, "
        "or arrays or tables of those: started (set), huge (int)"]
    (trace,) = db.list_traces(tmp_path / "db.sqlite3")
    config = read_container(trace.path(tmp_path / "db.sqlite3")).trace_metadata["meta"]["config"]
    assert config["my_plugin"] == {"paths": ["src/"]}
    assert "started" not in config and "huge" not in config and "plugins" not in config
