"""Reading back the traces the web middleware stored."""

from quib import db
from quib.trace import load_trace


def request_traces(db_path):
    """{trace name: (stored record, main thread's records)} of every stored trace."""
    found = {}
    for record in db.list_traces(db_path):
        [thread] = load_trace(record.path(db_path)).threads
        found[record.name] = (record, thread.records)
    return found


def functions(records):
    return {r.get("co_name") for r in records if r.get("type") == "frame"}


def check_request_trace(records, method, path, status, subtype):
    first, last = records[0], records[-1]
    assert (first["type"], first["method"], first["path_info"], first["subtype"]) == (
        "django_request", method, path, subtype)
    assert (last["type"], last["status_code"], last["subtype"]) == ("django_response", status, subtype)
