"""Functions whose assignments the monitor tests record (this file is recorded; the tests are not)."""

import sys

COUNTER = 0


def assign_one():
    a = 1
    return a


def set_and_delete_global():
    global COUNTER
    COUNTER = 2
    del COUNTER


def swap(a, b):
    a, b = b, a
    return a, b


def noted(text):
    return text


class Finalized:
    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append(noted("finalized"))


def swap_releasing(x, y, log):
    """The first store of the pair releases the last reference to a Finalized, whose __del__ runs
    recorded code while the frame is still inside the instruction."""
    a = None
    b = Finalized(log)
    a, b = x, y
    return a, b


def assign_then(action):
    a = 1
    action()
    return a


def loops_and_closure(n):
    global COUNTER
    total = 0
    step = 10

    def add(value):
        nonlocal total
        total = total + value + step
        return total

    for i in range(n):
        COUNTER = add(i)
    return total


def store_then_block(gate, frames):
    """Stores a local, then blocks in C code, where no callback on this thread completes the store."""
    frames.append(sys._getframe())
    held = gate
    gate.acquire()
    return held
