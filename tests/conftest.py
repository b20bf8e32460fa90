import logging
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
