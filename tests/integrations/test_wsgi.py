import sys
import threading

import pytest

from conftest import PROJECTS
from web_helpers import check_request_trace, functions, request_traces

pytest.importorskip("flask")


@pytest.fixture(scope="module")
def create_app():
    sys.path.insert(0, str(PROJECTS / "flask_shop"))
    import app

    yield app.create_app
    sys.path.remove(str(PROJECTS / "flask_shop"))


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "db.sqlite3"


@pytest.mark.parametrize(
    "method, path, status, holds",
    [
        ("GET", "/items/", 200, {"item_list", "total_price"}),
        ("GET", "/items/9/", 404, {"item_detail", "find"}),
        ("POST", "/items/", 201, {"item_list", "add"}),
        ("GET", "/boom/", 500, {"boom"}),
        ("GET", "/nowhere/", 404, set()),
    ],
)
def test_each_request_is_a_trace_named_after_it(create_app, db_path, method, path, status, holds):
    client = create_app({"db_path": str(db_path)}).test_client()
    response = client.open(path, method=method, data={"name": "cup", "price": "4"} if method == "POST" else None)
    assert response.status_code == status
    [(name, (record, records))] = request_traces(db_path).items()
    assert name == f"{method} {path} {status}" and record.source == "wsgi"
    check_request_trace(records, method, path, status, "wsgi")
    assert holds <= functions(records)


def test_an_exception_that_escapes_the_app_is_recorded_as_a_500_and_passed_on(create_app, db_path):
    client = create_app({"db_path": str(db_path)}, testing=True).test_client()
    with pytest.raises(RuntimeError, match="kitchen is on fire"):
        client.get("/boom/")
    [(name, (_, records))] = request_traces(db_path).items()
    assert name == "GET /boom/ 500" and "boom" in functions(records)
    assert sys.getprofile() is None


def test_concurrent_requests_on_two_threads_keep_their_own_traces(create_app, db_path):
    app = create_app({"db_path": str(db_path)})
    statuses = []

    def fetch(name):
        statuses.append(app.test_client().get(f"/wait/{name}/").status_code)

    threads = [threading.Thread(target=fetch, args=(name,)) for name in ("ann", "bob")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert statuses == [200, 200]
    traces = request_traces(db_path)
    assert set(traces) == {"GET /wait/ann/ 200", "GET /wait/bob/ 200"}
    for name in ("ann", "bob"):
        records = traces[f"GET /wait/{name}/ 200"][1]
        [echo] = [r for r in records if r.get("co_name") == "echo" and r.get("event") == "call"]
        assert echo["locals"] == {"name": name}
