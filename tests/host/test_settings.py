import pytest

from quib import settings


def test_missing_file_gives_no_settings(tmp_path):
    assert settings.load_config(tmp_path / "nope.toml") == {}


def test_reads_the_settings_table(tmp_path):
    path = tmp_path / "config.toml"
    path.write_text('threading = false\nmax_value_mb = 0.5\n[filters]\ninclude_frames = ["src/"]\n')
    assert settings.load_config(path) == {
        "threading": False,
        "max_value_mb": 0.5,
        "filters": {"include_frames": ["src/"]},
    }


@pytest.mark.parametrize(
    "text, message",
    [
        ("threading = ", "config.toml: "),
        ('threading = "yes"', 'threading must be true or false, not "yes"'),
        ('omit_return_locals = "no"', 'omit_return_locals must be true or false, not "no"'),
        ('max_value_mb = "big"', 'max_value_mb must be a non-negative number of megabytes or false, not "big"'),
        ("max_value_mb = -1", "max_value_mb must be a non-negative number of megabytes or false, not -1"),
        ("flush_subtree_mb = nan", "flush_subtree_mb must be a non-negative number of megabytes or false, not nan"),
        ("max_value_mb = true", "max_value_mb must be a non-negative number of megabytes or false, not true"),
        ("sqlite_busy_timeout = 2.5", "sqlite_busy_timeout must be a non-negative whole number of seconds, not 2.5"),
        ("db_path = 3", "db_path must be a non-empty string, not 3"),
        ("filters = 3", "filters must be a table, not 3"),
        ('[filters]\ninclude_frames = "src/"', 'filters.include_frames must be an array of strings, not "src/"'),
        ("[filters]\nignore_frames = [1]", "filters.ignore_frames must be an array of strings, not an array"),
        ("plugins = 3", 'plugins must be an array of "module" or "module:attribute" strings, not 3'),
        ('value_policy = "fast"', 'value_policy must be "safe" or "repr", not "fast"'),
        ("max_trace_mb = -5", "max_trace_mb must be a non-negative number of megabytes or false, not -5"),
    ],
)
def test_bad_files_are_one_line_errors_naming_file_and_key(tmp_path, monkeypatch, text, message):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / ".quib" / "config.toml"
    path.parent.mkdir()
    path.write_text(text)
    with pytest.raises(settings.SettingsError) as info:
        settings.load_config()
    assert str(info.value).startswith(".quib/config.toml: ")
    assert message in str(info.value) and "\n" not in str(info.value)


@pytest.mark.parametrize(
    "text, warning",
    [
        ("dbpath = 'x'", 'Quib ignores the unknown setting "dbpath" in t.toml; did you mean "db_path"?'),
        ("threads = true", 'Quib ignores the unknown setting "threads" in t.toml; did you mean "threading"?'),
        ("[filters]\nignore = []", 'unknown setting "filters.ignore" in t.toml; did you mean "filters.ignore_frames"?'),
        ("colour = 'blue'", 'Quib ignores the unknown setting "colour" in t.toml'),
    ],
)
def test_unknown_keys_are_warned_with_the_nearest_known_name(tmp_path, monkeypatch, caplog, text, warning):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.toml").write_text(text)
    config = settings.load_config(tmp_path / "t.toml")
    [record] = caplog.records
    assert record.name == "quib" and record.getMessage().endswith(warning)
    assert config  # kept: a plug-in may read its own settings


@pytest.mark.parametrize(
    "config, expected",
    [({}, ".quib/db.sqlite3"), ({"db_path": "traces/t.db"}, "traces/t.db"), ({"db_path": "/abs/t.db"}, "/abs/t.db")],
)
def test_db_path_is_relative_to_the_project(tmp_path, config, expected):
    resolved = settings.resolve_db_path(config, tmp_path)
    assert resolved == (tmp_path / expected if not expected.startswith("/") else settings.Path(expected))


def test_db_path_must_be_text(tmp_path):
    with pytest.raises(settings.SettingsError):
        settings.resolve_db_path({"db_path": 3}, tmp_path)
