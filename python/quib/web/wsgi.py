"""Recording a WSGI application (Flask, Bottle, Falcon, ...): one trace per request.

    from quib.web import WSGIMiddleware

    app.wsgi_app = WSGIMiddleware(app.wsgi_app)          # Flask
    application = WSGIMiddleware(application)           # any WSGI application

Each trace holds what the application did while it was called, and is named after the request:
"GET /items/ 200". A response body that the application produces lazily, while the server
iterates over it, runs after the trace has ended.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, Mapping, Optional

from quib.web.recording import RequestRecorder


def status_code(status_line: Optional[str]) -> Optional[int]:
    """The number of a WSGI status line ("404 Not Found" gives 404), None when there is none."""
    if not status_line:
        return None
    code = status_line.split(None, 1)[0]
    return int(code) if code.isdigit() else None


class WSGIMiddleware:
    """Wraps a WSGI application; `config` holds the keys of `.quib/config.toml` (default: that file)."""

    def __init__(self, app: Callable[..., Iterable[bytes]], config: Optional[Mapping[str, Any]] = None) -> None:
        self.app = app
        self.recorder = RequestRecorder(config, subtype="wsgi", source="wsgi", where="WSGIMiddleware config")

    def __call__(self, environ: dict, start_response: Callable[..., Any]) -> Iterable[bytes]:
        status = []

        def recording_start_response(status_line, headers, exc_info=None):
            status.append(status_line)
            if exc_info is None:
                return start_response(status_line, headers)
            return start_response(status_line, headers, exc_info)

        return self.recorder.record(
            environ.get("REQUEST_METHOD", ""),
            environ.get("PATH_INFO", ""),
            lambda: self.app(environ, recording_start_response),
            lambda body: status_code(status[-1] if status else None),
        )
