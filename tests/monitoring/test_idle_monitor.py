"""The idle callbacks that keep quib's tool armed between sessions."""

import sys
import threading

import pytest

import _quib

_quib_testing = pytest.importorskip("_quib_testing")
pytestmark = pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring needs CPython 3.12")

APP = "/srv/app/orders.py"


def code_in(file_name, name="handler"):
    """A function code object that claims to come from `file_name`."""
    namespace = {}
    exec(compile(f"def {name}():\n    return 1\n", file_name, "exec"), namespace)
    return namespace[name].__code__


@pytest.fixture
def idle_slot():
    _quib.take_idle_monitor()
    yield
    _quib.take_idle_monitor()


def idle(include=(), ignore=(), plugins=None):
    return _quib_testing.idle_monitor_for(list(include), list(ignore), dict(plugins or {}))


def test_the_slot_holds_one_idle_monitor_at_a_time(idle_slot):
    assert _quib.quib_tool_is_idle() is False
    assert _quib.take_idle_monitor() is None
    first, second = idle(), idle()
    _quib_testing.put_idle_monitor(first)
    _quib_testing.put_idle_monitor(second)
    assert _quib.quib_tool_is_idle() is True
    assert _quib.take_idle_monitor() is second
    assert _quib.quib_tool_is_idle() is False
    assert _quib.take_idle_monitor() is None


@pytest.mark.parametrize(
    "file_name, options",
    [
        ("/srv/app/fixtures.py", {"ignore": ["fixtures"]}),
        ("/usr/lib/python3.12/json/decoder.py", {}),
        ("<string>", {}),
        ("/srv/app/views.py", {"ignore": [""], "plugins": {"other": ["views.py"]}}),
    ],
)
def test_code_no_session_would_record_is_switched_off_at_once(file_name, options):
    monitor = idle(**options)
    assert monitor.monitor_pystart(code_in(file_name), 0) is sys.monitoring.DISABLE
    assert _quib_testing.idle_filter_state(monitor) == (0, False)


@pytest.mark.parametrize(
    "file_name, options",
    [
        (APP, {}),
        ("/v/lib/site-packages/mylib/a.py", {"include": ["site-packages/mylib"]}),
        ("", {"ignore": [""]}),  # no file name: a session may record it
        ("/v/lib/site-packages/web/views.py", {"plugins": {"handler": ["web/views"]}}),
    ],
)
def test_recordable_code_gets_64_idle_events_then_is_switched_off(file_name, options):
    monitor = idle(**options)
    code = code_in(file_name)
    events = [monitor.monitor_pystart, monitor.monitor_pyresume]
    answers = [events[i % 2](code, 0) for i in range(64)]
    assert answers == [None] * 64
    assert _quib_testing.idle_filter_state(monitor) == (1, False)
    assert monitor.monitor_pyreturn(code, 0, None) is sys.monitoring.DISABLE
    assert monitor.monitor_pyyield(code, 0, None) is sys.monitoring.DISABLE
    assert _quib_testing.idle_filter_state(monitor) == (1, True)


def test_a_full_map_switches_new_recordable_code_off_at_once():
    monitor = idle()
    codes = [code_in(f"/srv/app/module_{i}.py") for i in range(4097)]
    assert all(monitor.monitor_pystart(code, 0) is None for code in codes[:4096])
    assert _quib_testing.idle_filter_state(monitor) == (4096, False)
    assert monitor.monitor_pystart(codes[4096], 0) is sys.monitoring.DISABLE
    assert _quib_testing.idle_filter_state(monitor) == (4096, True)


def test_a_worker_thread_never_counts_and_never_switches_recordable_code_off(in_thread):
    monitor = idle(ignore=["fixtures"])
    recordable, ignored = code_in(APP), code_in("/srv/app/fixtures.py")

    def as_worker():
        _quib.set_current_thread_quib_worker(True)
        answers = [monitor.monitor_pystart(recordable, 0) for _ in range(100)]
        return answers, monitor.monitor_pystart(ignored, 0)

    answers, ignored_answer = in_thread(as_worker)
    assert answers == [None] * 100
    assert ignored_answer is sys.monitoring.DISABLE  # excluded everywhere, workers included
    assert _quib_testing.idle_filter_state(monitor) == (0, False)
    # Counting resumes for an ordinary thread.
    monitor.monitor_pystart(recordable, 0)
    assert _quib_testing.idle_filter_state(monitor) == (1, False)


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda m: m.monitor_pystart(len, 0), TypeError, "code"),
        (lambda m: m.monitor_pystart(code_in(APP), -1), OverflowError, "_instruction_offset"),
        (lambda m: m.monitor_pystart(code_in(APP), "0"), TypeError, "_instruction_offset"),
        (lambda m: m.monitor_pyreturn(code_in(APP), 0), TypeError, "_retval"),
    ],
)
def test_callback_arguments_are_checked(call, error, name):
    with pytest.raises(error, match=name):
        call(idle())


def test_keyword_arguments_are_accepted():
    assert idle().monitor_pyyield(code=code_in(APP), _instruction_offset=2, _retval=3) is None


def test_idle_monitors_are_made_by_the_engine_only():
    with pytest.raises(TypeError):
        type(idle())()


def test_register_callbacks_installs_four_and_clears_unwind_and_throw():
    monitoring = sys.monitoring
    tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
    monitoring.use_tool_id(tool, "quib-test")
    try:
        for event in (monitoring.events.PY_UNWIND, monitoring.events.PY_THROW):
            monitoring.register_callback(tool, event, print)
        monitor = idle()
        _quib_testing.register_idle_callbacks(monitor, tool)
        installed = {
            name: monitoring.register_callback(tool, getattr(monitoring.events, name), None)
            for name in ("PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW")
        }
        assert installed == {
            "PY_START": monitor.monitor_pystart,
            "PY_RETURN": monitor.monitor_pyreturn,
            "PY_UNWIND": None,
            "PY_RESUME": monitor.monitor_pyresume,
            "PY_YIELD": monitor.monitor_pyyield,
            "PY_THROW": None,
        }
    finally:
        monitoring.free_tool_id(tool)


def test_idle_callbacks_answer_a_real_tool():
    monitoring = sys.monitoring
    tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
    monitoring.use_tool_id(tool, "quib-test")
    namespace = {}
    exec(compile("def hot():\n    return 1\n", "/srv/app/fixtures.py", "exec"), namespace)
    exec(compile("def warm():\n    return 1\n", APP, "exec"), namespace)
    monitor = idle(ignore=["fixtures"])
    try:
        _quib_testing.register_idle_callbacks(monitor, tool)
        monitoring.set_events(tool, monitoring.events.PY_START | monitoring.events.PY_RETURN)
        for _ in range(200):
            namespace["hot"]()
            namespace["warm"]()
        monitoring.set_events(tool, 0)
        # The recordable function was counted and switched off after its allowance; the ignored one
        # was switched off without being counted.
        assert _quib_testing.idle_filter_state(monitor) == (1, True)
    finally:
        monitoring.set_events(tool, 0)
        for event in (monitoring.events.PY_START, monitoring.events.PY_RETURN, monitoring.events.PY_RESUME,
                      monitoring.events.PY_YIELD):
            monitoring.register_callback(tool, event, None)
        monitoring.free_tool_id(tool)
        monitoring.restart_events()
