"""The `quib` command: record a program; list, show, search, export and delete recorded traces.

    quib run [options] script.py [args...]
    quib list [--failed]
    quib show [TRACE_ID] [--function NAME] [--thread T] [--depth N] [--raised] [--full] [--locals]
    quib find [NAME] [--arg TEXT] [--result TEXT] [--raised [TYPE]]
    quib export [TRACE_ID] --format perfetto|json -o FILE
    quib rm TRACE_ID...
    quib prune --keep N | --older-than AGE
    quib info
"""

from __future__ import annotations

import argparse
import atexit
import builtins
import contextlib
import datetime
import functools
import itertools
import importlib.machinery
import logging
import os
import shutil
import signal
import sqlite3
import sys
import threading
import time
import types
from pathlib import Path
from typing import Iterator, List, Optional

from quib import settings


def _db_path(arguments: argparse.Namespace, config: Optional[dict] = None) -> Path:
    if arguments.db:
        return Path(arguments.db)
    if config is None:
        config = settings.load_config(arguments.config)
    return settings.resolve_db_path(config)


def _run_config(arguments: argparse.Namespace) -> dict:
    config = settings.load_config(arguments.config)
    config.setdefault("threading", True)
    if arguments.no_threads:
        config["threading"] = False
    filters = dict(config.get("filters") or {})
    for key, extra in (("include_frames", arguments.include), ("ignore_frames", arguments.ignore)):
        if extra:
            filters[key] = list(filters.get(key) or []) + list(extra)
    if filters:
        config["filters"] = filters
    if arguments.max_value_mb is not None:
        config["max_value_mb"] = arguments.max_value_mb
    if arguments.assignments:
        config["line_events"] = True
    return config


# --- quib run ------------------------------------------------------------------------------------


class _Terminated(BaseException):
    """Unwinds the program when SIGTERM arrives while the engine runs Python code of its own on the
    main thread (a plug-in, a save of its own): a save from there would wait for the engine's
    locks held by that very thread."""


class _Run:
    """One `quib run`: the program's own main module, its exit, and the trace saved at the end.

    The program runs as `python script.py` or `python -m module` would run it: a fresh `__main__`
    module that stays in place afterwards, its own `sys.argv`, `sys.path[0]` the script's directory
    (or the working directory for a module), its traceback and exit status. On SIGTERM (and
    KeyboardInterrupt) the trace recorded so far is saved, and then the process dies by that signal
    as the program alone would have.
    """

    def __init__(self, profiler, db_path: Path) -> None:
        self.profiler = profiler
        self.db_path = db_path
        self.started = False  # the program's code began to run
        self.recording = False
        self.saved = False
        self.deferred_signal: Optional[int] = None
        self.die_by: Optional[int] = None
        self.pid = os.getpid()
        self.messages = _own_stderr()

    # -- the program --------------------------------------------------------------------------

    def run(self, target: str, args: List[str], module: bool) -> int:
        """Runs the program; returns its exit status (a signal it dies by is kept in `die_by`)."""
        main = types.ModuleType("__main__")
        main.__dict__["__builtins__"] = builtins
        sys.modules["__main__"] = main
        # Before the engine starts: it imports the plug-ins named in the settings from here too.
        path: Optional[Path] = None
        if module:
            sys.argv = ["-m"] + args
            sys.path[:1] = [os.getcwd()]
        else:
            path = Path(target)
            sys.argv = [target] + args
            sys.path[:1] = [str(path.resolve().parent)]
        try:
            _resolve_plugins(self.profiler.config)
            self.profiler.start()
        except Exception as error:  # a plug-in that cannot be loaded, a setting the engine refuses
            self.say(f"quib: cannot start recording: {error}")
            return 2
        self.recording = True
        try:
            status = self._run_main(main, target, path)
            if status is not None and self.die_by is None:
                self._wait_for_threads()
            return status if status is not None else 1
        except KeyboardInterrupt as interrupt:  # also while waiting for the program's threads
            self._report(interrupt)
            self.die_by = signal.SIGINT
            return 128 + signal.SIGINT
        finally:
            self.profiler.stop()
            self.recording = False

    def _run_main(self, main: types.ModuleType, target: str, path: Optional[Path]) -> Optional[int]:
        """The program's main module to its end: its exit status, None when it could not start."""
        import runpy

        try:
            if path is None:
                try:
                    _, module_spec, code = runpy._get_module_details(target, _NoModule)
                except _NoModule as error:
                    print(f"quib: {error}", file=sys.stderr)
                    return None
                sys.argv[0] = module_spec.origin
                file, loader = module_spec.origin, module_spec.loader
                cached, package = module_spec.cached, module_spec.parent
            else:
                file, module_spec, cached, package = str(path.absolute()), None, None, None
                code = compile(path.read_bytes(), file, "exec", dont_inherit=True)
                loader = importlib.machinery.SourceFileLoader("__main__", file)
            main.__dict__.update(
                __name__="__main__", __file__=file, __cached__=cached, __doc__=None,
                __loader__=loader, __package__=package, __spec__=module_spec,
            )
            self.started = True
            exec(code, main.__dict__)
            return 0
        except SystemExit as stop:
            return self._exit_status(stop.code)
        except _Terminated:
            self.die_by = signal.SIGTERM
            return 128 + signal.SIGTERM
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # the program's own failure: shown as Python would, and saved
            self._report(error)
            return 1

    @staticmethod
    def _wait_for_threads() -> None:
        # What the interpreter does when the main module ends, and the trace with it, or what the
        # program's threads do then would be missing: run the threading exit hooks (an executor
        # left open stops its workers there), then wait for the non-daemon threads. The
        # interpreter's own call at exit finds this done.
        threading._shutdown()

    @staticmethod
    def _exit_status(code: object) -> int:
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1

    @staticmethod
    def _report(error: BaseException) -> None:
        """The program's uncaught exception, through its excepthook, from its own frames on."""
        tb = error.__traceback__
        while tb is not None and _is_runner_frame(tb.tb_frame):
            tb = tb.tb_next
        # The interpreter prints the exception's own traceback when it has one.
        sys.excepthook(type(error), error.with_traceback(tb), tb)

    # -- signals ------------------------------------------------------------------------------

    def on_sigterm(self, signum: int, frame) -> None:
        if not self.recording:
            if self.started and not self.saved:
                self.deferred_signal = signum  # the program has ended; its trace is about to be saved
                return
            _die_by(signum, flush_output=False)
        import _quib

        if _quib._current_thread_hook_state() & 2:
            raise _Terminated()
        # Stop where the program stands, as the signal alone would: no code of the program runs
        # after this, only the save.
        self.profiler.stop()
        self.recording = False
        self.save()
        _die_by(signum, flush_output=False)

    def defer_signal(self, signum: int, frame) -> None:
        self.deferred_signal = signum

    # -- the trace ----------------------------------------------------------------------------

    def save(self) -> None:
        """Saves the trace and says in one line where it went, or why it was not stored."""
        self.saved = True
        if self.profiler.panicked:
            self.say("quib: recording stopped after an internal error; no trace was saved")
            return
        problems: List[logging.LogRecord] = []
        with _quib_warnings_of_this_thread(problems):
            try:
                trace_id = self.profiler.save()
            except Exception as error:  # storage failures are reported; the program's status stands
                trace_id = None
                problems.insert(0, logging.makeLogRecord({"msg": f"{type(error).__name__}: {error}"}))
        if trace_id is not None:
            forked = f" of forked process {os.getpid()}" if os.getpid() != self.pid else ""
            self.say(f"quib: saved trace {trace_id}{forked} in {self.db_path}")
            return
        reason = _reason(problems[0]) if problems else "the database did not record it"
        self.say(f"quib: the trace was not saved in {self.db_path}: {reason}")

    def say(self, line: str) -> None:
        with contextlib.suppress(Exception):
            if sys.stderr is not None:
                sys.stderr.flush()  # after what the program wrote there
        with contextlib.suppress(Exception):
            print(line, file=self.messages, flush=True)


def _resolve_plugins(config: dict) -> None:
    """Hands the engine the plug-ins of the settings file as one reference to their loaded dicts:
    the engine stores the recording's settings with each trace and reports a list-valued one on
    the program's standard output."""
    from quib import plugins

    if isinstance(config.get(plugins.PLUGINS_KEY), list):
        config[plugins.PLUGINS_KEY] = plugins.reference(plugins.load_plugin_data(config))


def _own_stderr():
    """quib's own lines go to the standard error quib started with: a program that points its file
    descriptor 2 elsewhere (a test runner capturing output) would otherwise swallow them."""
    try:
        return open(os.dup(sys.stderr.fileno()), "w", encoding="utf-8", errors="backslashreplace")
    except (AttributeError, OSError, ValueError):
        return sys.stderr


class _NoModule(Exception):
    """`-m` names no module that can be run."""


def _is_runner_frame(frame) -> bool:
    filename = frame.f_code.co_filename
    return filename == __file__ or filename == getattr(sys.modules.get("runpy"), "__file__", None) or (
        filename == "<frozen runpy>"
    )


def _die_by(signum: int, *, flush_output: bool = True) -> None:
    """End the process by `signum`, as it would have ended without quib. The interpreter flushes
    the program's output before a KeyboardInterrupt ends it, never when SIGTERM does."""
    for stream in (sys.stdout, sys.stderr) if flush_output else (sys.stderr,):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            pass
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


@contextlib.contextmanager
def _quib_warnings_of_this_thread(into: List[logging.LogRecord]):
    """Collect the warnings this thread logs to "quib" instead of printing them."""
    me = threading.get_ident()

    def divert(record: logging.LogRecord) -> bool:
        if record.thread != me:
            return True
        into.append(record)
        return False

    logger = logging.getLogger("quib")
    logger.addFilter(divert)
    try:
        yield
    finally:
        logger.removeFilter(divert)


def _reason(record: logging.LogRecord) -> str:
    """What failed, in one line: the error's own text where there is one."""
    if record.exc_info and record.exc_info[1] is not None:
        error = record.exc_info[1]
        if isinstance(error, OSError) and error.strerror:
            where = error.filename if error.filename is not None else ""
            return f"{error.strerror}" + (f": {where}" if where else "")
        return f"{type(error).__name__}: {error}"
    return record.getMessage().splitlines()[0]


def _engine(requested: Optional[str], no_threads: bool = False) -> str:
    """The recording engine a run uses: the monitor where the interpreter has sys.monitoring, else
    the profile hook (which alone can leave later threads out)."""
    from quib import monitoring

    if requested:
        return requested
    return "monitor" if monitoring.available() and not no_threads else "profile"


def _command_run(arguments: argparse.Namespace) -> int:
    from quib import monitoring
    from quib.profiler import Profiler

    if arguments.module is not None:
        if not arguments.module:
            print("quib: -m needs a module name", file=sys.stderr)
            return 2
        target, args, module = arguments.module[0], arguments.module[1:], True
    elif arguments.script:
        target, args, module = arguments.script, list(arguments.args), False
        if not Path(target).is_file():
            print(f"quib: no such script: {target}", file=sys.stderr)
            return 2
    else:
        print("quib: run needs a script or -m module", file=sys.stderr)
        return 2
    engine = _engine(arguments.engine, arguments.no_threads)
    if engine == "monitor" and not monitoring.available():
        print(f"quib: the monitor engine needs CPython 3.12 or newer (sys.monitoring); this is Python "
              f"{sys.version_info[0]}.{sys.version_info[1]}: use --engine profile", file=sys.stderr)
        return 2
    if engine == "monitor" and arguments.no_threads:
        print("quib: --no-threads needs --engine profile: the monitor records every thread", file=sys.stderr)
        return 2
    if engine == "profile" and arguments.assignments:
        print("quib: --assignments needs the monitor engine (CPython 3.12 or newer): the profile hook cannot "
              "see assignments", file=sys.stderr)
        return 2
    config = _run_config(arguments)
    db_path = _db_path(arguments, config)
    config.pop("db_path", None)
    with contextlib.suppress(OSError):  # the program runs all the same; the save says what failed
        db_path.parent.mkdir(parents=True, exist_ok=True)
    name = arguments.name or (target if module else Path(target).name)
    recorder = monitoring.Monitor if engine == "monitor" else Profiler
    profiler = recorder(db_path=db_path, config=config, trace_name=name, source="quib run")

    run = _Run(profiler, db_path)
    # Registered before the program registers its own: runs after them, as the last thing the
    # interpreter does before a KeyboardInterrupt ends the process by SIGINT.
    atexit.register(lambda: run.die_by == signal.SIGINT and _die_by(signal.SIGINT))
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, run.on_sigterm)
    status = run.run(target, args, module)
    if not run.started:
        return status  # nothing of the program ran: there is nothing to save
    # A signal while the trace is written waits for the save, then ends the process.
    previous = {signum: signal.signal(signum, run.defer_signal) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        run.save()
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    if run.die_by == signal.SIGTERM:
        _die_by(signal.SIGTERM, flush_output=False)
    if run.deferred_signal is not None:
        _die_by(run.deferred_signal)
    return status


def _format_time(timestamp: Optional[float]) -> str:
    if timestamp is None:
        return "-"
    return datetime.datetime.fromtimestamp(timestamp).strftime("%Y-%m-%d %H:%M:%S")


def _storage_timeout(arguments: argparse.Namespace) -> float:
    """How long a reading command waits for another process's lock on the database."""
    value = settings.load_config(arguments.config).get("sqlite_busy_timeout")
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 5.0


def _command_list(arguments: argparse.Namespace) -> int:
    from quib import db
    from quib.trace import format_size

    db_path = _db_path(arguments)
    traces = db.list_traces(db_path, limit=None if arguments.failed else arguments.limit, timeout=_storage_timeout(arguments))
    if arguments.failed:
        traces = [t for t in traces if t.test_outcome in db.FAILED_OUTCOMES][: arguments.limit]
    if not traces:
        print(f"quib: no {'failed ' if arguments.failed else ''}traces in {db_path}")
        return 0
    with_outcomes = any(t.test_outcome for t in traces)
    header = ("TRACE", "TIME", "SIZE", "SOURCE") + (("OUTCOME",) if with_outcomes else ()) + ("NAME",)
    rows = [header]
    for trace, depth in db.grouped_by_root(traces):
        flags = [flag for flag, on in (("recovered", trace.recovered), ("missing", not trace.path(db_path).exists())) if on]
        row = (
            "  " * depth + trace.id + "".join(f" ({flag})" for flag in flags),
            _format_time(trace.timestamp if trace.timestamp is not None else trace.created_at),
            format_size(trace.size),
            trace.source or "-",
        )
        if with_outcomes:
            row += (trace.test_outcome or "-",)
        name = trace.name or "-"
        nodeid = trace.test_nodeid
        if nodeid and nodeid != name:
            name = f"{name}  {nodeid}" if trace.name else nodeid
        rows.append(row + (name,))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
    return 0


def _pick_trace(arguments: argparse.Namespace, db_path: Path, reference: Optional[str]):
    """The stored trace a command names (default: the newest), or None after saying why not."""
    from quib import db

    timeout = _storage_timeout(arguments)
    try:
        if getattr(arguments, "last_failed", False):
            record = next((t for t in db.list_traces(db_path, timeout=timeout) if t.test_outcome in db.FAILED_OUTCOMES),
                          None)
            if record is None:
                print(f"quib: no failed test traces in {db_path}", file=sys.stderr)
            return record
        if reference:
            return db.find_trace(db_path, reference, timeout=timeout)
        record = db.latest_trace(db_path, timeout=timeout)
    except LookupError as error:
        print(f"quib: {error.args[0]}", file=sys.stderr)
        return None
    if record is None:
        print(f"quib: no traces in {db_path}", file=sys.stderr)
    return record


def _open_trace_file(arguments: argparse.Namespace, db_path: Path):
    """The trace a command names, opened for reading, or None after saying why it cannot be."""
    from quib import navigator, trace_container

    record = _pick_trace(arguments, db_path, arguments.trace_id)
    if record is None:
        return None
    path = record.path(db_path)
    try:
        return navigator.TraceFile(path)
    except FileNotFoundError:
        print(f"quib: the file of trace {record.id} is missing ({path}); `quib rm {record.id}` forgets it",
              file=sys.stderr)
    except (OSError, trace_container.ContainerError) as error:
        print(f"quib: cannot read {path}: {error}", file=sys.stderr)
    return None


def _lines_out(batches, width: Optional[int], each: bool = False) -> None:
    """Write batches of lines to standard output, cut to `width` when given; the first batch at
    once, the rest in large writes (`each`: every batch at once)."""
    with contextlib.suppress(AttributeError, ValueError):
        # A text that slipped through undecoded (a lone surrogate) must not end the output.
        sys.stdout.reconfigure(errors="backslashreplace")
    write = sys.stdout.write
    first = True
    for batch in batches:
        if not batch:
            continue
        if width is not None:
            batch = [line if len(line) <= width else line[: max(width - 1, 1)] + "…" for line in batch]
        write("\n".join(batch) + "\n")
        if first or each:
            sys.stdout.flush()
            first = False
    sys.stdout.flush()


def _line_width(arguments: argparse.Namespace) -> Optional[int]:
    """Lines are cut to the terminal's width on a terminal, never when piped (or with --width 0)."""
    if arguments.width is not None:
        return arguments.width or None
    if sys.stdout.isatty():
        return max(40, shutil.get_terminal_size((100, 20)).columns)
    return None


def _command_show(arguments: argparse.Namespace) -> int:
    from quib import db, navigator, trace

    db_path = _db_path(arguments)
    opened = _open_trace_file(arguments, db_path)
    if opened is None:
        return 1
    options = trace.ShowOptions(
        function=arguments.function,
        threads=arguments.thread or [],
        depth=arguments.depth,
        raised=arguments.raised,
        full=arguments.full,
        locals=arguments.locals,
        durations=not arguments.no_durations,
        expand=arguments.expand,
    )

    def open_subtrace(trace_id: str):
        try:
            return navigator.TraceFile(db.trace_file(db_path, trace_id))
        except (OSError, ValueError):
            return None

    with opened:
        if options.threads and not any(t.matches(w) for t in opened.threads for w in options.threads):
            known = ", ".join(t.label for t in opened.threads) or "none"
            print(f"quib: trace {opened.trace_id} has no thread {', '.join(options.threads)} (threads: {known})",
                  file=sys.stderr)
            return 1
        _lines_out(trace.show_batches(opened, options, open_subtrace), _line_width(arguments))
    return 0


def _command_find(arguments: argparse.Namespace) -> int:
    from quib import db, navigator

    if not (arguments.function or arguments.arg or arguments.result or arguments.raised is not None):
        print("quib: say what to find: a function name, --arg, --result or --raised", file=sys.stderr)
        return 2
    db_path = _db_path(arguments)
    timeout = _storage_timeout(arguments)
    if arguments.trace:
        try:
            records = [db.find_trace(db_path, ref, timeout=timeout) for ref in arguments.trace]
        except LookupError as error:
            print(f"quib: {error.args[0]}", file=sys.stderr)
            return 1
    else:
        records = db.list_traces(db_path, timeout=timeout)
    query = navigator.CallQuery(
        function=arguments.function,
        arg=arguments.arg,
        result=arguments.result,
        raised=arguments.raised,
    )
    width = _line_width(arguments)
    found = 0
    traces_with = 0
    unreadable = []
    paths = [record.path(db_path) for record in records]
    search = (query, arguments.full, arguments.limit)

    def lines():
        nonlocal found, traces_with
        total = sum(record.size or 0 for record in records)
        for record, items in zip(records, _searched_traces(paths, search, total)):
            before = found
            for item in items:
                if isinstance(item, _Unreadable):
                    unreadable.append(f"{record.id}: {item.reason}")
                    continue
                found += 1
                yield [item]
                if arguments.limit is not None and found >= arguments.limit:
                    traces_with += 1
                    return
            traces_with += found > before

    _lines_out(lines(), width, each=True)
    for problem in unreadable:
        print(f"quib: skipped trace {problem}", file=sys.stderr)
    print(f"quib: {found} call{'s' if found != 1 else ''} found in {traces_with} of {len(records)} traces",
          file=sys.stderr)
    return 0 if found else 1


# Below this many bytes of traces, starting worker processes costs more than it saves.
_PARALLEL_FIND_BYTES = 32 * 2**20


class _Unreadable:
    """Why a trace could not be read to its end; the last item of its search."""

    def __init__(self, reason: str) -> None:
        self.reason = reason


def _trace_lines(path: str, search: tuple) -> Iterator[object]:
    """The lines of the calls of one trace that match, and an _Unreadable last if the trace could
    not be read to its end."""
    from quib import navigator, trace

    query, full, limit = search
    call_text = trace.CallText(full=full)
    try:
        opened = navigator.TraceFile(path)
    except (OSError, ValueError) as error:
        yield _Unreadable(str(error))
        return
    with opened:
        found = 0
        try:
            for match in navigator.find_calls(opened, query):
                opening = call_text.opening(match.opening)
                outcome = (call_text.outcome(match.opening, match.closing) if match.closing is not None
                           else "-> (had not ended when the trace was saved)")
                yield f"{opened.trace_id}  {match.thread.label}  {opening}  {outcome}"
                found += 1
                if limit is not None and found >= limit:
                    return
        except (OSError, ValueError) as error:
            yield _Unreadable(str(error))


# A worker hands back at most this many lines of a trace; a trace with more is read on here, where
# its lines come out as they are found, and where memory stays bounded however many there are.
_WORKER_LINES = 256


def _trace_lines_at_once(path: str, search: tuple) -> tuple:
    """The first `_WORKER_LINES` items of `_trace_lines`, and whether the trace has more."""
    items = []
    for item in _trace_lines(path, search):
        if len(items) == _WORKER_LINES:
            return items, True
        items.append(item)
    return items, False


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group: the command itself stops its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _searched_traces(paths: List[str], search: tuple, total_bytes: int) -> Iterator[Iterator[object]]:
    """The items of `_trace_lines` of every path, in order. Traces are independent, so a search
    over many large ones runs in a worker process per core; results still come in the traces'
    order."""
    import multiprocessing

    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    workers = min(cores, len(paths))
    if (workers < 2 or total_bytes < _PARALLEL_FIND_BYTES
            or "fork" not in multiprocessing.get_all_start_methods()):
        for path in paths:
            yield _trace_lines(path, search)
        return
    # A fork starts at once and needs nothing pickled but the arguments; this process runs no
    # threads of its own here.
    pool = multiprocessing.get_context("fork").Pool(workers, initializer=_ignore_interrupts)
    try:
        searched = pool.imap(functools.partial(_trace_lines_at_once, search=search), paths)
        for path, (items, more) in zip(paths, searched):
            if more:  # the same search again, from where the worker stopped
                yield itertools.chain(items, itertools.islice(_trace_lines(path, search), len(items), None))
            else:
                yield iter(items)
    finally:
        pool.terminate()
        pool.join()


def _command_export(arguments: argparse.Namespace) -> int:
    from quib import emit_flat
    from quib.trace import format_size

    db_path = _db_path(arguments)
    opened = _open_trace_file(arguments, db_path)
    if opened is None:
        return 1
    chosen = emit_flat.write_chrome_trace if arguments.format == "perfetto" else emit_flat.write_json

    def write(trace_file, out):
        chosen(trace_file, out, full=arguments.full)

    with opened:
        if arguments.output in (None, "-"):
            write(opened, sys.stdout)
            sys.stdout.flush()
        else:
            output = Path(arguments.output)
            temporary = output.with_name(f".{output.name}.{os.getpid()}.tmp")
            try:
                with open(temporary, "w", encoding="utf-8") as out:
                    write(opened, out)
                os.replace(temporary, output)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
            print(f"quib: wrote {output} ({format_size(output.stat().st_size)})", file=sys.stderr)
    return 0


def _command_rm(arguments: argparse.Namespace) -> int:
    from quib import db

    db_path = _db_path(arguments)
    timeout = _storage_timeout(arguments)
    try:
        picked = [db.find_trace(db_path, ref, timeout=timeout) for ref in arguments.trace_ids]
    except LookupError as error:
        print(f"quib: {error.args[0]}", file=sys.stderr)
        return 1
    return _remove(db_path, [t.id for t in picked], timeout, dry_run=False)


def _remove(db_path: Path, trace_ids: List[str], timeout: float, dry_run: bool) -> int:
    from quib import db

    removed, failures = db.remove_traces(db_path, trace_ids, timeout=timeout, dry_run=dry_run)
    verb = "would remove" if dry_run else "removed"
    for trace in removed:
        print(f"quib: {verb} {trace.id}{'  ' + trace.name if trace.name else ''}")
    for failure in failures:
        print(f"quib: {failure}", file=sys.stderr)
    return 1 if failures else 0


_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def _age(text: str) -> float:
    number, unit = text[:-1], text[-1:]
    if unit not in _AGE_UNITS or not number.replace(".", "", 1).isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not an age such as 30m, 12h, 7d or 2w")
    return float(number) * _AGE_UNITS[unit]


def _command_prune(arguments: argparse.Namespace) -> int:
    from quib import db

    if arguments.keep is None and arguments.older_than is None:
        print("quib: say what to keep: --keep N and/or --older-than AGE", file=sys.stderr)
        return 2
    db_path = _db_path(arguments)
    timeout = _storage_timeout(arguments)
    roots = [trace for trace, depth in db.grouped_by_root(db.list_traces(db_path, timeout=timeout)) if depth == 0]
    now = time.time()
    doomed = []
    for position, trace in enumerate(roots):
        kept = arguments.keep is not None and position < arguments.keep
        started = trace.timestamp if trace.timestamp is not None else trace.created_at
        old = arguments.older_than is None or started < now - arguments.older_than
        if not kept and old:
            doomed.append(trace.id)
    if not doomed:
        print("quib: nothing to remove")
        return 0
    return _remove(db_path, doomed, timeout, dry_run=arguments.dry_run)


def _command_info(arguments: argparse.Namespace) -> int:
    import _quib

    import quib._platform_info
    import quib.git
    from quib.version import __version__

    print(f"quib {__version__}")
    print(f"commit of the working directory: {quib.git.COMMIT_SHA or '(not in a git repository)'}")
    print("environment:")
    for key, value in quib._platform_info.environment().items():
        print(f"  {key}: {value}")
    engine = _engine(None)
    how = "sys.monitoring" if engine == "monitor" else "the profile hook; the monitor needs CPython 3.12 or newer"
    print(f"recording engine of quib run: {engine} ({how})")
    print(f"engine _quib ({_quib.__file__}):")
    for name in _quib.__all__:
        member = getattr(_quib, name)
        print(f"  {name}{getattr(member, '__text_signature__', None) or ''}")
        summary = (member.__doc__ or "").strip().splitlines()
        if summary and arguments.verbose:
            print(f"      {summary[0]}")
    return 0


def _megabytes(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (value >= 0 and value != float("inf")):
        raise argparse.ArgumentTypeError(f"expected a non-negative number of megabytes, not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quib", description="Record and inspect execution traces of Python programs.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    def with_storage(command: argparse.ArgumentParser) -> None:
        command.add_argument("--db", help="trace database (default: db_path of the settings, or .quib/db.sqlite3)")
        command.add_argument("--config", help="settings file (default: .quib/config.toml)")

    run = commands.add_parser(
        "run",
        help="run a Python script (or -m module) and record its trace",
        usage="quib run [options] (script.py | -m module) [args...]",
    )
    with_storage(run)
    run.add_argument("--name", help="name of the trace")
    run.add_argument("--include", action="append", metavar="TEXT", help="record files whose path contains TEXT")
    run.add_argument("--ignore", action="append", metavar="TEXT", help="do not record files whose path contains TEXT")
    run.add_argument("--no-threads", action="store_true", help="record only the main thread (profile engine)")
    run.add_argument(
        "--engine",
        choices=("profile", "monitor"),
        help="record through sys.monitoring (monitor: the default on CPython 3.12 and newer) or the profile hook",
    )
    run.add_argument("--max-value-mb", type=_megabytes, metavar="MB", help="cap on one recorded value's encoded size")
    run.add_argument("--assignments", action="store_true",
                     help="also record every assignment to a variable in recorded code (monitor engine)")
    run.add_argument(
        "-m", dest="module", nargs=argparse.REMAINDER, metavar="module [args...]", help="run a module as python -m does"
    )
    run.add_argument("script", nargs="?", help="the script to run")
    run.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the program")
    run.set_defaults(handler=_command_run)

    listing = commands.add_parser("list", help="list the recorded traces, newest first")
    with_storage(listing)
    listing.add_argument("--limit", type=int, help="show at most this many")
    listing.add_argument("--failed", action="store_true", help="only traces of tests that failed or errored")
    listing.set_defaults(handler=_command_list)

    def with_output(command: argparse.ArgumentParser) -> None:
        command.add_argument("--full", action="store_true", help="show values whole, never cut")
        command.add_argument("--width", type=int, metavar="COLUMNS",
                             help="cut lines to this width (default: the terminal's; 0: never)")

    show = commands.add_parser("show", help="print a trace as a call tree (default: the newest)")
    with_storage(show)
    show.add_argument("trace_id", nargs="?", help="trace id, or a unique prefix of it")
    show.add_argument("--last-failed", action="store_true", help="the trace of the test that failed last")
    show.add_argument("--function", metavar="NAME",
                      help="only calls of functions whose qualified name contains NAME, with their callees")
    show.add_argument("--thread", action="append", metavar="THREAD",
                      help="only this thread (id, native id, name or token); may be repeated")
    show.add_argument("--depth", type=int, metavar="N", help="show N levels of calls (below each picked call)")
    show.add_argument("--raised", action="store_true", help="only calls that ended by an exception")
    show.add_argument("--locals", action="store_true", help="show each call's locals when it ends")
    show.add_argument("--no-durations", action="store_true", help="leave out how long calls took")
    show.add_argument("--expand", action="store_true", help="show flushed subtrees in place, from their sub-traces")
    with_output(show)
    show.set_defaults(handler=_command_show)

    find = commands.add_parser("find", help="find calls across all stored traces, newest first")
    with_storage(find)
    find.add_argument("function", nargs="?", help="qualified name of the function, or part of it")
    find.add_argument("--arg", metavar="TEXT", help="calls whose arguments, as shown, contain TEXT")
    find.add_argument("--result", metavar="TEXT", help="calls whose return value or exception contains TEXT")
    find.add_argument("--raised", nargs="?", const="", metavar="TYPE",
                      help="calls that ended by an exception (whose type name contains TYPE)")
    find.add_argument("--trace", action="append", metavar="TRACE", help="search only this trace; may be repeated")
    find.add_argument("--limit", type=int, metavar="N", help="stop after N calls")
    with_output(find)
    find.set_defaults(handler=_command_find)

    export = commands.add_parser("export", help="write a trace for other tools (default: the newest)")
    with_storage(export)
    export.add_argument("trace_id", nargs="?", help="trace id, or a unique prefix of it")
    export.add_argument("--format", choices=("perfetto", "json"), default="perfetto",
                        help="perfetto: trace events for the Perfetto UI and chrome://tracing; json: the records")
    export.add_argument("-o", "--output", metavar="FILE", help="where to write (default: standard output)")
    export.add_argument("--full", action="store_true", help="perfetto: write argument and result texts whole")
    export.set_defaults(handler=_command_export)

    remove = commands.add_parser("rm", help="delete traces (with their sub-traces)")
    with_storage(remove)
    remove.add_argument("trace_ids", nargs="+", metavar="TRACE", help="trace id, or a unique prefix of it")
    remove.set_defaults(handler=_command_rm)

    prune = commands.add_parser("prune", help="delete old traces (with their sub-traces)")
    with_storage(prune)
    prune.add_argument("--keep", type=int, metavar="N", help="keep the N newest traces")
    prune.add_argument("--older-than", type=_age, metavar="AGE", help="delete traces older than AGE (30m, 12h, 7d, 2w)")
    prune.add_argument("--dry-run", action="store_true", help="only say what would be deleted")
    prune.set_defaults(handler=_command_prune)

    info = commands.add_parser("info", help="show the installed engine, its version and this machine")
    info.add_argument("-v", "--verbose", action="store_true", help="describe every engine function")
    info.set_defaults(handler=_command_info)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    arguments = parser.parse_args(argv)
    if getattr(arguments, "handler", None) is None:
        parser.print_help()
        return 2
    try:
        return arguments.handler(arguments)
    except settings.SettingsError as error:
        print(f"quib: {error}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return _reader_went_away()
    except sqlite3.Error as error:
        print(f"quib: {_database_problem(arguments, error)}", file=sys.stderr)
        return 1


def _reader_went_away() -> int:
    """The output's reader stopped reading (`quib show | head`): end quietly, as `cat` would."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    return 128 + signal.SIGPIPE


def _database_problem(arguments: argparse.Namespace, error: sqlite3.Error) -> str:
    try:
        where = str(_db_path(arguments))
    except Exception:  # noqa: BLE001 - the message must not fail
        where = "the trace database"
    text = str(error)
    if "locked" in text:
        return f"the trace database {where} is locked by another process; try again when it is done ({text})"
    if isinstance(error, sqlite3.DatabaseError) and ("not a database" in text or "malformed" in text):
        return f"the trace database {where} is damaged or not a trace database ({text})"
    return f"cannot use the trace database {where}: {text}"


if __name__ == "__main__":
    sys.exit(main())
