"""The `quib` command: record a program, list the recorded traces, show one as a call tree.

    quib run [options] script.py [args...]
    quib list
    quib show [TRACE_ID]
    quib info
"""

from __future__ import annotations

import argparse
import atexit
import builtins
import contextlib
import datetime
import importlib.machinery
import logging
import os
import shutil
import signal
import sys
import threading
import types
from pathlib import Path
from typing import List, Optional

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
        self.recording = True
        self.profiler.start()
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


def _command_run(arguments: argparse.Namespace) -> int:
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
    config = _run_config(arguments)
    db_path = _db_path(arguments, config)
    config.pop("db_path", None)
    with contextlib.suppress(OSError):  # the program runs all the same; the save says what failed
        db_path.parent.mkdir(parents=True, exist_ok=True)
    name = arguments.name or (target if module else Path(target).name)
    profiler = Profiler(db_path=db_path, config=config, trace_name=name, source="quib run")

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


def _format_size(size: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return str(size)


def _command_list(arguments: argparse.Namespace) -> int:
    from quib import db

    db_path = _db_path(arguments)
    traces = db.list_traces(db_path, limit=arguments.limit)
    if not traces:
        print(f"quib: no traces in {db_path}")
        return 0
    rows = [("TRACE", "TIME", "SIZE", "SOURCE", "NAME")]
    for trace in traces:
        rows.append(
            (
                trace.id + (" (recovered)" if trace.recovered else ""),
                _format_time(trace.timestamp if trace.timestamp is not None else trace.created_at),
                _format_size(trace.size),
                trace.source or "-",
                trace.name or "-",
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
    return 0


def _command_show(arguments: argparse.Namespace) -> int:
    from quib import db, trace

    db_path = _db_path(arguments)
    try:
        if arguments.trace_id:
            record = db.find_trace(db_path, arguments.trace_id)
        else:
            record = db.latest_trace(db_path)
            if record is None:
                print(f"quib: no traces in {db_path}", file=sys.stderr)
                return 1
    except LookupError as error:
        print(f"quib: {error.args[0]}", file=sys.stderr)
        return 1
    path = record.path(db_path)
    try:
        loaded = trace.load_trace(path)
    except (OSError, ValueError) as error:
        print(f"quib: cannot read {path}: {error}", file=sys.stderr)
        return 1
    width = arguments.width or max(60, shutil.get_terminal_size((100, 20)).columns)
    for line in trace.render(loaded, width=width):
        print(line)
    return 0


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
    run.add_argument("--no-threads", action="store_true", help="record only the main thread")
    run.add_argument("--max-value-mb", type=_megabytes, metavar="MB", help="cap on one recorded value's encoded size")
    run.add_argument(
        "-m", dest="module", nargs=argparse.REMAINDER, metavar="module [args...]", help="run a module as python -m does"
    )
    run.add_argument("script", nargs="?", help="the script to run")
    run.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the program")
    run.set_defaults(handler=_command_run)

    listing = commands.add_parser("list", help="list the recorded traces, newest first")
    with_storage(listing)
    listing.add_argument("--limit", type=int, help="show at most this many")
    listing.set_defaults(handler=_command_list)

    show = commands.add_parser("show", help="print a trace as a call tree (default: the newest)")
    with_storage(show)
    show.add_argument("trace_id", nargs="?", help="trace id, or a unique prefix of it")
    show.add_argument("--width", type=int, help="shorten values to fit this many columns")
    show.set_defaults(handler=_command_show)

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


if __name__ == "__main__":
    sys.exit(main())
