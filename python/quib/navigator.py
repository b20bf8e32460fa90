"""Reading a stored trace record by record, without loading the whole file.

`TraceFile` opens a container, reads its preamble, footer, index and metadata with positioned
reads, and then hands out each thread's records one chunk at a time: memory stays bounded by a
chunk (about 512 KiB) however large the trace is. Every record header and chunk is checked as it
is read, with the same checks as `quib.trace_container`; a container whose footer or index is not
usable (a crashed recording, a damaged file) is read whole by `trace_container.read_container`,
which recovers what it can, and served from memory.
"""

from __future__ import annotations

import bisect
import heapq
import os
import re
from typing import Any, Dict, Iterator, List, Optional, Tuple

import msgpack
import msgspec

from quib import trace_container as tc
from quib.node import _as_array, may_hold_shared_reference

__all__ = ["CallMatch", "CallQuery", "Region", "ThreadInfo", "TraceFile", "find_calls"]


# Chunks kept after reading: a search that looks back for the start of a call usually finds it in
# one of the last few.
_CACHED_CHUNKS = 4


class ThreadInfo:
    """One recorded thread: its token in the trace and what its metadata says."""

    __slots__ = ("token", "thread_id", "name", "native_id", "frame_count")

    def __init__(self, token: int, metadata: Optional[dict], frame_count: int) -> None:
        metadata = metadata if isinstance(metadata, dict) else {}
        self.token = token
        thread_id = metadata.get("thread_id")
        self.thread_id = thread_id if isinstance(thread_id, str) else f"thread {token}"
        name = metadata.get("name")
        self.name = name if isinstance(name, str) else None
        native_id = metadata.get("native_id")
        self.native_id = native_id if type(native_id) is int else None
        self.frame_count = frame_count

    @property
    def label(self) -> str:
        return self.thread_id + (f" ({self.name})" if self.name else "")

    def matches(self, wanted: str) -> bool:
        """Whether `wanted` names this thread: its id text, native id, name or token."""
        return wanted in (self.thread_id, self.name, str(self.token)) or (
            self.native_id is not None and wanted == str(self.native_id)
        )


class Region:
    """Consecutive records of one thread held in one buffer.

    `data[start:end]` holds `count` encoded records back to back. `bounds()` gives each record's
    (start, end) in `data`, worked out only when asked (a search needs it, a plain read does not).
    """

    __slots__ = ("data", "start", "end", "count", "_first", "_all_bounds", "_starts")

    def __init__(self, data: bytes, start: int, end: int, count: int, first: int = 0,
                 all_bounds: Optional[List[Tuple[int, int]]] = None) -> None:
        self.data = data
        self.start = start
        self.end = end
        self.count = count
        self._first = first
        self._all_bounds = all_bounds
        self._starts: Optional[List[int]] = None

    def bounds(self) -> List[Tuple[int, int]]:
        if self._all_bounds is None:
            self._all_bounds = _record_bounds(self.data)
        every = self._all_bounds
        return every if self._first == 0 and self.count == len(every) else every[self._first : self._first + self.count]

    def starts(self) -> List[int]:
        """Where each record begins, for finding the record at a byte position."""
        if self._starts is None:
            self._starts = [a for a, _ in self.bounds()]
        return self._starts

    def records(self) -> Iterator[bytes]:
        data = self.data
        for a, b in self.bounds():
            yield data[a:b]


def _record_bounds(data: bytes) -> List[Tuple[int, int]]:
    """The (start, end) of each of the `count` records of a chunk, from the lengths that precede
    them (`data` holds the chunk's record, header first)."""
    header = tc._RECORD.unpack(data[: tc.RECORD_HEADER_SIZE])
    record = tc.Record(header[1], 0, header[6], header[3], header[4], header[5])
    try:
        return tc._frame_bounds(data, record)
    except tc._Damage as damage:
        raise damage.error() from None


class _Counted:
    """A chunk as the layout check sees it: how many frames it holds."""

    __slots__ = ("frames",)

    def __init__(self, count: int) -> None:
        self.frames = range(count)


class _Window:
    """A record's bytes addressed by file offsets, so the container checks can run on it."""

    def __init__(self, data: bytes, offset: int, size: int) -> None:
        self._data = data
        self._offset = offset
        self._size = size

    def __len__(self) -> int:
        return self._size

    def __getitem__(self, item: slice) -> bytes:
        return self._data[item.start - self._offset : item.stop - self._offset]


class TraceFile:
    """A stored trace, opened for reading thread by thread and chunk by chunk."""

    def __init__(self, path) -> None:
        self.path = os.fspath(path)
        self.notes: List[str] = []
        self._fd: Optional[int] = os.open(self.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        self._chunk_cache: Dict[int, Region] = {}
        self._values: Optional[Dict[int, bytes]] = None
        self._memory: Optional[tc.Container] = None
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    # --- opening ---------------------------------------------------------------------------

    def _open(self) -> None:
        size = os.fstat(self._fd).st_size
        self.size = size
        view = tc._FileView(self._fd, size)
        try:
            self.trace_id, self.timestamp, data_start = tc._read_preamble(view)
            located = tc._locate_index(view, data_start)
            if isinstance(located, tc._Damage):
                self._read_whole(located)
                return
            index_record, entries, layouts = located
            records = [tc.Record(*_entry_fields(entry)) for entry in entries]
            self._check_entries(records, index_record)
            self._chunks = {(r.thread, r.sequence): r for r in records if r.kind == tc.KIND_CHUNK}
            self._value_records = {r.sequence: r for r in records if r.kind == tc.KIND_VALUE}
            self._layouts = self._checked_layouts(layouts, index_record.offset)
            thread_meta = {}
            self.metadata: Optional[dict] = None
            for record in records:
                if record.kind == tc.KIND_THREAD_METADATA:
                    thread_meta.setdefault(record.thread, self._metadata(record, "thread metadata"))
                elif record.kind == tc.KIND_TRACE_METADATA and self.metadata is None:
                    self.metadata = self._metadata(record, "trace metadata")
        except tc._Damage as damage:
            raise damage.error() from None
        tokens = sorted(set(thread_meta) | set(self._layouts))
        self.threads = [
            ThreadInfo(token, thread_meta.get(token), sum(span[2] for span in self._layouts.get(token, ())))
            for token in tokens
        ]

    def _check_entries(self, records: List[tc.Record], index_record: tc.Record) -> None:
        position = None
        for record in records:
            if record.kind not in tc.KIND_NAMES or record.kind == tc.KIND_INDEX:
                raise tc._Damage(f"the index lists a record of kind {record.kind}", index_record.offset)
            if record.end > index_record.offset or (position is not None and record.offset < position):
                raise tc._Damage("the index lists records out of order or past the index", index_record.offset)
            position = record.end

    def _checked_layouts(self, layouts: Dict[int, List[List[int]]], at: int) -> Dict[int, List[List[int]]]:
        """Every span inside its chunk, and no chunk frame taken twice: a crafted index cannot make
        the reader repeat records. The chunks are not read for this: the index gives their counts."""
        counted = {key: _Counted(record.count) for key, record in self._chunks.items()}
        tc._check_layouts(layouts, counted, at)
        return layouts

    def _record_bytes(self, record: tc.Record) -> bytes:
        """The record (header and payload), read and checked."""
        length = tc.RECORD_HEADER_SIZE + record.payload_length
        data = _pread(self._fd, length, record.offset)
        window = _Window(data, record.offset, self.size)
        found = tc._read_record_header(window, record.offset, record.offset + len(data))
        if found != record:
            raise tc._Damage(f"the record disagrees with its index entry {record.index_entry()}", record.offset)
        if record.kind != tc.KIND_CHUNK:
            tc._check_payload(window, record)
        return data

    def _metadata(self, record: tc.Record, what: str) -> Optional[dict]:
        data = self._record_bytes(record)
        try:
            meta = tc._unpack(data[tc.RECORD_HEADER_SIZE :], record.offset, what)
        except tc._Damage as damage:
            self.notes.append(f"{damage.reason} at offset {damage.offset}")
            return None
        return meta if isinstance(meta, dict) else None

    def _read_whole(self, why: tc._Damage) -> None:
        """A container without a usable index: recover what can be read, in memory."""
        self.close()
        container = tc.read_container(self.path)
        self._memory = container
        self.trace_id = container.trace_id
        self.timestamp = container.timestamp
        self.metadata = container.trace_metadata
        self.notes.extend(container.notes)
        if container.skipped:
            self.notes.append(f"{len(container.skipped)} damaged byte ranges were skipped")
        self._values = dict(container.values)
        self.threads = [
            ThreadInfo(token, container.threads[token].metadata, len(container.threads[token].frames))
            for token in sorted(container.threads)
        ]

    # --- reading ---------------------------------------------------------------------------

    @property
    def name(self) -> Optional[str]:
        name = (self.metadata or {}).get("trace_name")
        return name if isinstance(name, str) else None

    @property
    def recovered(self) -> bool:
        return self._memory is not None

    def regions(self, token: int) -> Iterator[Region]:
        """The thread's records, in order, one region (at most one chunk) at a time."""
        for position in range(self.region_count(token)):
            yield self.region(token, position)

    def region_count(self, token: int) -> int:
        if self._memory is not None:
            thread = self._memory.threads.get(token)
            return 1 if thread is not None and thread.frames else 0
        return len(self._spans(token))

    def region(self, token: int, position: int) -> Region:
        """The thread's region at `position` (0 to `region_count` - 1)."""
        if self._memory is not None:
            region = self._chunk_cache.get(-1 - token)
            if region is None:
                frames = self._memory.threads[token].frames
                data = b"".join(frames)
                bounds = []
                offset = 0
                for frame in frames:
                    bounds.append((offset, offset + len(frame)))
                    offset += len(frame)
                region = Region(data, 0, len(data), len(frames), all_bounds=bounds)
                self._chunk_cache = {-1 - token: region}
            return region
        sequence, offset, count = self._spans(token)[position]
        chunk = self._chunk(self._chunks[(token, sequence)])
        if offset == 0 and count == chunk.count:
            return chunk
        bounds = chunk.bounds()
        return Region(chunk.data, bounds[offset][0], bounds[offset + count - 1][1], count,
                      first=offset, all_bounds=bounds)

    def _spans(self, token: int) -> List[List[int]]:
        return [span for span in self._layouts.get(token, ()) if span[2]]

    def records(self, token: int) -> Iterator[bytes]:
        for region in self.regions(token):
            yield from region.records()

    def _chunk(self, record: tc.Record) -> Region:
        cache = self._chunk_cache
        region = cache.get(record.offset)
        if region is not None:
            return region
        try:
            data = self._record_bytes(record)
        except tc._Damage as damage:
            raise damage.error() from None
        region = Region(data, _data_start(data, record), len(data), record.count)
        if len(cache) >= _CACHED_CHUNKS:
            del cache[next(iter(cache))]
        cache[record.offset] = region
        return region

    @property
    def values(self) -> Dict[int, bytes]:
        """Interned values by identifier (read on first use)."""
        if self._values is None:
            values = {}
            for ident, record in self._value_records.items():
                try:
                    values[ident] = self._record_bytes(record)[tc.RECORD_HEADER_SIZE :]
                except tc._Damage as damage:
                    self.notes.append(f"value {ident}: {damage.reason} at offset {damage.offset}")
            self._values = values
        return self._values

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> "TraceFile":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def _entry_fields(entry: List[int]) -> Tuple[int, int, int, int, int, int]:
    kind, offset, payload_length, thread, sequence, count = entry
    return kind, offset, payload_length, thread, sequence, count


def _pread(fd: int, length: int, offset: int) -> bytes:
    data = os.pread(fd, length, offset)
    if len(data) == length:
        return data
    parts = [data]
    got = len(data)
    while got < length:
        part = os.pread(fd, length - got, offset + got)
        if not part:
            break
        parts.append(part)
        got += len(part)
    return b"".join(parts)


def _data_start(data: bytes, record: tc.Record) -> int:
    """Where a chunk's frame bytes begin: after `count` LEB128 lengths, each ending in a byte below
    0x80. The lengths themselves are not needed: the records are read as back-to-back values."""
    count = record.count
    payload_start = tc.RECORD_HEADER_SIZE
    # Most lengths take one or two bytes: look at a window first, widen it when it is short.
    window = min(len(data), payload_start + 2 * count + 16)
    while True:
        ends = len(data[payload_start:window]) - _count_high(data, payload_start, window)
        if ends >= count or window == len(data):
            break
        window = min(len(data), payload_start + 2 * (window - payload_start))
    if ends < count:
        raise tc.ContainerError(f"frame chunk ends inside the lengths of its {count} frames", record.offset)
    # Find the byte that ends the count-th length: bisect on the number of ends before it.
    low, high = payload_start, window
    while low < high:
        middle = (low + high) // 2
        if (middle + 1 - payload_start) - _count_high(data, payload_start, middle + 1) >= count:
            high = middle
        else:
            low = middle + 1
    return low + 1 if count else payload_start


_HIGH = bytes(range(128, 256))


def _count_high(data: bytes, start: int, end: int) -> int:
    """How many bytes of data[start:end] have their high bit set."""
    part = data[start:end]
    return len(part) - len(part.translate(None, _HIGH))


# --- searching calls ---------------------------------------------------------------------------


class CallQuery:
    """What `find_calls` looks for; every condition given must hold.

    `function`: the qualified name contains it (or the code name is it). `arg`: the arguments, as
    `quib show --full` writes them, contain it. `result`: the return value or exception, written
    the same way, contains it. `raised`: the call ended by an exception whose type name contains
    it ("" for any exception).
    """

    __slots__ = ("function", "arg", "result", "raised")

    def __init__(self, function: Optional[str] = None, arg: Optional[str] = None,
                 result: Optional[str] = None, raised: Optional[str] = None) -> None:
        self.function = function
        self.arg = arg
        self.result = result
        self.raised = raised

    @property
    def needs_end(self) -> bool:
        return self.raised is not None or self.result is not None


class CallMatch:
    """A call found by `find_calls`: its thread, its opening record and its closing record (None
    when the trace ends before the call did)."""

    __slots__ = ("thread", "opening", "closing")

    def __init__(self, thread: ThreadInfo, opening: dict, closing: Optional[dict]) -> None:
        self.thread = thread
        self.opening = opening
        self.closing = closing


def find_calls(trace: TraceFile, query: CallQuery) -> Iterator[CallMatch]:
    """The calls of `trace` that match `query`, thread by thread, each when it has ended.

    Texts are matched against values written whole, as `quib show --full` writes them.

    The search reads every chunk but decodes only the records that can matter: the raw bytes of a
    chunk are searched for a text that a matching record must contain (the function's name, the
    key of an exception, the argument's text when it is stored verbatim), and the end of a call is
    found through the bytes of its frame id. A text that may be written differently from how it is
    stored (a number, which is stored in binary, or a text with quotes or spaces) is matched against
    the arguments of every call record (every end, for a result): a chunk's records are read in
    one pass for the few entries that say whether a record is a call, and only a call's arguments
    are decoded and written out; the records whose arguments hold the text are then read whole,
    as any other candidate is.
    """
    from quib.node import RecordDecoder
    from quib.trace import CallText

    search = _Search(trace, query, CallText(full=True, durations=False), RecordDecoder(trace.values))
    for thread in trace.threads:
        yield from search.thread(thread)


# Texts that the written form of a value makes up itself: a search text found only in them cannot
# be looked for in the raw bytes.
_MADE_UP_WORDS = (
    "True", "False", "None", "inf", "nan", "datetime.datetime", "datetime.date", "datetime.time",
    "datetime.timezone", "datetime.timedelta", "seconds", "microseconds", "days", "tzinfo", "fold",
    "Decimal", "frozenset", "set", "ExtType", "code", "data", "Timestamp", "nanoseconds", "object",
    "that", "could", "not", "be", "recorded",
)
_VERBATIM = re.compile(r"[\w.@/-]+")
_NUMBER_LIKE = re.compile(r"[-+0-9.eE_xXjJ]*")
_EXCEPTION_KEY = b"\xa9exception"
# The "event" entry of call records and of the records that end a call.
_CALL_EVENT = b"\xa5event\xa4call"
_CLOSING_EVENTS = (b"\xa5event\xa6return", b"\xa5event\xa6unwind", b"\xa5event\xa5yield")


def _stored_verbatim(text: str) -> bool:
    """Whether every written value that contains `text` holds it verbatim in its stored bytes:
    a single word of letters, digits and ``._@/-`` that is not a number and not a piece of the
    words that value texts make up (``True``, ``datetime.date``, ...)."""
    return (
        bool(_VERBATIM.fullmatch(text))
        and not _NUMBER_LIKE.fullmatch(text)
        and not any(text in word for word in _MADE_UP_WORDS)
    )


class _Search:
    def __init__(self, trace: TraceFile, query: CallQuery, call_text, decoder) -> None:
        self.trace = trace
        self.query = query
        self.text = call_text
        self.decoder = decoder
        self.mode, self.any_of, self.all_of = self._plan()
        # Every call record is a candidate: their arguments are tested before they are read whole.
        self.by_arguments = self.mode == "opening" and self.any_of == [_CALL_EVENT] and query.arg is not None

    def _plan(self) -> Tuple[str, List[bytes], List[bytes]]:
        """How to find candidate records: whether they are calls (matched with their ends later) or
        ends (matched with their calls), texts of which a candidate holds at least one, and texts
        that it holds all of. Only candidates are decoded."""
        query = self.query
        function = [query.function.encode("utf-8", "surrogatepass")] if query.function else []
        if query.arg and _stored_verbatim(query.arg):
            return "opening", self._with_interned(query.arg), function
        if function:
            return "opening", function, []
        if query.arg is None and (query.raised is not None or query.result is not None):
            result = query.result is not None and _stored_verbatim(query.result)
            raised = [_EXCEPTION_KEY] if query.raised is not None else []
            if result:
                return "closing", self._with_interned(query.result), raised
            return "closing", raised or list(_CLOSING_EVENTS), []
        return "opening", [_CALL_EVENT], []

    def _with_interned(self, text: str) -> List[bytes]:
        """The text, and a reference to each interned value that holds it."""
        needle = text.encode("utf-8", "surrogatepass")
        needles = [needle]
        for identifier, encoded in self.trace.values.items():
            if needle in encoded:
                needles.append(b"\xd6\x09" + identifier.to_bytes(4, "big"))
        return needles

    # --- conditions --------------------------------------------------------------------------

    def _opening_ok(self, record: Any) -> bool:
        if not isinstance(record, dict) or record.get("type") != "frame" or record.get("event") != "call":
            return False
        query = self.query
        if query.function is not None:
            qualname = record.get("qualname")
            if not (isinstance(qualname, str) and query.function in qualname) and record.get("co_name") != query.function:
                return False
        return query.arg is None or query.arg in self.text.arguments(record)

    def _closing_ok(self, record: dict) -> bool:
        query = self.query
        unwound = record.get("event") == "unwind"
        if query.raised is not None and not (unwound and query.raised in _exception_type(record.get("exception"))):
            return False
        if query.raised == "" and closed_generator(record):  # asked for failures, not for closes
            return False
        if query.result is not None:
            value = record.get("exception") if unwound else record.get("arg")
            return query.result in self.text.value(value)
        return True

    # --- the walk over one thread ------------------------------------------------------------

    def thread(self, thread: ThreadInfo) -> Iterator[CallMatch]:
        if self.mode == "closing":
            yield from self._by_closing(thread)
            return
        pending: Dict[str, dict] = {}
        for position in range(self.trace.region_count(thread.token)):
            yield from self._search_region(thread, self.trace.region(thread.token, position), pending)
        if not self.query.needs_end:
            for opening in pending.values():
                yield CallMatch(thread, opening, None)

    def _step(self, thread: ThreadInfo, record: Any, pending: Dict[str, dict], found) -> Iterator[CallMatch]:
        if not isinstance(record, dict) or record.get("type") != "frame":
            return
        frame_id = record.get("frame_id")
        if not isinstance(frame_id, str):
            return
        event = record.get("event")
        if event in _CLOSING:
            opening = pending.pop(frame_id, None)
            if opening is not None and self._closing_ok(record):
                yield CallMatch(thread, opening, record)
        elif frame_id not in pending and self._opening_ok(record):
            pending[frame_id] = record
            if found is not None:
                found(frame_id)

    def _search_region(self, thread: ThreadInfo, region: Region, pending: Dict[str, dict]) -> Iterator[CallMatch]:
        data, start, end = region.data, region.start, region.end
        indexes = self._candidates(region)
        ends: List[int] = []
        for frame_id in pending:
            _positions(data, _frame_id_needle(frame_id), start, end, ends)
        if not indexes and not ends:
            return
        starts = region.starts()
        indexes.extend(_index_at(starts, at) for at in ends)
        heapq.heapify(indexes)
        seen = set()
        bounds = region.bounds()
        current = [0]

        def found(frame_id: str) -> None:
            more: List[int] = []
            _positions(data, _frame_id_needle(frame_id), bounds[current[0]][1], end, more)
            for at in more:
                heapq.heappush(indexes, _index_at(starts, at))

        while indexes:
            index = heapq.heappop(indexes)
            if index in seen:
                continue
            seen.add(index)
            current[0] = index
            a, b = bounds[index]
            yield from self._step(thread, self.decoder.decode(data[a:b]), pending, found)

    def _by_closing(self, thread: ThreadInfo) -> Iterator[CallMatch]:
        token = thread.token
        for position in range(self.trace.region_count(token)):
            region = self.trace.region(token, position)
            bounds = region.bounds()
            for index in self._candidates(region):
                a, b = bounds[index]
                record = self.decoder.decode(region.data[a:b])
                if not (isinstance(record, dict) and record.get("type") == "frame"
                        and record.get("event") in _CLOSING and self._closing_ok(record)):
                    continue
                frame_id = record.get("frame_id")
                opening = self._opening_before(token, position, a, frame_id) if isinstance(frame_id, str) else None
                if opening is None:
                    # The call began before the recording did: all that is known is its end.
                    opening = {k: record.get(k) for k in ("path", "co_name", "qualname", "frame_id", "type")}
                    opening["event"] = "call"
                if self._opening_ok(opening) or self.query.arg is None and self.query.function is None:
                    yield CallMatch(thread, opening, record)

    def _candidates(self, region: Region) -> List[int]:
        """The indexes of the region's records that hold one text of `any_of` and all of `all_of`,
        in order."""
        if self.by_arguments:
            picked = self._calls_by_arguments(region)
            if picked is not None:
                return picked
        data = region.data
        hits: List[int] = []
        for needle in self.any_of:
            _positions(data, needle, region.start, region.end, hits)
        if not hits:
            return []
        starts = region.starts()
        indexes = sorted({_index_at(starts, at) for at in hits})
        if self.all_of:
            bounds = region.bounds()
            indexes = [i for i in indexes if all(data.find(n, *bounds[i]) >= 0 for n in self.all_of)]
        return indexes

    def _calls_by_arguments(self, region: Region) -> Optional[List[int]]:
        """The indexes of the region's call records whose arguments hold the query's text, found
        without decoding the rest of any record; None when the region must be searched the general
        way. The arguments are written by the same `CallText.arguments` as a whole record's, from
        the same decoder, so a record left out here is one that `_opening_ok` turns down.

        Regions with shared references (which count containers across a whole record) and records
        that do not read as plain maps of text keys take the general way; so does a region where
        the records that say they are calls are not exactly the ones whose bytes hold the call
        event (what the general way looks for)."""
        data, start, end = region.data, region.start, region.end
        if may_hold_shared_reference(data, start, end):
            return None
        try:
            heads = _RECORD_HEADS.decode(_as_array(data, start, end, region.count))
        except Exception:  # noqa: BLE001 - not plain maps of text keys (or nested past msgspec's limit)
            return None
        wanted = self.query.arg
        arguments = self.text.arguments
        assignments = self.text.assignments
        ext = self.decoder._ext
        picked: List[int] = []
        calls = 0
        for index, head in enumerate(heads):
            if head.event != "call":
                continue
            calls += 1
            if head.type != "frame" or type(head.frame_id) is not str:
                continue  # never the opening of a call (see `_step`)
            if head.values_omitted is not msgspec.UNSET or head.locals is msgspec.UNSET:
                picked.append(index)
                continue
            try:
                local_values = msgpack.unpackb(head.locals, ext_hook=ext, raw=False, strict_map_key=False)
            except Exception:  # noqa: BLE001 - read whole, the careful way
                picked.append(index)
                continue
            if type(local_values) is dict and head.co_name != "<module>":
                text = assignments(local_values)  # what `arguments` writes for such a record
            else:
                text = arguments({"locals": local_values, "co_name": head.co_name})
            if wanted in text:
                picked.append(index)
        if calls != data.count(_CALL_EVENT, start, end):
            return None
        return picked

    def _opening_before(self, token: int, position: int, before: int, frame_id: str) -> Optional[dict]:
        needle = _frame_id_needle(frame_id)
        while position >= 0:
            region = self.trace.region(token, position)
            data = region.data
            limit = min(before, region.end)
            while True:
                at = data.rfind(needle, region.start, limit)
                if at < 0:
                    break
                bounds = region.bounds()
                index = _index_at(region.starts(), at)
                a, b = bounds[index]
                record = self.decoder.decode(data[a:b])
                if (isinstance(record, dict) and record.get("frame_id") == frame_id
                        and record.get("event") in _OPENING):
                    return record
                limit = a
            position -= 1
            before = len(self.trace.region(token, position).data) if position >= 0 else 0
        return None


class _RecordHead(msgspec.Struct, gc=False):
    """The entries of a record that say whether it opens a call, and its arguments undecoded."""

    type: Any = msgspec.UNSET
    event: Any = msgspec.UNSET
    frame_id: Any = msgspec.UNSET
    co_name: Any = msgspec.UNSET
    values_omitted: Any = msgspec.UNSET
    locals: msgspec.Raw = msgspec.UNSET


_RECORD_HEADS = msgspec.msgpack.Decoder(List[_RecordHead])


_OPENING = ("call", "resume", "throw")
_CLOSING = ("return", "unwind", "yield")


def _frame_id_needle(frame_id: str) -> bytes:
    return b"\xa8frame_id" + msgpack.packb(frame_id)


def _positions(data: bytes, needle: bytes, start: int, end: int, out: List[int]) -> None:
    at = data.find(needle, start, end)
    while at >= 0:
        out.append(at)
        at = data.find(needle, at + 1, end)


def _index_at(starts: List[int], position: int) -> int:
    return bisect.bisect_right(starts, position) - 1


def closed_generator(closing: Dict[str, Any]) -> bool:
    """Whether a frame's end is a generator (or coroutine) closed by `close()`, or freed unfinished:
    the GeneratorExit thrown into it, unwinding it. That is how generators end in the normal course
    of a program (`any(x for x in ...)` closes one each time), not a failure."""
    if closing.get("event") != "unwind":
        return False
    return _exception_type(closing.get("exception")).rpartition(".")[2] == "GeneratorExit"


def _exception_type(value: Any) -> str:
    """The type name in a recorded exception: the text before its arguments."""
    from quib.node import Described, ObjectValue, Unrecordable

    if isinstance(value, ObjectValue):
        return value.type_name
    if isinstance(value, Described):
        text = value.text
        head = text.split("(", 1)[0]
        return head if head and " " not in head else text
    if isinstance(value, Unrecordable):
        return value.type_name
    return "" if value is None else type(value).__name__
