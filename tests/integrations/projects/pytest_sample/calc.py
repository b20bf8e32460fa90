"""The code under test."""


def add(a, b):
    return a + b


def double(x):
    return add(x, x)


class Cart:
    def __init__(self):
        self.items = []

    def put(self, price):
        self.items.append(price)

    def total(self):
        return sum(self.items)

    def close(self):
        self.items = None


def open_database():
    raise ConnectionError("no database here")


def outside_tests(note):
    return note
