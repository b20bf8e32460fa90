"""Reading a stored trace back, and printing it for a person.

`load_trace` decodes a whole container into `Trace` (threads with their records), for programs and
tests that want the records as Python values. `show` prints a trace as a call tree while it reads
it: records stream from the file chunk by chunk (`quib.navigator`), so the first lines appear at
once and memory stays bounded by the depth of the call stack, however long the trace.

One line per call: its qualified name, its arguments, where it was called from, and when it ended
how it ended (returned, yielded, raised) and how long it took. A call without recorded callees is
one line; a call with callees opens a block and closes it with its outcome::

    __main__.total_value(records=[{…}, …])  inventory.py:38
      __main__.value_of(record={'name': 'sorrel', …})  inventory.py:33  -> raised ValueError('bad price') at line 35  [4 µs]
    -> returned 12.9  (__main__.total_value)  [31 µs]
"""

from __future__ import annotations

import dataclasses
import itertools
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional

import msgspec

from quib import navigator, trace_container
from quib.emit import SCALARS, SMALL_CONTAINERS, Limits, ValueText
from quib.node import ExtValue, FrameRecord, RecordDecoder, one_line
from quib.serialize import load_msgpack

__all__ = [
    "CallText",
    "ShowOptions",
    "ThreadEvents",
    "Trace",
    "call_name",
    "format_duration",
    "format_size",
    "load_trace",
    "show",
    "show_batches",
    "thread_records",
]

OPENING = ("call", "resume", "throw")
CLOSING = ("return", "unwind", "yield")


@dataclasses.dataclass
class ThreadEvents:
    token: int
    thread_id: str
    name: Optional[str]
    records: List[Dict[str, Any]]


@dataclasses.dataclass
class Trace:
    trace_id: str
    name: Optional[str]
    timestamp: float
    threads: List[ThreadEvents]
    notes: List[str]


def load_trace(source) -> Trace:
    """Decode a whole container (bytes or a path) into its threads' records."""
    container = trace_container.read_container(source)
    values = container.values
    threads = []
    for token in sorted(container.threads):
        thread = container.threads[token]
        metadata = thread.metadata or {}
        records = [load_msgpack(frame, values=values) for frame in thread.frames]
        threads.append(
            ThreadEvents(
                token=token,
                thread_id=str(metadata.get("thread_id") or f"thread {token}"),
                name=metadata.get("name"),
                records=records,
            )
        )
    meta = container.trace_metadata or {}
    notes = list(container.notes)
    if container.skipped:
        notes.append(f"{len(container.skipped)} damaged byte ranges were skipped")
    return Trace(
        trace_id=container.trace_id,
        name=meta.get("trace_name"),
        timestamp=container.timestamp,
        threads=threads,
        notes=notes,
    )


# --- showing a trace -----------------------------------------------------------------------------


@dataclasses.dataclass
class ShowOptions:
    #: Only calls whose qualified name is this or contains it (with their callees).
    function: Optional[str] = None
    #: Only these threads (id text, native id, name or token).
    threads: List[str] = dataclasses.field(default_factory=list)
    #: At most this many levels of calls below each shown root.
    depth: Optional[int] = None
    #: Only calls that ended by an exception, each with the calls that led to it.
    raised: bool = False
    #: Show values whole.
    full: bool = False
    #: Show each call's locals when it ends.
    locals: bool = False
    durations: bool = True
    #: Read sub-traces of flushed subtrees and show them in place.
    expand: bool = False


def format_duration(seconds: float) -> str:
    if 0 <= seconds < 1e-3:
        # Most calls of a long trace: a table entry instead of a float written out for each line.
        micros = seconds * 1e6
        if seconds < 1e-5:
            table, half = _TENTHS_OF_MICROS, micros * 10 + 0.5
        else:
            table, half = _MICROS, micros + 0.5
        rounded = int(half)
        # Within a hair of a half: float formatting rounds such a value its own way.
        if 1e-9 < half - rounded < 1 - 1e-9:
            return table[rounded]
    if seconds < 1e-5:
        return f"{seconds * 1e6:.1f} µs" if seconds >= 0 else "?"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


_TENTHS_OF_MICROS = [f"{tenths / 10:.1f} µs" for tenths in range(101)]
_MICROS = [f"{micros} µs" for micros in range(1001)]


def call_name(record: Dict[str, Any]) -> str:
    """The qualified name a record gives its frame, else its code name."""
    qualname = record.get("qualname")
    if isinstance(qualname, str) and qualname:
        return qualname
    co_name = record.get("co_name")
    return co_name if isinstance(co_name, str) and co_name else "?"


class _Open:
    """A call that has begun and not yet ended, on the walker's stack."""

    __slots__ = ("record", "frame_id", "depth", "in_scope", "root_depth", "shown", "printed", "last_level")

    def __init__(self, record, depth: int, in_scope: bool, root_depth: int, shown: bool) -> None:
        self.record = record
        self.frame_id = record.get("frame_id")
        self.depth = depth
        self.in_scope = in_scope
        self.root_depth = root_depth
        self.shown = shown
        self.printed = False
        #: Shown at the deepest level `--depth` allows: nothing under it shows, so it takes one
        #: line, written when it ends.
        self.last_level = False


class CallText:
    """The pieces of a call's lines: its opening (name, arguments, place) and its outcome."""

    def __init__(self, full: bool = False, durations: bool = True) -> None:
        self.value = ValueText(Limits.full() if full else Limits())
        self.durations = durations

    def arguments(self, record: Dict[str, Any]) -> str:
        if "values_omitted" in record:
            return "values not recorded: " + str(record.get("values_omitted")).replace("_", " ")
        local_values = record.get("locals")
        if type(local_values) is not dict and not hasattr(local_values, "items") or record.get("co_name") == "<module>":
            return ""
        return self.assignments(local_values)

    def assignments(self, local_values) -> str:
        value = self.value
        # Values whose text is their repr skip `ValueText`: this runs for every line of a trace.
        # (A loop, not a comprehension: before 3.12 a comprehension is a function call.)
        fast = SCALARS
        chars = value.whole_chars
        parts = []
        append = parts.append
        for name, item in local_values.items():
            kind = type(item)
            if kind in fast or kind is str and len(item) <= chars:
                append(f"{name}={item!r}")
            else:
                append(f"{name}={value(item)}")
        text = ", ".join(parts)
        if text.isprintable():
            return text
        # A name that is not a plain identifier (the values' texts are on one line already).
        return ", ".join([f"{_key(name)}={value(item)}" for name, item in local_values.items()])

    def opening(self, record: Dict[str, Any]) -> str:
        kind = record.get("event")
        name = record.get("qualname") or record.get("co_name") or "?"
        if kind == "call":
            return f"{name}({self.arguments(record)})  {record.get('path')}"
        if kind == "throw":
            return f"[throw {self.value(record.get('exception'))}] {name}  {record.get('path')}"
        return f"[{kind}] {name}  {record.get('path')}"

    def leaf(self, indent: str, opening: Dict[str, Any], closing: Dict[str, Any]) -> str:
        """The one line of a call without callees: `opening` and `outcome` together, with a short
        way for the common case (a call that returned, its arguments and result plain values),
        which is most of the lines of a long trace."""
        try:
            local_values = opening["locals"]
            if (
                type(local_values) is dict
                and opening["event"] == "call"
                and closing["event"] == "return"
                and "values_omitted" not in opening
                and "values_omitted" not in closing
                and opening["co_name"] != "<module>"
            ):
                return self._returned(indent, opening["qualname"] or opening["co_name"] or "?", local_values,
                                      opening["path"], closing["arg"], opening["timestamp"], closing["timestamp"])
        except KeyError:  # a record short of an entry: the general way says what it has
            pass
        return f"{indent}{self.opening(opening)}  {self.outcome(opening, closing)}"

    def leaf_frames(self, indent: str, opening: FrameRecord, closing: FrameRecord) -> str:
        """`leaf` of records read as `FrameRecord`s. The common case is written here in one go:
        this is most of the lines of a long trace."""
        local_values = opening.locals
        if (
            type(local_values) is dict
            and opening.event == "call"
            and closing.event == "return"
            and opening.values_omitted is _UNSET
            and closing.values_omitted is _UNSET
        ):
            co_name, qualname, path, result = opening.co_name, opening.qualname, opening.path, closing.arg
            start, end = opening.timestamp, closing.timestamp
            if (co_name != "<module>" and co_name is not _UNSET and qualname is not _UNSET and path is not _UNSET
                    and result is not _UNSET and start is not _UNSET and end is not _UNSET):
                return self._returned(indent, qualname or co_name or "?", local_values, path, result, start, end)
        return self.leaf(indent, opening.as_dict(), closing.as_dict())

    def _returned(self, indent: str, name: str, local_values: Dict[Any, Any], path: Any, result: Any,
                  start: Any, end: Any) -> str:
        value = self.value
        kind = type(result)
        if kind in SCALARS or kind is str and len(result) <= value.whole_chars:
            result_text = repr(result)
        elif kind in SMALL_CONTAINERS and len(result) <= value.whole_items:
            # What `ValueText` tries first for a small container, without the call.
            try:
                result_text = repr(result)
            except RecursionError:
                result_text = None
            if result_text is None or len(result_text) > value.width:
                result_text = value(result)
        else:
            result_text = value(result)
        if self.durations and type(start) is float and type(end) is float:
            return (f"{indent}{name}({self.assignments(local_values)})  {path}  -> returned {result_text}"
                    f"  [{format_duration(end - start)}]")
        return f"{indent}{name}({self.assignments(local_values)})  {path}  -> returned {result_text}"

    def outcome(self, opening: Optional[Dict[str, Any]], closing: Dict[str, Any], name: bool = False) -> str:
        """How the call ended; with `name`, followed by whose end it is (for a block's last line)."""
        kind = closing.get("event")
        if "values_omitted" in closing:
            text = f"-> {kind} (values not recorded: {str(closing['values_omitted']).replace('_', ' ')})"
        elif kind == "return":
            text = "-> returned " + self.value(closing.get("arg"))
        elif kind == "unwind":
            closed = navigator.closed_generator(closing)
            text = ("-> closed by " if closed else "-> raised ") + self.value(closing.get("exception"))
            line = _line_of(closing)
            if line is not None:
                text += f" at line {line}"
        elif kind == "yield":
            text = "-> yielded " + self.value(closing.get("arg"))
        else:
            text = f"-> {kind} {self.value(closing.get('arg'))}"
        if name:
            text += f"  ({call_name(closing)})"
        if self.durations and opening is not None:
            start, end = opening.get("timestamp"), closing.get("timestamp")
            if type(start) is float and type(end) is float:
                return f"{text}  [{format_duration(end - start)}]"
        return text


# A call at depth d is indented d + 1 steps: one step sets every thread's calls off its heading.
_INDENTS = ["  " * (depth + 1) for depth in range(64)]
_UNSET = msgspec.UNSET


def _indent(depth: int) -> str:
    return _INDENTS[depth] if depth < 64 else "  " * (depth + 1)


class _Walker:
    """Turns one thread's records into lines, keeping only the open calls in memory.

    A call shows when nothing is filtered, or when it lies in the subtree of a call that
    `--function` picked (within `--depth`); with `--raised`, a call shows when it ends by an
    exception. Before anything shows, the opening lines of the calls that lead to it are written
    once, so every shown line keeps its place in the tree.
    """

    def __init__(self, options: ShowOptions, open_subtrace: Callable[[str], Optional[Iterator[Any]]]) -> None:
        self.options = options
        self.call = CallText(options.full, options.durations)
        self.text = self.call.value
        self.open_subtrace = open_subtrace
        self.stack: List[_Open] = []
        self.filtered = options.function is not None or options.raised
        self.plain = _plain(options)
        self.expanding: List[str] = []
        self.out: List[str] = []

    def _locals_line(self, depth: int, closing: Dict[str, Any]) -> None:
        local_values = closing.get("locals")
        if self.options.locals and hasattr(local_values, "items") and len(local_values):
            self.out.append(f"{_indent(depth + 1)}locals: {self.call.assignments(local_values)}")

    # --- the walk --------------------------------------------------------------------------

    def walk(self, records: Iterable[Any]) -> Iterator[List[str]]:
        """Batches of lines: whatever the records read so far have shown.

        An opening record is held until the next record arrives: when that is the same frame's
        end, the call had no recorded callees and takes one line. Frame records may come as
        `FrameRecord`s: a call and its end make a line straight from them, other records are
        walked as dicts."""
        out = self.out
        plain = self.plain
        call = self.call
        stack = self.stack
        indents = _INDENTS
        held = held_id = None
        for record in records:
            if type(record) is FrameRecord:
                event = record.event
                if held is not None and record.frame_id == held_id and event in CLOSING and type(held) is FrameRecord:
                    if plain:
                        depth = len(stack)
                        out.append(call.leaf_frames(indents[depth] if depth < 64 else _indent(depth), held, record))
                    else:
                        self._call(held.as_dict(), record.as_dict())
                    held = None
                    continue
                if event in OPENING and record.frame_id is not None and record.frame_id is not _UNSET:
                    if held is not None:
                        self._open(held.as_dict() if type(held) is FrameRecord else held, plain)
                    held, held_id = record, record.frame_id
                    if len(out) >= 256:
                        yield out
                        out = self.out = []
                    continue
                record = record.as_dict()
            if held is not None:
                if type(held) is FrameRecord:
                    held = held.as_dict()
                if (
                    type(record) is dict
                    and record.get("frame_id") == held_id
                    and record.get("event") in CLOSING
                    and record.get("type") == "frame"
                ):
                    if plain:
                        out.append(call.leaf(_indent(len(stack)), held, record))
                    else:
                        self._call(held, record)
                    held = None
                    continue
                self._open(held, plain)
                held = None
            if type(record) is not dict:
                if not self.filtered:
                    size = f" ({len(record.data)} bytes)" if isinstance(record, ExtValue) and record.code == -1 else ""
                    out.append(f"{_indent(len(stack))}<a record that could not be read{size}>")
                continue
            kind = record.get("type")
            if kind == "frame":
                event = record.get("event")
                if event in OPENING:
                    held_id = record.get("frame_id")
                    if held_id is not None:
                        held = record
                    else:
                        self._open(record, plain)
                elif event in CLOSING:
                    self._close(record)
                elif event == "line":
                    self._line(record)
                else:
                    self._note(f"* {event} event: {call_name(record)}  {record.get('path') or ''}")
            elif kind == "subtree_flushed":
                yield from self._flushed(record)
                out = self.out  # an expanded sub-trace yielded the batch it continued
            else:
                extra = {k: v for k, v in record.items() if k not in ("type", "frame_id", "timestamp", "user_code_call_site")}
                self._note(f"* {one_line(str(kind))}: {self.text(extra)}")
            if len(out) >= 256:
                yield out
                out = self.out = []
        if held is not None:
            self._open(held.as_dict() if type(held) is FrameRecord else held, plain)
        self._unfinished()
        if self.out:
            yield self.out
            self.out = []

    def _unfinished(self) -> None:
        """At the end of the records: a call at the deepest shown level that had not ended still
        shows (with the calls that lead to it), as the other unfinished calls do."""
        for at in range(len(self.stack) - 1, -1, -1):
            if self.stack[at].last_level and not self.stack[at].printed:
                for entry in self.stack[: at + 1]:
                    if not entry.printed:
                        entry.printed = True
                        self.out.append(_indent(entry.depth) + self.call.opening(entry.record))
                return

    def _entry(self, record: Dict[str, Any]) -> _Open:
        options = self.options
        parent = self.stack[-1] if self.stack else None
        depth = len(self.stack)
        if parent is not None and parent.in_scope:
            in_scope, root_depth = True, parent.root_depth
        else:
            picked = options.function is None or _picks(options.function, record)
            in_scope, root_depth = picked and not options.raised, depth
        shown = in_scope and (options.depth is None or depth - root_depth < options.depth)
        return _Open(record, depth, in_scope, root_depth, shown)

    def _context(self) -> None:
        """The opening lines of the calls that lead to what is about to be shown."""
        for entry in self.stack:
            if not entry.printed:
                entry.printed = True
                self.out.append(_indent(entry.depth) + self.call.opening(entry.record))

    def _raised_here(self, opening: Dict[str, Any], closing: Dict[str, Any]) -> bool:
        return (
            self.options.raised
            and closing.get("event") == "unwind"
            and not navigator.closed_generator(closing)
            and (self.options.function is None or _picks(self.options.function, opening))
        )

    def _call(self, record: Dict[str, Any], closing: Dict[str, Any]) -> None:
        """A call whose next record is its own end: one line."""
        entry = self._entry(record)
        if entry.shown or self._raised_here(record, closing):
            self._context()
            self.out.append(f"{_indent(entry.depth)}{self.call.opening(record)}  {self.call.outcome(record, closing)}")
            self._locals_line(entry.depth, closing)

    def _open(self, record: Dict[str, Any], plain: bool = False) -> None:
        if plain:
            entry = _Open(record, len(self.stack), True, 0, True)
            entry.printed = True
            self.stack.append(entry)
            self.out.append(_indent(entry.depth) + self.call.opening(record))
            return
        entry = self._entry(record)
        if entry.shown and self.options.depth is not None and entry.depth - entry.root_depth == self.options.depth - 1:
            entry.last_level = True
            self.stack.append(entry)
            return
        self.stack.append(entry)
        if entry.shown:
            self._context()

    def _close(self, record: Dict[str, Any]) -> None:
        stack = self.stack
        frame_id = record.get("frame_id")
        at = len(stack) - 1
        while at >= 0 and stack[at].frame_id != frame_id:
            at -= 1
        if at < 0:
            # The end of a call that began before the recording did.
            if not self.filtered and (self.options.depth is None or not stack):
                self.out.append(f"{_indent(len(stack))}{self.call.outcome(None, record, name=True)}")
            return
        entry = stack[at]
        del stack[at:]
        if entry.printed:
            self.out.append(f"{_indent(entry.depth)}{self.call.outcome(entry.record, record, name=True)}")
            if entry.shown:
                self._locals_line(entry.depth, record)
        elif entry.last_level:
            self._context()
            self.out.append(f"{_indent(entry.depth)}{self.call.opening(entry.record)}  {self.call.outcome(entry.record, record)}")
            self._locals_line(entry.depth, record)
        elif self._raised_here(entry.record, record):
            self._context()
            self.out.append(f"{_indent(entry.depth)}{self.call.opening(entry.record)}  {self.call.outcome(entry.record, record)}")
            self._locals_line(entry.depth, record)

    def _visible_here(self) -> bool:
        """Whether something recorded inside the innermost open call is shown."""
        if not self.stack:
            return not self.filtered
        top = self.stack[-1]
        return top.shown and (self.options.depth is None or top.depth + 1 - top.root_depth < self.options.depth)

    def _note(self, line: str) -> None:
        if self._visible_here():
            self._context()
            self.out.append(_indent(len(self.stack)) + line)

    def _line(self, record: Dict[str, Any]) -> None:
        """An assignment seen inside an open call: shown under it, where it happened."""
        frame_id = record.get("frame_id")
        owner = next((entry for entry in reversed(self.stack) if entry.frame_id == frame_id), None)
        if owner is None:
            if self.filtered:
                return
            depth = len(self.stack)
        elif not owner.shown:
            return
        else:
            depth = owner.depth + 1
        assigned = record.get("assign")
        if isinstance(assigned, tuple) and len(assigned) == 2:
            text = f"{_key(assigned[0])} = {self.text(assigned[1])}"
        else:
            text = f"assignment {self.text(assigned)}"
        line = _line_of(record)
        where = f"line {line}" if line is not None else (record.get("path") or "?")
        self._context()
        self.out.append(f"{_indent(depth)}{where}: {text}")

    def _flushed(self, record: Dict[str, Any]) -> Iterator[List[str]]:
        """A subtree moved to a sub-trace: one collapsed line, or (with `expand`) the sub-trace's
        records in its place."""
        subtrace = record.get("flushed_trace_id")
        name = record.get("co_name")
        if self.options.expand and isinstance(subtrace, str) and subtrace not in self.expanding:
            records = self.open_subtrace(subtrace)
            if records is not None:
                self.expanding.append(subtrace)
                try:
                    yield from self.walk(records)
                finally:
                    self.expanding.pop()
                return
        count = record.get("flushed_segment_count")
        calls = f"{count} call{'s' if count != 1 else ''}" if type(count) is int else "calls"
        described = f"[{calls} of {one_line(str(name))}, {format_size(record.get('flushed_bytes'))}, moved to sub-trace {subtrace}]"
        if self.options.expand and isinstance(subtrace, str):
            described += " (sub-trace not found)"
        picked = (
            self.options.function is not None and not self.options.raised
            and isinstance(name, str) and self.options.function in name
        )
        if self._visible_here() or picked:
            self._context()
            self.out.append(_indent(len(self.stack)) + described)


def _picks(function: str, record: Dict[str, Any]) -> bool:
    qualname = record.get("qualname")
    if isinstance(qualname, str) and function in qualname:
        return True
    return record.get("co_name") == function


def _key(name: Any) -> str:
    return one_line(name) if isinstance(name, str) else one_line(repr(name))


def _line_of(record: Dict[str, Any]) -> Optional[int]:
    path = record.get("path")
    if isinstance(path, str):
        _, _, line = path.rpartition(":")
        if line.isdigit():
            return int(line)
    return None


def format_size(size: Any) -> str:
    if type(size) is not int:
        return "? B"
    amount = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if amount < 1024 or unit == "GiB":
            return f"{size} B" if unit == "B" else f"{amount:.1f} {unit}"
        amount /= 1024
    return f"{size} B"


def thread_records(trace: navigator.TraceFile, token: int, decoder: RecordDecoder, lazy: bool = False,
                   frames: bool = False) -> Iterator[Any]:
    """The thread's records, decoded, chunk by chunk (`lazy`: large values left encoded; `frames`:
    frame records may come as `FrameRecord`s)."""
    return itertools.chain.from_iterable(
        decoder.decode_many(region.data, region.start, region.end, region.count, region.records, lazy, frames)
        for region in trace.regions(token)
    )


def _plain(options: ShowOptions) -> bool:
    """Whether every call shows, as one line when it has no callees (no filter, depth or locals)."""
    return options.function is None and not options.raised and options.depth is None and not options.locals


def _recorded_by_monitor(trace: navigator.TraceFile) -> bool:
    config = ((trace.metadata or {}).get("meta") or {}).get("config")
    return isinstance(config, dict) and config.get("use_monitoring") is True


def show(
    trace: navigator.TraceFile,
    options: ShowOptions,
    open_subtrace: Callable[[str], Optional[navigator.TraceFile]] = lambda trace_id: None,
) -> Iterator[str]:
    """The lines of `quib show` for an open trace file."""
    for batch in show_batches(trace, options, open_subtrace):
        yield from batch


def show_batches(
    trace: navigator.TraceFile,
    options: ShowOptions,
    open_subtrace: Callable[[str], Optional[navigator.TraceFile]] = lambda trace_id: None,
) -> Iterator[List[str]]:
    """The lines of `quib show`, in batches as the records are read (a few hundred at a time)."""
    title = f"trace {trace.trace_id}"
    if trace.name:
        title += f"  {one_line(trace.name)}"
    notes = [f"note: {note}" for note in trace.notes]
    if options.raised and not _recorded_by_monitor(trace):
        notes.append("note: this trace was recorded through the profile hook, which sees a call that raised as "
                     "returning None; --raised finds such calls in traces recorded through sys.monitoring")
    yield [title] + notes
    threads = trace.threads
    if options.threads:
        threads = [t for t in threads if any(t.matches(wanted) for wanted in options.threads)]

    def subtrace_records(trace_id: str) -> Optional[Iterator[Any]]:
        sub = open_subtrace(trace_id)
        if sub is None:
            return None

        def records() -> Iterator[Any]:
            with sub:
                decoder = RecordDecoder(sub.values)
                for thread in sub.threads:
                    yield from thread_records(sub, thread.token, decoder, lazy=not options.full, frames=plain)

        return records()

    plain = _plain(options)
    decoder = RecordDecoder(trace.values)
    for thread in threads:
        yield ["", f"thread {one_line(thread.label)}: {thread.frame_count} records"]
        walker = _Walker(options, subtrace_records)
        yield from walker.walk(thread_records(trace, thread.token, decoder, lazy=not options.full, frames=plain))
