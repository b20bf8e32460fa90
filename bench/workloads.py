"""Programs the tracer benchmarks run: one dominated by small calls, one closer to real code, one
whose frames hold objects with reprs written in Python, and a parser whose every frame holds its
whole input (a str subclass), once small and once large."""

from __future__ import annotations


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def call_heavy() -> int:
    return fib(20)


WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def make_row(index: int) -> dict:
    word = WORDS[index % len(WORDS)]
    return {"id": index, "name": f"{word}-{index}", "tags": [word, word.upper()], "score": index * 0.5}


def normalise(row: dict) -> dict:
    return {key: (value.lower() if isinstance(value, str) else value) for key, value in row.items()}


def summarise(rows: list) -> dict:
    totals: dict = {}
    for row in rows:
        totals[row["tags"][0]] = totals.get(row["tags"][0], 0) + row["score"]
    return totals


def realistic() -> dict:
    rows = [normalise(make_row(i)) for i in range(3000)]
    return summarise(rows)


class Vector:
    __slots__ = ("x", "y", "z")

    def __init__(self, x: float, y: float, z: float) -> None:
        self.x, self.y, self.z = x, y, z

    def __repr__(self) -> str:
        return f"Vector({self.x:.3f}, {self.y:.3f}, {self.z:.3f})"

    def add(self, other: "Vector") -> "Vector":
        return Vector(self.x + other.x, self.y + other.y, self.z + other.z)

    def scale(self, k: float) -> "Vector":
        return Vector(self.x * k, self.y * k, self.z * k)

    def dot(self, other: "Vector") -> float:
        return self.x * other.x + self.y * other.y + self.z * other.z


class Particle:
    def __init__(self, position: Vector, velocity: Vector) -> None:
        self.position = position
        self.velocity = velocity
        self.steps = 0

    def __repr__(self) -> str:
        return f"Particle({self.position!r}, {self.velocity!r}, steps={self.steps})"

    def step(self, dt: float) -> None:
        self.position = self.position.add(self.velocity.scale(dt))
        self.steps += 1


def objects() -> float:
    particles = [Particle(Vector(i, 0.0, 0.0), Vector(0.0, 1.0, i * 0.1)) for i in range(50)]
    for _ in range(40):
        for particle in particles:
            particle.step(0.01)
    return sum(p.position.dot(p.velocity) for p in particles)


class Source(str):
    """A parser's input: the `self` of every frame of the parse, as in real parsers."""

    def __init__(self, text: str) -> None:
        super().__init__()
        self.position = 0

    def peek(self) -> str:
        return self[self.position] if self.position < len(self) else ""

    def advance(self) -> None:
        self.position += 1


def parse(text: str) -> int:
    source, count = Source(text), 0
    while source.peek():
        count += source.peek() == "="
        source.advance()
    return count


def parse_small() -> int:
    return sum(parse("key = 1\n" * 25) for _ in range(60))  # 60 inputs of 200 characters


def parse_large() -> int:
    return parse("key = 1\n" * 1500)  # one input of 12,000 characters: as many events


WORKLOADS = {"call_heavy": call_heavy, "realistic": realistic, "objects": objects, "parse_small": parse_small,
             "parse_large": parse_large}
