"""Objects under construction under the repr policy: the tracer learns from its own stack of
recorded frames whether an `__init__` or `__new__` runs, and keeps that answer per frame; these
cases check that a kept answer never outlives the stack it was worked out on."""

import pytest

from .conftest import frames_of

PLACEHOLDER = "(under construction)>"


class Half:
    """Its repr fails until `__init__` has finished."""

    def __init__(self, resume=None):
        look_at(self)  # a recorded frame above the `__init__` frame
        if resume is not None:
            next(resume)  # a generator resumed from within `__init__`
        self.ready = True

    def __repr__(self):
        return f"<Half ready={self.ready}>"


class Made:
    def __new__(cls):
        made = super().__new__(cls)
        look_at(made)
        made.ready = True
        return made

    def __repr__(self):
        return f"<Made ready={self.ready}>"


def look_at(value):
    return 1


def holder(box):
    for _ in range(3):
        value = box[0]  # noqa: F841 (a local the resume records hold)
        yield


def via_init():
    half = Half()
    look_at(half)  # complete: the answer of the `__init__` frame's stack is gone
    return "ok"


def via_new():
    made = Made()
    look_at(made)
    return "ok"


def via_generator():
    box = [None]
    resume = holder(box)
    next(resume)  # first resume, outside any constructor
    half = Half.__new__(Half)
    box[0] = half
    Half.__init__(half, resume)  # resumed from within `__init__`: the held object is half built
    next(resume)  # resumed again from outside: complete
    next(resume, None)  # runs to its end (a generator dropped while suspended closes differently by version)
    return "ok"


def texts(frames, name, event, local):
    return [r["locals"][local].text for r in frames if r["co_name"] == name and r["event"] == event
            and r["locals"].get(local) is not None]


@pytest.mark.parametrize(
    "program, name, event, expected",
    [
        (via_init, "look_at", "call", [PLACEHOLDER, "<Half ready=True>"]),
        (via_new, "look_at", "call", [PLACEHOLDER, "<Made ready=True>"]),
        # each yield's record holds the value read after the resume; the last record is its end
        (via_generator, "holder", "return", [PLACEHOLDER, "<Half ready=True>", "<Half ready=True>"]),
    ],
    ids=["init", "new", "generator-resumed-from-init-then-outside"],
)
def test_only_values_of_a_running_constructor_get_the_placeholder(record, program, name, event, expected):
    result, _, trace = record(program, config={"value_policy": "repr"})
    assert result == "ok"
    found = texts(frames_of(trace), name, event, "value")
    assert len(found) == len(expected), found
    for text, wanted in zip(found, expected):
        assert text.endswith(wanted), (text, wanted)
