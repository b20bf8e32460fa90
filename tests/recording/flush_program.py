"""Programs recorded by the subtree-flush and trace-point tests (kept out of the tests' own files,
which the recordings filter out)."""


def leaf(i, payload):
    return len(payload) + i


def branch(n, payload):
    total = 0
    for i in range(n):
        total += leaf(i, payload)
    return total


def work(rounds, size):
    payload = "x" * size
    total = 0
    for _ in range(rounds):
        total += branch(4, payload)
    return total


def first(size):
    data = [size] * size  # a list: large strings would be interned and written once
    return len(data)


def second(size):
    data = [size] * size
    return len(data)


def third(size):
    data = [size] * size
    return len(data)


def siblings(size):
    """Two siblings whose returns carry `size` numbers each, then a small third."""
    first(size)
    second(size)
    return third(1)


def target(n):
    return branch(n, "t")


def failing_target(n):
    branch(n, "f")
    raise ValueError(n)


def generator_target(n):
    for i in range(n):
        yield leaf(i, "g")
    return n


def outer_target(n):
    return target(n) + target(n + 1)


def calls_targets():
    results = [target(2)]
    try:
        failing_target(1)
    except ValueError:
        results.append("raised")
    results.append(list(generator_target(3)))
    results.append(outer_target(1))
    return results


def saving_target(save):
    save()
    return leaf(1, "s")
