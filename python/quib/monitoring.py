"""Recording a program through `sys.monitoring` (CPython 3.12 and newer).

    from quib.monitoring import Monitor

    with Monitor(db_path=".quib/db.sqlite3", config={}) as monitor:
        run_the_program()
    print(monitor.saved_trace_id)   # saved when the block ends

Against the profile hook (`quib.profiler.Profiler`) the monitor sees what a profile hook cannot: a
call that ends by an exception (unwind, with the exception), a generator's yields and resumes as
such, and an exception thrown into a generator. Code that is not recorded is switched off location
by location, so library code costs next to nothing once it has run. Every thread is recorded,
including threads that were running before the monitor started.

A test runner records one session per test without re-arming the tool each time: it ends a
session with `end_session()`, which keeps quib's tool armed with cheap idle callbacks when that is
sound, and the next monitor's `start()` begins its session on the armed tool. `release_tool()`
gives the tool back at the end of the run.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import msgpack

import _quib

from quib import settings
from quib.profiler import save_native

TOOL_NAME = "quib"
# Tool ids quib tries, in order. 0, 1, 2 and 5 are the ones the interpreter suggests for debuggers,
# coverage tools, profilers and optimizers; 3 and 4 are nobody's.
TOOL_ID_PREFERENCE = (3, 4, 2, 1, 0, 5)
FRAME_EVENT_NAMES = ("PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW")
FRAME_CALLBACKS = (
    "monitor_pystart",
    "monitor_pyreturn",
    "monitor_pyunwind",
    "monitor_pyresume",
    "monitor_pyyield",
    "monitor_pythrow",
)


def available() -> bool:
    """Whether this interpreter has `sys.monitoring` (CPython 3.12 and newer)."""
    return hasattr(sys, "monitoring")


class MonitoringUnavailable(RuntimeError):
    """The interpreter has no `sys.monitoring`."""


def _require_monitoring() -> Any:
    if not available():
        raise MonitoringUnavailable(
            "quib's monitoring engine needs CPython 3.12 or newer (sys.monitoring); this is Python "
            f"{sys.version_info[0]}.{sys.version_info[1]}: record with quib.profiler.Profiler instead"
        )
    return sys.monitoring


# The tool id quib keeps armed between sessions (None when it keeps none), and whether quib ever
# held a tool in this process: locations it switched off then stay off for that tool id until
# events are restarted, which a new claim must do so as not to miss events the old filters ignored.
_state_lock = threading.Lock()
_armed_tool: Optional[int] = None
_used_a_tool = False


def _events_for(native) -> int:
    monitoring = sys.monitoring
    events = 0
    for name in FRAME_EVENT_NAMES:
        events |= getattr(monitoring.events, name)
    if getattr(native, "line_events", False) and hasattr(native, "monitor_instruction"):
        events |= monitoring.events.INSTRUCTION
    return events


def _register(tool_id: int, native) -> None:
    monitoring = sys.monitoring
    for event_name, method in zip(FRAME_EVENT_NAMES, FRAME_CALLBACKS):
        monitoring.register_callback(tool_id, getattr(monitoring.events, event_name), getattr(native, method))
    if getattr(native, "line_events", False) and hasattr(native, "monitor_instruction"):
        monitoring.register_callback(tool_id, monitoring.events.INSTRUCTION, native.monitor_instruction)


def _tear_down(tool_id: int) -> None:
    """Switch the tool off and give its id back. Failures are ignored: the tool may already be gone."""
    monitoring = sys.monitoring
    try:
        monitoring.set_events(tool_id, 0)
    except ValueError:
        pass
    cleared = True
    for event_name in FRAME_EVENT_NAMES + ("INSTRUCTION",):
        try:
            monitoring.register_callback(tool_id, getattr(monitoring.events, event_name), None)
        except ValueError:
            cleared = False
    if cleared and monitoring.get_tool(tool_id) == TOOL_NAME:
        monitoring.free_tool_id(tool_id)


def _claim_tool() -> int:
    global _used_a_tool
    monitoring = sys.monitoring
    for tool_id in TOOL_ID_PREFERENCE:
        if monitoring.get_tool(tool_id) is None:
            try:
                monitoring.use_tool_id(tool_id, TOOL_NAME)
            except ValueError:  # taken meanwhile by another thread
                continue
            if _used_a_tool:
                monitoring.restart_events()
            _used_a_tool = True
            return tool_id
    holders = ", ".join(f"{tool_id}: {monitoring.get_tool(tool_id)}" for tool_id in range(6))
    raise RuntimeError(f"quib needs a free sys.monitoring tool id, and all are taken ({holders})")


def _take_armed_tool() -> Optional[int]:
    """The armed tool's id, taken out of quib's keeping, or None when quib keeps none."""
    global _armed_tool
    tool_id, _armed_tool = _armed_tool, None
    if tool_id is None:
        return None
    if not _quib.quib_tool_is_idle() or sys.monitoring.get_tool(tool_id) != TOOL_NAME:
        # Someone else took the tool down meanwhile; what quib kept is stale.
        _quib.take_idle_monitor()
        return None
    return tool_id


def release_tool() -> None:
    """Give back the tool that quib keeps armed between sessions, if any."""
    if not available():
        return
    with _state_lock:
        tool_id = _take_armed_tool()
        _quib.take_idle_monitor()
        if tool_id is not None:
            _tear_down(tool_id)
            sys.monitoring.restart_events()


def tool_is_armed() -> bool:
    """Whether quib keeps a tool armed for the next session."""
    return _armed_tool is not None and _quib.quib_tool_is_idle()


class Monitor:
    """One recording of this process through `sys.monitoring`."""

    def __init__(
        self,
        *,
        db_path: "os.PathLike[str] | str",
        config: Optional[Dict[str, Any]] = None,
        trace_name: Optional[str] = None,
        source: str = "api",
        one_trace_per_test: bool = False,
    ) -> None:
        self.config: Dict[str, Any] = settings.with_recording_defaults(config)
        self.db_path = os.fspath(db_path)
        self.trace_name = trace_name
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        self.native = None  # the engine's QuibMonitor, made by the first start()
        self.tool_id: Optional[int] = None
        #: The id of the last trace `save` stored, None when it stored none.
        self.saved_trace_id: Optional[str] = None
        self._recording = False

    @property
    def trace_id(self) -> Optional[str]:
        """The id the current trace will be saved under (None before the first start)."""
        return None if self.native is None else self.native.trace_id

    @property
    def panicked(self) -> bool:
        return bool(self.native is not None and self.native.panicked)

    @property
    def recording(self) -> bool:
        return self._recording

    def start(self) -> None:
        """Start recording every thread. Begins the session on the tool quib kept armed when there is
        one, else claims a free tool id."""
        _require_monitoring()
        if self._recording:
            raise RuntimeError("this monitor is already recording")
        if self.native is None:
            self.native = _quib.register_monitor(
                self.db_path, self.config, self.source, self.one_trace_per_test, self.trace_name
            )
        native = self.native
        with _state_lock:
            tool_id = _take_armed_tool()
            if tool_id is not None:
                if _events_for(native) == sys.monitoring.get_events(tool_id):
                    try:
                        native.begin_session(tool_id)
                    except Exception:
                        # The engine tears the tool down when it cannot switch it over; make sure
                        # and claim a new one.
                        if sys.monitoring.get_tool(tool_id) == TOOL_NAME:
                            _tear_down(tool_id)
                        tool_id = None
                else:  # the kept tool watches other events: start afresh
                    _quib.take_idle_monitor()
                    _tear_down(tool_id)
                    tool_id = None
            if tool_id is not None:
                native.set_active(True)
            else:
                tool_id = _claim_tool()
                try:
                    native.tool_id = tool_id
                    _register(tool_id, native)
                    native.set_active(True)
                    sys.monitoring.set_events(tool_id, _events_for(native))
                except BaseException:
                    native.set_active(False)
                    _tear_down(tool_id)
                    raise
        self.tool_id = tool_id
        self._recording = True

    def stop(self) -> None:
        """Stop recording and give the tool back."""
        if not self._recording:
            return
        self._recording = False
        self.native.set_active(False)
        with _state_lock:
            _tear_down(self.tool_id)

    def end_session(self) -> bool:
        """Stop recording but keep quib's tool armed for the next monitor's session, with callbacks
        that only switch off code no session would record. Returns False when that was not sound
        (a callback was running, a location was switched off outside the filters, ...): the tool
        was then given back, as by `stop()`."""
        if not self._recording:
            return False
        self._recording = False
        global _armed_tool
        with _state_lock:
            if self.native.end_session(self.tool_id):
                self.native.set_active(False)
                _armed_tool = self.tool_id
                return True
            self.native.set_active(False)
            _tear_down(self.tool_id)
            return False

    def save(self) -> Optional[str]:
        """Save what was recorded since the last save. Returns the id the trace was stored under,
        or None when it could not be stored (the reason went to the "quib" logger)."""
        if self.native is None:
            raise RuntimeError("nothing was recorded: the monitor never started")
        self.saved_trace_id = save_native(self.native)
        return self.saved_trace_id

    def build_trace(self) -> bytes:
        """The recorded trace as container bytes, without saving it."""
        if self.native is None:
            raise RuntimeError("nothing was recorded: the monitor never started")
        return self.native.build_trace()

    def __enter__(self) -> "Monitor":
        self.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()
        self.save()


def _save_trace_point_from_native(
    thread_id: str,
    frames: List[bytes],
    co_name: str,
    db_path: str,
    source: str,
    lightweight_repr: bool,
    trace_id: str,
    config: Dict[str, Any],
    sqlite_busy_timeout: int,
    values: List[Tuple[int, bytes]],
) -> Optional[str]:
    """Called by the engine when a trace-point target ("trace_points" -> "on_return") returns:
    stores the records of that call as a trace of its own, named after the target, whose root trace
    is the running one (`trace_id`). Returns the new trace's id, None when it could not be stored
    (the reason went to the "quib" logger)."""
    # The engine runs this with the thread's hooks suspended, so nothing here is recorded.
    from quib import _platform_info, db, git, trace_container, utils, version

    point_id = utils.new_trace_id()
    thread = _thread_with_id(thread_id)
    thread_meta = msgpack.packb(
        {
            "thread_id": thread_id,
            "name": getattr(thread, "name", None),
            "ident": getattr(thread, "ident", None),
            "native_id": getattr(thread, "native_id", None),
            "daemon": getattr(thread, "daemon", None),
            "is_alive": thread.is_alive() if thread is not None else None,
        }
    )
    timestamp = _first_timestamp(frames)
    kept = {k: v for k, v in config.items() if type(v) in (str, bool, int, float, type(None))}
    kept.update(use_monitoring=True, use_native=True)
    trace_meta = msgpack.packb(
        {
            "trace_id": point_id,
            "trace_name": co_name,
            "current_thread_id": thread_id,
            "timestamp": timestamp,
            "current_commit_sha": git.COMMIT_SHA,
            "root_trace_id": trace_id,
            "meta": {
                "version": version.__version__,
                "source": source,
                "environment": _platform_info.environment(),
                "config": kept,
            },
            "command_line_args": list(sys.argv),
            "frames_of_interest": [],
            "frames": {},
        }
    )
    container = trace_container.encode_container(point_id, timestamp, {0: (frames, thread_meta)}, trace_meta, values)
    stored = db.save_v3_trace_chunks(
        point_id, (container,), db_path=db_path, ignore_errors=True, timeout=sqlite_busy_timeout
    )
    return None if stored is None else stored.id


def _thread_with_id(thread_id: str) -> Optional[threading.Thread]:
    """The thread the engine knows by this id ("native_N", "ident_N"); normally the calling one."""
    for thread in [threading.current_thread(), *threading.enumerate()]:
        native_id = getattr(thread, "native_id", None)
        if (native_id is not None and thread_id == f"native_{native_id}") or thread_id == f"ident_{thread.ident}":
            return thread
    return None


def _first_timestamp(frames: List[bytes]) -> float:
    """When the call began: the first record's time stamp."""
    if frames:
        try:
            first = msgpack.unpackb(frames[0], strict_map_key=False)
        except Exception:
            first = None
        if isinstance(first, dict) and isinstance(first.get("timestamp"), float):
            return first["timestamp"]
    return time.time()
