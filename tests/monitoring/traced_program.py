"""A small program the monitor tests record: calls, a generator that is resumed and has an exception
thrown into it, an exception that unwinds a frame and is caught by its caller, recursion and a
worker thread."""

import threading


def leaf(x):
    return x * 2


def fails(message):
    raise ValueError(message)


def catcher():
    try:
        fails("bad value")
    except ValueError as error:
        return f"caught {error}"


def numbers(n):
    for i in range(n):
        try:
            yield leaf(i)
        except KeyError:
            yield -1


def countdown(n):
    return 0 if n == 0 else 1 + countdown(n - 1)


def around(action):
    """Runs `action` (which may start recording) inside a frame of its own."""
    action()
    return leaf(1)


def worker(out):
    out.append(leaf(10))


def program():
    generator = numbers(3)
    values = [next(generator), generator.throw(KeyError("k")), next(generator)]
    generator.close()
    caught = catcher()
    depth = countdown(3)
    out = []
    thread = threading.Thread(target=worker, args=(out,), name="worker")
    thread.start()
    thread.join()
    return values, caught, depth, out
