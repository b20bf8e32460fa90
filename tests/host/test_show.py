"""`quib show` on records written byte for byte as the engines write them: every event kind, line
records, flushed subtrees, plug-in records, and the filters."""

import struct
import textwrap

import msgpack
import pytest
from _quib import _native_dump_msgpack
from containerkit import container, frame_record, line_record, marker_record

from quib import navigator, node, trace

T = 1700000000.0
SUB = "trc_01HZZZZZZZZZZZZZZZZZZZZSUB"


def fid(tag):
    return "frm_01HZZZZZZZZZZZZZZZZZZZ" + tag.rjust(3, "0")


def main_thread():
    bad = _native_dump_msgpack(ValueError("bad value"))
    stop = _native_dump_msgpack(KeyError("stop"))
    return [
        msgpack.packb({"type": "start_test", "test_name": "test_load", "frame_id": fid("T"), "timestamp": T}),
        frame_record("call", "app.main", fid("M"), path="app.py:30", local_values={}, timestamp=T),
        frame_record("call", "app.parse", fid("P1"), path="app.py:10", local_values={"text": "a=1"}, timestamp=T + 1,
                     call_site=(fid("M"), 31)),
        frame_record("return", "app.parse", fid("P1"), path="app.py:11", value={"a": 1},
                     local_values={"text": "a=1", "key": "a"}, timestamp=T + 1.000025),
        frame_record("call", "app.load", fid("L"), path="app.py:20", local_values={"path": "x.cfg"}, timestamp=T + 2),
        line_record("app.load", fid("L"), "data", "raw", path="app.py:21", timestamp=T + 2.1),
        frame_record("call", "app.parse", fid("P2"), path="app.py:10", local_values={"text": "oops"}, timestamp=T + 2.2),
        frame_record("unwind", "app.parse", fid("P2"), path="app.py:12", raw_value=bad, exception=True,
                     local_values={"text": "oops"}, timestamp=T + 2.2005),
        frame_record("unwind", "app.load", fid("L"), path="app.py:22", raw_value=bad, exception=True,
                     local_values={"path": "x.cfg", "data": "raw"}, timestamp=T + 2.3),
        frame_record("call", "app.numbers", fid("G1"), path="app.py:40", local_values={}, timestamp=T + 3),
        frame_record("yield", "app.numbers", fid("G1"), path="app.py:41", value=1, local_values={"n": 1},
                     timestamp=T + 3.00001),
        frame_record("resume", "app.numbers", fid("G2"), path="app.py:41", local_values={"n": 1}, timestamp=T + 4),
        frame_record("yield", "app.numbers", fid("G2"), path="app.py:41", value=2, local_values={"n": 2},
                     timestamp=T + 4.00002),
        frame_record("throw", "app.numbers", fid("G3"), path="app.py:41", raw_value=stop, exception=True,
                     local_values={"n": 2}, timestamp=T + 5),
        frame_record("unwind", "app.numbers", fid("G3"), path="app.py:41", raw_value=stop, exception=True,
                     local_values={"n": 2}, timestamp=T + 5.5),
        marker_record("step", SUB, flushed_bytes=3 * 1024 * 1024, segments=40, timestamp=T + 6),
        frame_record("return", "app.main", fid("M"), path="app.py:35", value=None, local_values={"done": True},
                     timestamp=T + 7),
    ]


def worker_thread():
    return [
        frame_record("call", "app.work", fid("W"), path="app.py:50", local_values={"job": 7}, timestamp=T + 1),
        frame_record("return", "app.work", fid("W"), path="app.py:51", value="ok", local_values={"job": 7},
                     timestamp=T + 1.25),
    ]


FULL = """\
trace trc_01HZZZZZZZZZZZZZZZZZZZZZZZ  loading

thread native_1001 (MainThread): 17 records
  * start_test: {'test_name': 'test_load'}
  app.main()  app.py:30
    app.parse(text='a=1')  app.py:10  -> returned {'a': 1}  [25 µs]
    app.load(path='x.cfg')  app.py:20
      line 21: data = 'raw'
      app.parse(text='oops')  app.py:10  -> raised ValueError('bad value') at line 12  [500 µs]
    -> raised ValueError('bad value') at line 22  (app.load)  [300.00 ms]
    app.numbers()  app.py:40  -> yielded 1  [10 µs]
    [resume] app.numbers  app.py:41  -> yielded 2  [20 µs]
    [throw KeyError('stop')] app.numbers  app.py:41  -> raised KeyError('stop') at line 41  [500.00 ms]
    [40 calls of step, 3.0 MiB, moved to sub-trace trc_01HZZZZZZZZZZZZZZZZZZZZSUB]
  -> returned None  (app.main)  [7.00 s]

thread native_1002 (worker): 2 records
  app.work(job=7)  app.py:50  -> returned 'ok'  [250.00 ms]
"""


@pytest.fixture
def stored(tmp_path):
    path = tmp_path / "trace.quib"
    meta = {"version": "0.1", "source": "tests", "environment": {}, "config": {"use_monitoring": True}}
    path.write_bytes(container({1: main_thread(), 2: worker_thread()}, names={1: "MainThread", 2: "worker"},
                               chunk_size=4, trace_name="loading", meta=meta))
    return path


def show(path, **options):
    with navigator.TraceFile(path) as opened:
        return "\n".join(trace.show(opened, trace.ShowOptions(**options))) + "\n"


def test_every_event_kind_as_it_happened(stored):
    assert show(stored) == FULL


def body(text):
    return textwrap.dedent(text)


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            {"function": "parse", "durations": False},
            """\
            thread native_1001 (MainThread): 17 records
              app.main()  app.py:30
                app.parse(text='a=1')  app.py:10  -> returned {'a': 1}
                app.load(path='x.cfg')  app.py:20
                  app.parse(text='oops')  app.py:10  -> raised ValueError('bad value') at line 12
                -> raised ValueError('bad value') at line 22  (app.load)
              -> returned None  (app.main)

            thread native_1002 (worker): 2 records
            """,
        ),
        (
            {"raised": True, "durations": False},
            """\
            thread native_1001 (MainThread): 17 records
              app.main()  app.py:30
                app.load(path='x.cfg')  app.py:20
                  app.parse(text='oops')  app.py:10  -> raised ValueError('bad value') at line 12
                -> raised ValueError('bad value') at line 22  (app.load)
                [throw KeyError('stop')] app.numbers  app.py:41  -> raised KeyError('stop') at line 41
              -> returned None  (app.main)

            thread native_1002 (worker): 2 records
            """,
        ),
        (
            {"depth": 2, "durations": False, "threads": ["MainThread"]},
            """\
            thread native_1001 (MainThread): 17 records
              * start_test: {'test_name': 'test_load'}
              app.main()  app.py:30
                app.parse(text='a=1')  app.py:10  -> returned {'a': 1}
                app.load(path='x.cfg')  app.py:20
                  line 21: data = 'raw'
                -> raised ValueError('bad value') at line 22  (app.load)
                app.numbers()  app.py:40  -> yielded 1
                [resume] app.numbers  app.py:41  -> yielded 2
                [throw KeyError('stop')] app.numbers  app.py:41  -> raised KeyError('stop') at line 41
                [40 calls of step, 3.0 MiB, moved to sub-trace trc_01HZZZZZZZZZZZZZZZZZZZZSUB]
              -> returned None  (app.main)
            """,
        ),
        (
            {"depth": 1, "durations": False, "threads": ["worker"]},
            """\
            thread native_1002 (worker): 2 records
              app.work(job=7)  app.py:50  -> returned 'ok'
            """,
        ),
        (
            {"function": "load", "depth": 1, "locals": True, "durations": False, "threads": ["1001"]},
            """\
            thread native_1001 (MainThread): 17 records
              app.main()  app.py:30
                app.load(path='x.cfg')  app.py:20
                  line 21: data = 'raw'
                -> raised ValueError('bad value') at line 22  (app.load)
                  locals: path='x.cfg', data='raw'
              -> returned None  (app.main)
            """,
        ),
        (
            {"function": "step", "durations": False, "threads": ["MainThread"]},
            """\
            thread native_1001 (MainThread): 17 records
              app.main()  app.py:30
                [40 calls of step, 3.0 MiB, moved to sub-trace trc_01HZZZZZZZZZZZZZZZZZZZZSUB]
              -> returned None  (app.main)
            """,
        ),
    ],
    ids=["function", "raised", "depth", "depth-thread", "function-depth-locals", "flushed-subtree"],
)
def test_filters(stored, options, expected):
    text = show(stored, **options)
    assert text.split("\n", 2)[2] == body(expected)


def test_expand_reads_the_subtree_from_its_sub_trace(stored, tmp_path):
    sub = tmp_path / "sub.quib"
    sub.write_bytes(container({0: [
        frame_record("call", "app.step", fid("S1"), local_values={"i": 0}, timestamp=T + 5.6),
        frame_record("return", "app.step", fid("S1"), value=0, local_values={"i": 0}, timestamp=T + 5.7),
    ]}, trace_id=SUB))

    def open_subtrace(trace_id):
        return navigator.TraceFile(sub) if trace_id == SUB else None

    with navigator.TraceFile(stored) as opened:
        lines = list(trace.show(opened, trace.ShowOptions(expand=True, durations=False), open_subtrace))
    assert "    app.step(i=0)  app.py:1  -> returned 0" in lines
    assert not any("moved to sub-trace" in line for line in lines)
    assert lines[lines.index("    app.step(i=0)  app.py:1  -> returned 0") + 1] == "  -> returned None  (app.main)"
    with navigator.TraceFile(stored) as opened:  # a sub-trace that is gone is named, not fatal
        lines = list(trace.show(opened, trace.ShowOptions(expand=True, durations=False)))
    assert f"    [40 calls of step, 3.0 MiB, moved to sub-trace {SUB}] (sub-trace not found)" in lines


def test_a_call_that_had_not_ended_shows_at_any_depth(tmp_path):
    path = tmp_path / "t.quib"
    path.write_bytes(container({1: [
        frame_record("call", "app.main", fid("M"), local_values={}),
        frame_record("call", "app.serve", fid("S"), local_values={"port": 80}),
        frame_record("call", "app.handle", fid("H"), local_values={}),
    ]}))
    assert show(path, depth=1).split("\n", 3)[3] == "  app.main()  app.py:1\n"
    assert show(path, depth=2).split("\n", 3)[3] == "  app.main()  app.py:1\n    app.serve(port=80)  app.py:1\n"


def test_calls_that_began_before_the_recording_and_damaged_records(tmp_path):
    path = tmp_path / "t.quib"
    path.write_bytes(container({1: [
        frame_record("return", "app.outer", fid("O"), value=3, timestamp=T),
        b"\xc1",  # not MessagePack
        frame_record("call", "app.deep", fid("D"), values_omitted=True, timestamp=T + 1),
        frame_record("return", "app.deep", fid("D"), values_omitted=True, timestamp=T + 1),
        frame_record("call", "app.open", fid("U"), local_values={"x": [1, 2]}, timestamp=T + 1),
        frame_record("return", "app.open", fid("U"), path="cafX.py:3", value=None, timestamp=T + 2)
        .replace(b"cafX", b"caf\xe9"),  # a file name that is not UTF-8
        msgpack.packb({**msgpack.unpackb(frame_record("call", "app.odd", fid("X"))), "event": ["call"]}),
    ]}))
    assert show(path, durations=False).split("\n", 3)[3] == (
        "  -> returned 3  (app.outer)\n"
        "  <a record that could not be read (1 bytes)>\n"
        "  app.deep(values not recorded: stack limit)  app.py:1  -> return (values not recorded: stack limit)\n"
        "  app.open(x=[1, 2])  app.py:1  -> returned None\n"
        "  * ['call'] event: app.odd  app.py:1\n"  # an event that is not a name: shown, not a crash
    )


def _without(record: bytes, key: str) -> bytes:
    entries = msgpack.unpackb(record)
    del entries[key]
    return msgpack.packb(entries)


ONE_CALL = {
    "values not recorded at the call": [frame_record("call", "app.deep", fid("D"), values_omitted=True),
                                        frame_record("return", "app.deep", fid("D"), value=2, timestamp=T + 1)],
    "values not recorded at the end": [frame_record("call", "app.deep", fid("D"), local_values={"x": 1}),
                                       frame_record("return", "app.deep", fid("D"), values_omitted=True)],
    "module": [frame_record("call", "app.<module>", fid("M"), local_values={"x": 1}),
               frame_record("return", "app.<module>", fid("M"), timestamp=T + 1)],
    "raised": [frame_record("call", "app.f", fid("F"), local_values={"x": 1}),
               frame_record("unwind", "app.f", fid("F"), raw_value=_native_dump_msgpack(KeyError("k")),
                            exception=True, timestamp=T + 1)],
    "no path": [_without(frame_record("call", "app.f", fid("F"), local_values={"x": 1}), "path"),
                frame_record("return", "app.f", fid("F"), timestamp=T + 1)],
    "no end time": [frame_record("call", "app.f", fid("F"), local_values={"x": 1}),
                    _without(frame_record("return", "app.f", fid("F"), value=2), "timestamp")],
    "no result": [frame_record("call", "app.f", fid("F"), local_values={"x": 1}),
                  _without(frame_record("return", "app.f", fid("F"), timestamp=T + 1), "arg")],
}


@pytest.mark.parametrize("records", ONE_CALL.values(), ids=ONE_CALL)
def test_a_chunk_of_frame_records_shows_as_one_read_as_dicts(tmp_path, records):
    """Frame records of a chunk that holds only them are read without building dicts: each call
    shows as it does from a chunk that also holds another kind of record (read as dicts)."""
    frames, mixed = tmp_path / "frames.quib", tmp_path / "mixed.quib"
    frames.write_bytes(container({1: records}))
    mixed.write_bytes(container({1: records + [msgpack.packb({"type": "note", "timestamp": T + 2})]}))
    lines = show(frames).split("\n")[3:]
    assert lines == show(mixed).split("\n")[3:][: len(lines) - 1] + [""]


def test_layouts_that_take_parts_of_chunks(tmp_path):
    """After a flush a thread's records run through parts of chunks, in the layout's order."""
    from containerkit import Builder

    records = [frame_record("call", f"app.f{i}", fid(str(i)), local_values={}, timestamp=T + i) for i in range(5)]
    builder = Builder()
    builder.chunk(1, 0, records[:4])
    builder.chunk(1, 1, [marker_record("g", SUB)])
    builder.trace_meta()
    path = tmp_path / "t.quib"
    path.write_bytes(builder.build({1: [(0, 0, 2), (1, 0, 1), (0, 2, 2)]}))
    with navigator.TraceFile(path) as opened:
        names = [msgpack.unpackb(r).get("qualname") or "marker" for r in opened.records(1)]
    assert names == ["app.f0", "app.f1", "marker", "app.f2", "app.f3"]

    for layout in ({1: [(0, 0, 3), (0, 2, 2)]}, {1: [(0, 3, 2)]}, {1: [(7, 0, 1)]}):
        builder = Builder()
        builder.chunk(1, 0, records[:4])
        builder.trace_meta()
        path.write_bytes(builder.build(layout))
        with pytest.raises(ValueError, match="layout"):
            navigator.TraceFile(path)


BIG = {
    "rows": [{"id": i, "tags": ("a", "b"), "seen": {i, i + 1}} for i in range(300)],
    "text": "lorem ipsum " * 400,
    "pairs": tuple((i, frozenset({i})) for i in range(200)),
    "small": 7,
    "nested": [[[[list(range(50))]]]],
    "empty": (),
}


@pytest.mark.parametrize(
    "value",
    [
        msgpack.Timestamp(5, 0),  # the three sizes of a timestamp extension
        msgpack.Timestamp(2**34, 7),
        msgpack.Timestamp(-1, 5),
        [b"\xff" * 9000, msgpack.Timestamp(5, 0)],  # a byte that is everywhere before the timestamp
        {"text": "x", "items": (1, frozenset({2})), 3: [4.5, None]},
    ],
)
def test_records_read_a_chunk_at_a_time_read_as_one_by_one(tmp_path, value):
    records = [frame_record("call", "app.f", fid("F"), local_values=_native_dump_msgpack({"v": value})),
               frame_record("return", "app.f", fid("F"), raw_value=_native_dump_msgpack(value))]
    path = tmp_path / "t.quib"
    path.write_bytes(container({1: records}))
    with navigator.TraceFile(path) as opened:
        region = next(opened.regions(1))
        decoder = trace.RecordDecoder(opened.values)
        together = list(decoder.decode_many(region.data, region.start, region.end, region.count, region.records))
        alone = [decoder.decode(record) for record in region.records()]
    text = trace.CallText(full=True)
    assert [text.opening(r) + text.outcome(None, r) for r in together] == [
        text.opening(r) + text.outcome(None, r) for r in alone]


def _stamp_holding(pattern, at):
    """A record time whose float bytes hold `pattern` (a timestamp extension's head) at `at`."""
    raw = bytearray(struct.pack(">d", T))
    raw[at : at + len(pattern)] = pattern
    return struct.unpack(">d", raw)[0]


@pytest.mark.parametrize("pattern, at", [(b"\xd7\xff", 0), (b"\xd6\xff", 6), (b"\xc7\x0c\xff", 5)])
@pytest.mark.parametrize("value", [7, msgpack.Timestamp(5, 0)])
def test_a_record_time_whose_bytes_look_like_a_timestamp(tmp_path, pattern, at, value):
    """A record's own time is passed over when a chunk is checked for timestamp values (about one
    chunk in ten has the pattern in some record's time); a real one is still found."""
    stamp = _stamp_holding(pattern, at)
    records = [frame_record("call", "app.f", fid("F"), local_values=_native_dump_msgpack({"v": value}), timestamp=stamp),
               frame_record("return", "app.f", fid("F"), raw_value=_native_dump_msgpack(value), timestamp=stamp)]
    assert pattern in records[0]
    path = tmp_path / "t.quib"
    path.write_bytes(container({1: records}))
    with navigator.TraceFile(path) as opened:
        region = next(opened.regions(1))
        assert node.may_hold_timestamp(region.data, region.start, region.end) == (type(value) is msgpack.Timestamp)
        decoder = trace.RecordDecoder(opened.values)
        together = list(decoder.decode_many(region.data, region.start, region.end, region.count, region.records,
                                            frames=True))
        alone = [decoder.decode(record) for record in region.records()]
    text = trace.CallText()
    assert text.leaf("", *[r if type(r) is dict else r.as_dict() for r in together]) == text.leaf("", *alone)
    assert "Timestamp(seconds=5" in text.leaf("", *alone) or type(value) is int


@pytest.mark.parametrize("full", [False, True])
def test_large_values_read_lazily_show_as_decoded(tmp_path, full):
    """Large records keep their large values encoded and write only what shows: the lines are the
    ones the fully decoded record gives."""
    local_values = _native_dump_msgpack(BIG)
    record = frame_record("call", "app.load", fid("B"), local_values=local_values,
                          raw_value=_native_dump_msgpack(BIG["pairs"]))
    closing = frame_record("return", "app.load", fid("B"), raw_value=_native_dump_msgpack(BIG), timestamp=T + 1)
    assert len(record) > 4096 and len(local_values) > 4096
    path = tmp_path / "t.quib"
    path.write_bytes(container({1: [record, closing, record]}))
    with navigator.TraceFile(path) as opened:
        region = next(opened.regions(1))
        decoder = trace.RecordDecoder(opened.values)
        lazy = list(decoder.decode_many(region.data, region.start, region.end, region.count, region.records, True))
        plain = list(decoder.decode_many(region.data, region.start, region.end, region.count, region.records))
    assert any(type(v).__name__ == "Encoded" for v in lazy[0]["locals"].values())
    text = trace.CallText(full=full)
    for read_lazily, decoded in zip(lazy, plain):
        assert text.opening(read_lazily) == text.opening(decoded)
        assert text.outcome(None, read_lazily) == text.outcome(None, decoded)
    if not full:
        assert text.outcome(None, lazy[1]) == (
            "-> returned {'rows': [{'id': 0, 'tags': (… 2 items), 'seen': {… 2 items}}, {'id': 1, … 2 more}, "
            "… 298 more], … 5 more}")
