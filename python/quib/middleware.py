"""Recording a Django project: one trace per request.

    MIDDLEWARE = [
        "quib.middleware.QuibMiddleware",   # first, so that the trace holds the other middleware
        ...
    ]
    QUIB = {"db_path": ".quib/db.sqlite3", "filters": {"ignore_frames": ["migrations/"]}}

`QUIB` takes the keys of `.quib/config.toml`; without it, that file in the working directory is
read. Each trace holds what the project did for one request and is named after it:
"GET /items/ 200".
"""

from __future__ import annotations

from typing import Any, Callable

from quib.web.recording import RequestRecorder


class QuibMiddleware:
    sync_capable = True
    async_capable = False

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        from django.conf import settings
        from django.core.exceptions import ImproperlyConfigured

        self.get_response = get_response
        config = getattr(settings, "QUIB", None)
        if config is not None and not isinstance(config, dict):
            raise ImproperlyConfigured(f"quib: settings.QUIB must be a dict, not {type(config).__name__}")
        try:
            self.recorder = RequestRecorder(config, subtype="django", source="django", where="settings.QUIB")
        except ValueError as error:  # unreadable settings, a plug-in that cannot be loaded
            raise ImproperlyConfigured(f"quib: {error}") from error

    def __call__(self, request: Any) -> Any:
        return self.recorder.record(
            request.method,
            request.path_info,
            lambda: self.get_response(request),
            lambda response: response.status_code,
        )
