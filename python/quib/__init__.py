"""quib: records what a Python program does (calls, returns, arguments, locals, exceptions) into
trace files, through the native recording engine `_quib`.

PYTEST_DONT_REWRITE: quib ships a pytest plugin, so pytest would rewrite the asserts of the whole
package, and warns when it cannot because `quib run -m pytest` imported quib first. quib's own
asserts need no rewriting."""

import logging
import sys

__all__ = ["__version__"]


def __getattr__(name: str) -> str:
    if name == "__version__":  # looked up when first asked for (see quib.version)
        from quib import version

        return version.__version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _StderrHandler(logging.Handler):
    """Writes quib's warnings to the standard error that is current when one is written (a program
    or a test runner may have replaced it since quib was imported), one line each: the cause of a
    warning that carries an exception is named, its traceback left out."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = record.getMessage()
            if record.exc_info and record.exc_info[1] is not None:
                error = record.exc_info[1]
                cause = str(error) or type(error).__name__
                if cause not in message:
                    message = f"{message} ({type(error).__name__}: {cause})"
            stream = sys.stderr
            if stream is not None:
                stream.write(message.replace("\n", " ") + "\n")
                stream.flush()
        except Exception:  # a failing stream must not become the program's failure
            self.handleError(record)


class _QuibLogger(logging.Logger):
    """The "quib" logger: its records go to its own handlers only.

    A program's logging never sees quib's warnings: a test that captures log records, or a program
    that turns records into alerts, is not to change because it is recorded. Not propagating is not
    enough for that, since log-capturing tools also attach to loggers that do not propagate; so the
    logger stays a propagating one for them to pass by and keeps its records to itself.
    Setting `reaches_root` sends them through the program's logging as well.
    """

    reaches_root = False

    def callHandlers(self, record: logging.LogRecord) -> None:
        if self.reaches_root:
            super().callHandlers(record)
            return
        for handler in self.handlers:
            if record.levelno >= handler.level:
                handler.handle(record)


def _set_up_logging() -> None:
    logger = logging.getLogger("quib")
    if not isinstance(logger, _QuibLogger):
        try:
            logger.__class__ = _QuibLogger
        except TypeError:  # made earlier by a logger class of the program's with another layout
            logger.propagate = False
    if not any(isinstance(handler, _StderrHandler) for handler in logger.handlers):
        logger.addHandler(_StderrHandler())
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.WARNING)  # independent of the level the program gives the root


_set_up_logging()
