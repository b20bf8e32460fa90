"""Reading a recording back with its sub-traces: markers expanded from the traces they name."""

from quib import db, trace_container
from quib.serialize import load_msgpack


def traces_by_id(db_path):
    return {t.id: t for t in db.list_traces(db_path)}


def thread_records(db_path, trace):
    """{thread name: records} of one stored trace."""
    container = trace_container.read_container(trace.path(db_path))
    assert not container.skipped and not container.notes
    return {
        (t.metadata or {}).get("name"): [load_msgpack(frame, values=container.values) for frame in t.frames]
        for t in container.threads.values()
    }


def expanded(db_path, records, stored, used):
    """The records with every "subtree_flushed" marker replaced by its sub-trace's records. Each
    marker must name a stored sub-trace, used once, that holds one thread."""
    out = []
    for record in records:
        if record.get("type") != "subtree_flushed":
            out.append(record)
            continue
        assert list(record) == [
            "type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count", "timestamp"
        ]
        sub_id = record["flushed_trace_id"]
        assert sub_id in stored, f"marker names a missing sub-trace {sub_id}"
        assert sub_id not in used
        used.add(sub_id)
        [sub_records] = thread_records(db_path, stored[sub_id]).values()
        assert sum(1 for r in sub_records if r.get("type") == "frame") >= record["flushed_segment_count"]
        out.extend(expanded(db_path, sub_records, stored, used))
    return out


def whole_recording(db_path, trace_id):
    """{thread name: records} of a trace with its flushed subtrees back in place, and the ids of the
    sub-traces that were used."""
    stored = traces_by_id(db_path)
    used = set()
    threads = {
        name: expanded(db_path, records, stored, used)
        for name, records in thread_records(db_path, stored[trace_id]).items()
    }
    return threads, used


def shape(records):
    """What a recording says, without its ids and times: comparable between two runs."""
    return [(r.get("type"), r.get("event"), r.get("co_name")) for r in records]


def assert_each_record_once(records):
    seen = set()
    for r in records:
        key = (r.get("frame_id"), r.get("event"), r.get("type"))
        assert key not in seen, f"record {key} twice"
        seen.add(key)
