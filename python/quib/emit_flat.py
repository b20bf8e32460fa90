"""Writing a trace for other tools: trace events for timeline viewers, or the records as JSON.

`write_chrome_trace` writes the JSON trace-event format that the Perfetto UI and
``chrome://tracing`` load: one complete event ("ph": "X") per call with its name, start, duration
and thread, and its arguments and outcome as args; thread names as metadata events; assignments,
plug-in records and flushed subtrees as instant events. `write_json` writes the records
themselves, values tagged where JSON has no type of its own (``{"$tuple": [...]}``).

Both stream: records are read chunk by chunk and events written as calls end, so memory stays
bounded by the call stack, not the trace.
"""

from __future__ import annotations

import base64
import datetime as _datetime
import decimal as _decimal
import json
import math
from typing import IO, Any, Dict, List, Optional

import msgpack

from quib.emit import Limits, ValueText
from quib.navigator import ThreadInfo, TraceFile
from quib.node import (Described, Encoded, ExtValue, MapPairs, ObjectValue, RecordDecoder, SetValue, Truncated,
                       Unrecordable)
from quib.trace import CLOSING, OPENING, call_name, thread_records

__all__ = ["json_value", "write_chrome_trace", "write_json"]

# Values in trace events are text to read in a viewer's side panel: generous, but cut.
_EVENT_LIMITS = Limits(width=2000, depth=6, chars=2000)
_PID = 1


def _json(value: Any) -> str:
    """JSON text of `value`, readable UTF-8 where it can be: a string with a lone surrogate (which
    programs do hold, in regular expressions of Unicode ranges for one) cannot be written as UTF-8,
    so a document that holds one is written with escapes instead of failing."""
    text = json.dumps(value, ensure_ascii=False)
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            return json.dumps(value)
    return text


class _ChromeWriter:
    def __init__(self, trace: TraceFile, out: IO[str], full: bool) -> None:
        self.trace = trace
        self.out = out
        self.full = full
        self.text = ValueText(Limits.full() if full else _EVENT_LIMITS)
        self.origin = trace.timestamp
        self.first = True

    def event(self, event: Dict[str, Any]) -> None:
        self.out.write(("\n" if self.first else ",\n") + _json(event))
        self.first = False

    def micros(self, timestamp: Any) -> Optional[float]:
        if not isinstance(timestamp, float) or not math.isfinite(timestamp):
            return None
        return round((timestamp - self.origin) * 1e6, 3)

    def arguments(self, record: Dict[str, Any]) -> Dict[str, str]:
        local_values = record.get("locals")
        if not hasattr(local_values, "items") or record.get("co_name") == "<module>":
            return {}
        return {str(name): self.text(value) for name, value in local_values.items()}

    def write(self) -> None:
        trace = self.trace
        self.out.write('{"displayTimeUnit": "ms", "otherData": ')
        self.out.write(_json({"trace_id": trace.trace_id, "name": trace.name, "start": trace.timestamp}))
        self.out.write(', "traceEvents": [')
        self.event({"name": "process_name", "ph": "M", "pid": _PID, "tid": 0,
                    "args": {"name": trace.name or trace.trace_id}})
        decoder = RecordDecoder(trace.values)
        for thread in trace.threads:
            tid = _tid(thread)
            self.event({"name": "thread_name", "ph": "M", "pid": _PID, "tid": tid, "args": {"name": thread.label}})
            self.thread(thread, tid, decoder)
        self.out.write("\n]}\n")

    def thread(self, thread: ThreadInfo, tid: int, decoder: RecordDecoder) -> None:
        stack: List[Dict[str, Any]] = []
        last: Optional[float] = None
        for record in thread_records(self.trace, thread.token, decoder, lazy=not self.full):
            if not isinstance(record, dict):
                continue
            ts = self.micros(record.get("timestamp"))
            if ts is not None:
                last = ts if last is None else max(last, ts)
            kind = record.get("type")
            event = record.get("event")
            if kind == "frame" and event in OPENING:
                stack.append(record)
            elif kind == "frame" and event in CLOSING:
                frame_id = record.get("frame_id")
                at = len(stack) - 1
                while at >= 0 and stack[at].get("frame_id") != frame_id:
                    at -= 1
                if at < 0:
                    self.instant(tid, ts, f"end of {call_name(record)}", self.outcome(record))
                    continue
                opening = stack[at]
                for unfinished in stack[at + 1 :]:
                    self.complete(tid, unfinished, None, ts)
                del stack[at:]
                self.complete(tid, opening, record, ts)
            elif kind == "frame" and event == "line":
                assigned = record.get("assign")
                if isinstance(assigned, tuple) and len(assigned) == 2:
                    title = f"{assigned[0]} = {self.text(assigned[1])}"
                else:
                    title = "assignment"
                self.instant(tid, ts, title, {"path": record.get("path")})
            elif kind == "subtree_flushed":
                self.instant(tid, ts, f"subtree flushed: {record.get('co_name')}",
                             {k: record.get(k) for k in ("flushed_trace_id", "flushed_bytes", "flushed_segment_count")})
            else:
                extra = {str(k): self.text(v) for k, v in record.items() if k not in ("type", "timestamp")}
                self.instant(tid, ts, str(kind), extra)
        for unfinished in reversed(stack):
            self.complete(tid, unfinished, None, last)

    def outcome(self, closing: Dict[str, Any]) -> Dict[str, str]:
        event = closing.get("event")
        if closing.get("values_omitted"):
            return {"outcome": f"{event} (values not recorded)"}
        if event == "unwind":
            return {"raised": self.text(closing.get("exception"))}
        if event == "yield":
            return {"yielded": self.text(closing.get("arg"))}
        return {"returned": self.text(closing.get("arg"))}

    def complete(self, tid: int, opening: Dict[str, Any], closing: Optional[Dict[str, Any]], end: Optional[float]) -> None:
        start = self.micros(opening.get("timestamp"))
        if start is None:
            return
        args: Dict[str, Any] = {"path": opening.get("path"), "frame_id": opening.get("frame_id")}
        event = opening.get("event")
        if event != "call":
            args["event"] = event
        if event == "throw":
            args["thrown"] = self.text(opening.get("exception"))
        arguments = self.arguments(opening)
        if arguments:
            args["arguments"] = arguments
        if closing is not None:
            args.update(self.outcome(closing))
        else:
            args["unfinished"] = True
        duration = max((end if end is not None else start) - start, 0.0)
        self.event({"name": call_name(opening), "cat": event or "call", "ph": "X", "ts": start,
                    "dur": round(duration, 3), "pid": _PID, "tid": tid, "args": args})

    def instant(self, tid: int, ts: Optional[float], name: str, args: Dict[str, Any]) -> None:
        if ts is None:
            return
        self.event({"name": name, "cat": "record", "ph": "i", "s": "t", "ts": ts, "pid": _PID, "tid": tid,
                    "args": args})


def _tid(thread: ThreadInfo) -> int:
    if thread.native_id is not None:
        return thread.native_id
    _, _, digits = thread.thread_id.rpartition("_")
    return int(digits) if digits.isdigit() else thread.token + 1


def write_chrome_trace(trace: TraceFile, out: IO[str], full: bool = False) -> None:
    """Write the trace as a JSON trace-event document."""
    _ChromeWriter(trace, out, full).write()


def json_value(value: Any) -> Any:
    """A decoded value as JSON data: JSON's own types as they are, the others tagged."""
    kind = type(value)
    if value is None or kind in (bool, int, str):
        return value
    if kind is float:
        return value if math.isfinite(value) else {"$float": repr(value)}
    if kind is list:
        return [json_value(item) for item in value]
    if kind is dict and all(type(key) is str for key in value):
        return {key: json_value(item) for key, item in value.items()}
    if kind is dict or kind is MapPairs:
        return {"$map": [[json_value(key), json_value(item)] for key, item in value.items()]}
    if kind is tuple:
        return {"$tuple": [json_value(item) for item in value]}
    if kind is SetValue:
        return {"$frozenset" if value.frozen else "$set": [json_value(item) for item in value.items]}
    if kind is bytes:
        return {"$bytes": base64.b64encode(value).decode("ascii")}
    if kind is Described:
        return {"$repr": value.text}
    if kind is Truncated:
        return {"$truncated": value.text}
    if kind is Unrecordable:
        return {"$unrecordable": value.type_name}
    if kind is ObjectValue:
        described = {"$object": value.type_name, "attributes": json_value(value.attributes)}
        if value.has_value:
            described["value"] = json_value(value.value)
        return described
    if kind is Encoded:
        return json_value(value.decoded())
    if kind is ExtValue:
        return {"$ext": value.code, "data": base64.b64encode(value.data).decode("ascii")}
    if kind is _datetime.datetime:
        return {"$datetime": value.isoformat()}
    if kind is _datetime.date:
        return {"$date": value.isoformat()}
    if kind is _datetime.time:
        return {"$time": value.isoformat()}
    if kind is _decimal.Decimal:
        return {"$decimal": str(value)}
    if kind is msgpack.Timestamp:
        return {"$timestamp": [value.seconds, value.nanoseconds]}
    return {"$repr": repr(value)}


def write_json(trace: TraceFile, out: IO[str], full: bool = True) -> None:
    """Write the trace's records as one JSON document, thread by thread (values always whole)."""
    head = {
        "trace_id": trace.trace_id,
        "name": trace.name,
        "timestamp": trace.timestamp,
        "metadata": json_value(trace.metadata),
        "notes": trace.notes,
    }
    out.write(_json(head)[:-1] + ', "threads": [')
    decoder = RecordDecoder(trace.values)
    for position, thread in enumerate(trace.threads):
        about = {"token": thread.token, "thread_id": thread.thread_id, "name": thread.name,
                 "native_id": thread.native_id}
        out.write(("" if position == 0 else ",") + "\n" + _json(about)[:-1] + ', "records": [')
        first = True
        for record in thread_records(trace, thread.token, decoder):
            out.write(("\n" if first else ",\n") + _json(json_value(record)))
            first = False
        out.write("\n]}")
    out.write("\n]}\n")
