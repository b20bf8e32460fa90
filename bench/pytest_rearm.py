"""A pytest plugin for bench_pytest.py: makes quib's monitor give its tool back after every test
instead of keeping it armed, so that each test re-instruments the program, as recording without
sessions would."""

from quib import monitoring


def _give_back(self):
    self.stop()
    return False


monitoring.Monitor.end_session = _give_back
