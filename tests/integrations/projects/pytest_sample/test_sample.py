import sys

import pytest

import calc


def test_passes():
    assert calc.add(1, 2) == 3


def test_fails():
    assert calc.add(2, 2) == 5


def test_errors(database):
    pass


def test_skipped():
    pytest.skip("not today")


@pytest.mark.parametrize("x, expected", [(1, 2), (3, 6)])
def test_double(x, expected):
    assert calc.double(x) == expected


class TestCart:
    def test_total(self, cart):
        cart.put(2)
        cart.put(3)
        assert cart.total() == 5


def test_profiles_itself():
    # Replaces the profile hook for a while, as a test of a profiler would.
    events = []
    sys.setprofile(lambda frame, event, arg: events.append(event))
    calc.add(1, 1)
    sys.setprofile(None)
    assert "call" in events


@pytest.mark.xfail(reason="a known bug")
def test_known_bug():
    assert calc.add(1, 1) == 3
