import pytest

import calc


@pytest.fixture
def cart():
    cart = calc.Cart()
    yield cart
    cart.close()


@pytest.fixture
def database():
    return calc.open_database()


# Before the first test and after the last one: part of no test.
def pytest_collection_finish(session):
    calc.outside_tests("collected")


def pytest_sessionfinish(session):
    calc.outside_tests("finished")
