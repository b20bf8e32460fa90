import os
import sys

import pytest

from conftest import PROJECTS
from web_helpers import check_request_trace, functions, request_traces

django = pytest.importorskip("django")


@pytest.fixture(scope="module", autouse=True)
def shop():
    sys.path.insert(0, str(PROJECTS / "shop"))
    os.environ["DJANGO_SETTINGS_MODULE"] = "shop.settings"
    django.setup()
    yield
    sys.path.remove(str(PROJECTS / "shop"))


def client_with(quib_settings):
    from django.test import Client, override_settings

    with override_settings(QUIB=quib_settings):
        client = Client(raise_request_exception=False)
        client.get("/items/1/")  # the middleware is made, with these settings, on the first request
    return client


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "quib" / "db.sqlite3"


@pytest.mark.parametrize(
    "method, path, data, status, holds",
    [
        ("GET", "/items/", None, 200, {"item_list", "total_price"}),
        ("GET", "/items/9/", None, 404, {"item_detail", "find"}),
        ("POST", "/items/", {"name": "cup", "price": "4"}, 201, {"item_list", "add"}),
        ("GET", "/boom/", None, 500, {"boom"}),
    ],
)
def test_each_request_is_a_trace_named_after_it(db_path, method, path, data, status, holds):
    client = client_with({"db_path": str(db_path)})
    response = client.post(path, data) if method == "POST" else client.get(path)
    assert response.status_code == status
    traces = request_traces(db_path)
    record, records = traces[f"{method} {path} {status}"]
    assert record.source == "django"
    check_request_trace(records, method, path, status, "django")
    assert holds <= functions(records)


def test_requests_are_recorded_one_trace_each(db_path):
    client = client_with({"db_path": str(db_path)})
    for path in ("/items/", "/items/2/", "/items/7/"):
        client.get(path)
    traces = request_traces(db_path)
    assert set(traces) == {"GET /items/1/ 200", "GET /items/ 200", "GET /items/2/ 200", "GET /items/7/ 404"}
    assert functions(traces["GET /items/ 200"][1]) == {"item_list", "total_price", "<genexpr>"}
    assert functions(traces["GET /items/2/ 200"][1]) == {"item_detail", "find"}


def test_without_quib_settings_the_config_file_is_read(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".quib").mkdir()
    (tmp_path / ".quib" / "config.toml").write_text('[filters]\nignore_frames = ["catalogue.py"]\n')
    client_with(None).get("/items/")
    traces = request_traces(tmp_path / ".quib" / "db.sqlite3")
    assert functions(traces["GET /items/ 200"][1]) == {"item_list"}


def test_a_thread_with_a_profiler_of_its_own_is_left_alone(db_path):
    client = client_with({"db_path": str(db_path)})
    calls = []

    def profile(frame, event, arg):
        calls.append(event)

    sys.setprofile(profile)
    try:
        response = client.get("/items/")
        assert sys.getprofile() is profile
    finally:
        sys.setprofile(None)
    assert response.status_code == 200 and calls
    assert "GET /items/ 200" not in request_traces(db_path)


@pytest.mark.parametrize(
    "quib_settings, message",
    [
        ({"plugins": ["no_such_module_for_quib"]}, "quib: plugin module 'no_such_module_for_quib' cannot be imported"),
        ({"max_value_mb": "big"}, 'quib: settings.QUIB: max_value_mb must be a non-negative number .*, not "big"'),
        (["db_path"], "quib: settings.QUIB must be a dict, not list"),
    ],
)
def test_bad_settings_are_reported_when_the_middleware_is_made(quib_settings, message):
    from django.core.exceptions import ImproperlyConfigured

    with pytest.raises(ImproperlyConfigured, match=message):
        client_with(quib_settings)
