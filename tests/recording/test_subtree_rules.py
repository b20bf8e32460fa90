"""The subtree-flush rules that work on a thread's stack alone: runs of finished siblings, the
choice of the run to flush, and moving indexes after a flush; and the marker record."""

import msgpack
import pytest

_quib_testing = pytest.importorskip("_quib_testing")

ROOT = ("<root>", None, 0, 0)


def segment(start, end, size, name):
    return ("segment", start, end, size, name)


@pytest.mark.parametrize(
    "entries, operations, expected",
    [
        # Siblings returning one after the other merge into one run, named after the first.
        ([ROOT], [segment(0, 3, 30, "a"), segment(3, 5, 20, "b")], [("<root>", ("a", 0, 5, 50, 2), 0, 0)]),
        # A range that does not continue the run starts a new one in its place.
        ([ROOT], [segment(0, 3, 30, "a"), segment(4, 6, 20, "b")], [("<root>", ("b", 4, 6, 20, 1), 0, 0)]),
        # A range of no bytes is never a candidate.
        ([ROOT], [segment(0, 3, 0, "a")], [ROOT]),
        # A finished range belongs to the call on top of the stack.
        (
            [ROOT, ("f", None, 2, 100)],
            [segment(3, 5, 40, "g")],
            [ROOT, ("f", ("g", 3, 5, 40, 1), 2, 100)],
        ),
    ],
)
def test_finished_ranges_join_the_run_of_the_call_on_top(entries, operations, expected):
    assert _quib_testing.subtree_stack(entries, [], operations)[0] == expected


@pytest.mark.parametrize(
    "runs, chosen",
    [
        ([None, None], None),
        ([("a", 0, 2, 50, 1), ("b", 3, 5, 50, 1)], 0),  # equal bytes: the entry nearest the bottom
        ([("a", 0, 2, 50, 1), ("b", 3, 5, 60, 1)], 1),
        ([None, ("b", 3, 5, 1, 1)], 1),
    ],
)
def test_the_largest_run_is_flushed_first(runs, chosen):
    entries = [("<root>", runs[0], 0, 0), ("f", runs[1], 2, 10)]
    assert _quib_testing.subtree_stack(entries, [], [])[2] == chosen


def test_after_a_flush_later_indexes_move_down_and_earlier_ones_stay():
    # Records [10, 20) became one marker of 30 bytes in place of 1000.
    entries = [
        ("<root>", ("a", 2, 5, 70, 1), 0, 0),
        ("f", ("g", 10, 20, 1000, 3), 6, 200),
        ("h", ("k", 25, 27, 40, 1), 22, 1500),
    ]
    after, marks, _ = _quib_testing.subtree_stack(entries, [3, 12, 21, 23], [("flush", 10, 20, 30, 1000)])
    assert after == [
        ("<root>", ("a", 2, 5, 70, 1), 0, 0),
        ("f", ("g", 10, 20, 1000, 3), 6, 200),  # the flushed run itself is dropped by the pass
        ("h", ("k", 16, 18, 40, 1), 13, 530),
    ]
    # A trace-point call inside the range cannot be saved any more; the later ones move.
    assert marks == [3, 12, 14]


def test_a_stack_without_its_sentinel_is_an_internal_failure():
    with pytest.raises(BaseException, match="root sentinel missing") as caught:
        _quib_testing.subtree_stack([], [], [segment(0, 1, 5, "a")])
    assert type(caught.value).__name__ == "InternalPanic"


def test_the_marker_is_a_map_of_seven_entries_in_their_shortest_forms():
    marker = _quib_testing.subtree_marker("work", "trc_" + "0" * 26, 200, 3)
    decoded = msgpack.unpackb(marker)
    assert list(decoded) == [
        "type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count", "timestamp"
    ]
    assert decoded["type"] == "subtree_flushed" and decoded["co_name"] == "work"
    assert decoded["frame_id"].startswith("frm_") and len(decoded["frame_id"]) == 30
    assert (decoded["flushed_bytes"], decoded["flushed_segment_count"]) == (200, 3)
    assert marker[0] == 0x87
    assert b"\xadflushed_bytes\xcc\xc8" in marker  # 200 as a one-byte unsigned integer
    assert marker[-9] == 0xCB  # the time stamp always as a float 64
    assert msgpack.packb(decoded) == marker


@pytest.mark.parametrize(
    "record, name",
    [
        # As the engine writes it: "path" first, "co_name" second.
        (msgpack.packb({"path": "app.py:1", "co_name": "work", "qualname": "m.work", "event": "call"}), "work"),
        (msgpack.packb({"type": "frame", "event": "call", "co_name": "late"}), "late"),
        (msgpack.packb({"path": "a.py:1", "co_name": None}), "<unknown>"),
        (b"\xc1not msgpack", "<unknown>"),
    ],
)
def test_the_code_name_of_a_call_record(record, name):
    assert _quib_testing.record_code_name(record) == name
