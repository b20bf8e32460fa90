import logging
import os
import threading

import pytest


@pytest.fixture(autouse=True, scope="session")
def quib_warnings_reach_caplog():
    """quib keeps its warnings out of a program's logging (tests/host/test_logging.py shows that on
    a real run); the suite itself reads them through caplog."""
    import quib

    logger = logging.getLogger("quib")
    logger.reaches_root = True
    yield
    logger.reaches_root = False


SANITIZER_REPORTS = os.environ.get("QUIB_SANITIZER_REPORTS")


def sanitizer_report_sizes():
    return {entry.name: entry.stat().st_size for entry in os.scandir(SANITIZER_REPORTS)}


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """Under `make sanitize` every report goes to a log file (of this process or of a program the
    test started, which may well have exited with the status the test expected): one that appears
    or grows during a test fails it."""
    if not SANITIZER_REPORTS:
        yield
        return
    before = sanitizer_report_sizes()
    yield
    grown = {name: size for name, size in sanitizer_report_sizes().items() if size != before.get(name, 0)}
    if grown:
        texts = []
        for name in sorted(grown):
            with open(os.path.join(SANITIZER_REPORTS, name), errors="replace") as report:
                report.seek(before.get(name, 0))
                texts.append(f"{name}:\n{report.read()}")
        pytest.fail("sanitizer report during the test:\n" + "\n".join(texts), pytrace=False)


@pytest.fixture
def in_thread():
    """Run a function on a fresh thread and return its result (or raise its exception)."""

    def run(function):
        outcome = {}

        def target():
            try:
                outcome["value"] = function()
            except BaseException as error:  # handed back to the test
                outcome["error"] = error

        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return run
