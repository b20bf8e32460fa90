"""Recording settings: the `.quib/config.toml` of a project, merged with command-line choices.

The file holds the settings dict that the engine reads, for example::

    threading = true
    max_value_mb = 1
    omit_return_locals = false
    value_policy = "safe"   # or "repr": describe objects by calling their repr
    max_trace_mb = 1024     # or false

    [filters]
    include_frames = ["src/myapp/"]
    ignore_frames = ["tests/fixtures/"]

plus `db_path`, the database to store traces in (default `.quib/db.sqlite3`, relative paths being
relative to the directory that holds `.quib/`).
"""

from __future__ import annotations

import difflib
import json
import logging
import math
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Tuple

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on 3.9 and 3.10
    import tomli as tomllib

CONFIG_DIRECTORY = ".quib"
CONFIG_FILE = "config.toml"
DEFAULT_DB = "db.sqlite3"

logger = logging.getLogger("quib")


#: What quib records with unless the settings say otherwise. The engine's own defaults (every
#: object described by calling its repr, 64 MiB per value, no cap on a trace) stay as they are
#: for callers that build its settings themselves; quib's commands and classes start from these.
RECORDING_DEFAULTS: Dict[str, Any] = {
    # Describe objects by their type and state, never by running their code (a repr with
    # effects would change the program being recorded). "repr" calls reprs as the engine does.
    "value_policy": "safe",
    # One value's encoded size; a bigger value is recorded as a marker that says so.
    "max_value_mb": 1,
    # A trace's size on disk: past it recording stops, with one warning, and the trace is kept
    # as it stands, marked as cut. False: no cap.
    "max_trace_mb": 1024,
}


def with_recording_defaults(config: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """`config` with quib's recording defaults for every key it leaves out."""
    merged = dict(RECORDING_DEFAULTS)
    merged.update(config or {})
    return merged


class SettingsError(ValueError):
    """The settings file cannot be read or holds a value of the wrong kind."""


def _is_bool(value: Any) -> bool:
    return isinstance(value, bool)


def _is_size(value: Any) -> bool:
    if value is False:
        return True
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= 0


def _is_count(value: Any) -> bool:
    return type(value) is int and value >= 0


def _is_texts(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _is_plugins(value: Any) -> bool:
    return isinstance(value, str) or _is_texts(value)


def _anything(value: Any) -> bool:
    return True


Rule = Tuple[Callable[[Any], bool], str]
BOOLEAN: Rule = (_is_bool, "true or false")
SIZE: Rule = (_is_size, "a non-negative number of megabytes or false")
TEXTS: Rule = (_is_texts, "an array of strings")

#: Every key the settings file may hold, with what it accepts. Tables list their own keys.
KNOWN: Dict[str, Any] = {
    "db_path": (lambda value: isinstance(value, str) and value != "", "a non-empty string"),
    "threading": BOOLEAN,
    "max_value_mb": SIZE,
    "max_trace_mb": SIZE,
    "value_policy": (lambda value: value in ("safe", "repr"), '"safe" or "repr"'),
    "flush_subtree_mb": SIZE,
    "sqlite_busy_timeout": (_is_count, "a non-negative whole number of seconds"),
    "lightweight_repr": BOOLEAN,
    "omit_return_locals": BOOLEAN,
    "line_events": BOOLEAN,
    "filters": {"include_frames": TEXTS, "ignore_frames": TEXTS},
    "trace_points": {"on_return": TEXTS},
    "plugins": (_is_plugins, 'an array of "module" or "module:attribute" strings'),
    "auto_emit": (_anything, ""),
    "processors": (_anything, ""),
}


def config_path(directory: Optional[os.PathLike] = None) -> Path:
    return Path(directory or os.getcwd()) / CONFIG_DIRECTORY / CONFIG_FILE


def load_config(path: Optional[os.PathLike] = None) -> Dict[str, Any]:
    """The settings in `path` (default: `.quib/config.toml` in the working directory), or an empty
    dict when there is no such file.

    A value of the wrong kind is a `SettingsError` naming the file and the key; an unknown key is
    reported on the "quib" logger with the nearest known name, and kept (a plug-in may read it).
    """
    path = Path(path) if path is not None else config_path()
    try:
        text = path.read_bytes()
    except FileNotFoundError:
        return {}
    except OSError as error:
        raise SettingsError(f"cannot read {_shown(path)}: {error.strerror or error}") from error
    try:
        config = tomllib.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as error:
        raise SettingsError(f"{_shown(path)}: {error}") from error
    _check(config, KNOWN, _shown(path), "")
    return config


def check_settings(config: Dict[str, Any], where: str) -> None:
    """Checks settings given in code (a Django project's QUIB, a middleware's config) the way the
    file's are checked; errors and warnings name `where`."""
    _check(config, KNOWN, where, "")


def _check(table: Dict[str, Any], rules: Dict[str, Any], where: str, prefix: str) -> None:
    for key, value in table.items():
        name = prefix + key
        rule = rules.get(key)
        if rule is None:
            close = difflib.get_close_matches(key, list(rules), n=1, cutoff=0.6)
            hint = f"; did you mean {json.dumps(prefix + close[0])}?" if close else ""
            logger.warning("Quib ignores the unknown setting %s in %s%s", json.dumps(name), where, hint)
        elif isinstance(rule, dict):
            if not isinstance(value, dict):
                raise SettingsError(f"{where}: {name} must be a table, not {_described(value)}")
            _check(value, rule, where, name + ".")
        elif not rule[0](value):
            raise SettingsError(f"{where}: {name} must be {rule[1]}, not {_described(value)}")


def _described(value: Any) -> str:
    """A setting's value as the file spells it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "a table"
    return f"a {type(value).__name__}"


def _shown(path: Path) -> str:
    """The path as the user would type it: relative to the working directory when inside it."""
    try:
        return str(path.resolve().relative_to(Path.cwd().resolve()))
    except (OSError, ValueError):
        return str(path)


def default_db_path(directory: Optional[os.PathLike] = None) -> Path:
    return Path(directory or os.getcwd()) / CONFIG_DIRECTORY / DEFAULT_DB


def resolve_db_path(config: Dict[str, Any], directory: Optional[os.PathLike] = None) -> Path:
    """The database path: the `db_path` setting (relative to the project directory) or the default."""
    base = Path(directory or os.getcwd())
    configured = config.get("db_path")
    if configured is None:
        return default_db_path(base)
    if not isinstance(configured, str) or not configured:
        raise SettingsError("db_path must be a non-empty string")
    path = Path(os.path.expanduser(configured))
    return path if path.is_absolute() else base / path
