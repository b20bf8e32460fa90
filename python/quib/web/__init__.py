"""Recording web requests: one trace per request.

`WSGIMiddleware` wraps any WSGI application; Django has `quib.middleware.QuibMiddleware`.
"""

from quib.web.recording import RequestRecorder
from quib.web.wsgi import WSGIMiddleware

__all__ = ["RequestRecorder", "WSGIMiddleware"]
