"""The installed package's version, as recorded in every trace's metadata.

It is read from the installed package's metadata when first asked for: `importlib.metadata` takes
a tenth of a second to import, which every `import quib` (a traced program's start, each `quib`
command) would otherwise pay."""

from __future__ import annotations


def _installed_version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - importlib.metadata exists on every supported Python
        return "0+unknown"
    try:
        return version("quib")
    except PackageNotFoundError:
        # Running from a source tree that was never installed.
        return "0+unknown"


def __getattr__(name: str) -> str:
    if name == "__version__":
        global __version__
        __version__ = _installed_version()
        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
