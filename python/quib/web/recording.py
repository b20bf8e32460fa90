"""One trace per web request, for the Django and WSGI middleware.

Each request is recorded on the thread that serves it by a profiler of its own, and saved when the
response is ready. The trace's first record is a "django_request" record (the request's method and
path) and its last a "django_response" record (the status code), which the engine names the trace
by: "GET /items/ 200". Both come from the calls of `_quib_request_starts` and
`_quib_request_ends`, which the engine watches by name.

A thread that is already recorded (a test recorded by `pytest --quib` that sends requests through a
test client) or profiled by another tool is left alone: its request runs unrecorded by the
middleware.
"""

from __future__ import annotations

import logging
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, Mapping, Optional, TypeVar

from quib import plugins, settings

logger = logging.getLogger("quib")
T = TypeVar("T")
_FILE_FRAGMENT = os.path.join("quib", "web", "recording.py")
# The status a server answers when the application raised instead of answering.
STATUS_OF_A_FAILURE = 500


def _quib_request_starts(method: str, path_info: str, subtype: str) -> None:
    pass


def _quib_request_ends(status_code: int, subtype: str) -> None:
    pass


def _request_record(frame: Any, event: str, arg: Any, context: dict) -> Dict[str, Any]:
    found = frame.f_locals
    return {"subtype": found["subtype"], "method": found["method"], "path_info": found["path_info"]}


def _response_record(frame: Any, event: str, arg: Any, context: dict) -> Dict[str, Any]:
    found = frame.f_locals
    return {"subtype": found["subtype"], "status_code": found["status_code"]}


def _on_call(frame: Any, event: str, arg: Any, context: dict) -> bool:
    return event == "call"


# As the pytest plugin's markers: a matcher, not an "events" list, keeps the locations on.
REQUEST_PLUGINS = [
    {
        "co_names": ["_quib_request_starts"],
        "path_fragment": _FILE_FRAGMENT,
        "call_type": "django_request",
        "return_type": "django_request_return",
        "call": _on_call,
        "process": _request_record,
    },
    {
        "co_names": ["_quib_request_ends"],
        "path_fragment": _FILE_FRAGMENT,
        "call_type": "django_response",
        "return_type": "django_response_return",
        "call": _on_call,
        "process": _response_record,
    },
]


class RequestRecorder:
    """Records requests into quib's database, one trace each.

    `config` holds the same keys as `.quib/config.toml` (None: read that file from the working
    directory), checked as that file is, with errors naming `where`. "threading" is ignored: a
    request is recorded on its own thread only, since a server runs other requests on its other
    threads meanwhile.
    """

    def __init__(
        self, config: Optional[Mapping[str, Any]] = None, *, subtype: str, source: str, where: str = "config"
    ) -> None:
        if config is None:
            chosen = settings.load_config()
        else:
            chosen = dict(config)
            settings.check_settings(chosen, where)
        self.db_path: Path = settings.resolve_db_path(chosen)
        chosen.pop("db_path", None)
        chosen["threading"] = False
        declared = plugins.load_plugin_data({"plugins": chosen.pop("plugins", None)})
        chosen["plugins"] = plugins.reference(REQUEST_PLUGINS + declared)
        self.engine_config = chosen
        self.subtype = subtype
        self.source = source
        self._database: Any = None

    def record(self, method: str, path_info: str, respond: Callable[[], T], status_of: Callable[[T], int]) -> T:
        """`respond()`, recorded as one trace named after the request and `status_of` its result."""
        if sys.getprofile() is not None:
            return respond()
        profiler = self._start()
        if profiler is None:
            return respond()
        status = STATUS_OF_A_FAILURE
        try:
            _quib_request_starts(method, path_info, self.subtype)
            response = respond()
            status = status_of(response)
            return response
        finally:
            _quib_request_ends(status, self.subtype)
            sys.setprofile(None)
            self._save(profiler)

    def _start(self) -> Any:
        from quib import db
        from quib.profiler import Profiler

        try:
            if self._database is None:
                # Held while the server runs so that each save's connection is not the last one
                # to close, which would write the database's log back with two fsyncs a request.
                self._database = db.connect(self.db_path)
            profiler = Profiler(db_path=self.db_path, config=self.engine_config, source=self.source)
            profiler.start()
        except Exception:  # recording must never cost the request
            sys.setprofile(None)
            logger.warning("Quib could not record a request", exc_info=True)
            return None
        return profiler

    def _save(self, profiler: Any) -> None:
        try:
            profiler.save()
        except Exception:
            logger.warning("Quib could not save the trace of a request", exc_info=True)
