"""Programs the tracer benchmarks run: one dominated by small calls, one closer to real code, one
whose frames hold objects with reprs written in Python, a parser whose every frame holds its
whole input (a str subclass), once small and once large, pyperformance's object-holding
programs (richards, deltablue, chaos, go, raytrace, float, hexiom), sized to about 100,000 events
each, and tomlkit parsing a document. The programs and tomlkit run from copies outside
site-packages, so that the tracer records them as it records a user's own code."""

from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
import types


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def call_heavy() -> int:
    # fib(20) once is about 44,000 events and 2 ms: too short to time a cost of a few nanoseconds per
    # event on a busy machine. Ten runs take long enough; under callgrind (SCALE 0.1) one is enough.
    total = 0
    for _ in range(scaled(10)):
        total += fib(20)
    return total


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
    # 30,000 rows: about 120,000 events and 50 ms, long enough to time the cheapest modes.
    rows = [normalise(make_row(i)) for i in range(scaled(30000))]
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


# QUIB_BENCH_SCALE shrinks (or grows) the programs' work, for runs under callgrind.
SCALE = float(os.environ.get("QUIB_BENCH_SCALE", "1"))


def scaled(size: float) -> int:
    return max(1, round(size * SCALE))


def copies_directory() -> str:
    directory = os.path.join(tempfile.gettempdir(), f"quib-bench-programs-{os.getuid()}")
    os.makedirs(directory, exist_ok=True)
    return directory


def write_if_changed(path: str, text: str) -> None:
    if os.path.exists(path):
        with open(path, encoding="utf-8") as file:
            if file.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(path + ".tmp", path)


def program(name: str) -> types.ModuleType:
    """pyperformance's program `name`, imported from a copy outside site-packages: code below
    site-packages is a library, which the tracer leaves out unless told otherwise."""
    module_name = f"bm_{name}"
    if module_name in sys.modules:
        return sys.modules[module_name]
    found = importlib.util.find_spec("pyperformance")
    if found is None or found.origin is None:
        raise RuntimeError("pyperformance is not installed (scripts/bench.sh installs it)")
    source = os.path.join(os.path.dirname(found.origin), "data-files", "benchmarks", module_name, "run_benchmark.py")
    with open(source, encoding="utf-8") as file:
        text = file.read()
    if name == "richards":
        # Its idle task counts down the scheduler's whole run, a size with no parameter.
        text = text.replace("self.count = 10000", f"self.count = {scaled(1000)}")
    copy = os.path.join(copies_directory(), f"{module_name}.py")
    write_if_changed(copy, text)
    loaded = importlib.util.spec_from_file_location(module_name, copy)
    module = importlib.util.module_from_spec(loaded)
    sys.modules[module_name] = module
    loaded.loader.exec_module(module)
    return module


class _Runner:
    """Stands in for pyperf's runner where a program's own main() wants one: runs the function once."""

    metadata: dict = {}

    def bench_func(self, _name, function, *arguments):
        return function(*arguments)


def richards() -> object:
    return program("richards").Richards().run(1)


def deltablue() -> object:
    return program("deltablue").delta_blue(scaled(100))


def chaos() -> object:
    arguments = types.SimpleNamespace(thickness=0.25, width=64, height=64, iterations=scaled(500), filename=None,
                                      rng_seed=1234)
    return program("chaos").main(_Runner(), arguments)


def go() -> object:
    module = program("go")
    module.GAMES = scaled(10)
    return module.versus_cpu()


def raytrace() -> object:
    side = scaled(13 * 13) ** 0.5
    return program("raytrace").bench_raytrace(1, round(side), round(side), None)


def float_points() -> object:
    return program("float").benchmark(scaled(16000))


def hexiom() -> object:
    return program("hexiom").main(1, 25)


def tomlkit_module() -> types.ModuleType:
    """tomlkit, imported from a copy of its package outside site-packages (as for the programs)."""
    if "tomlkit" in sys.modules:
        return sys.modules["tomlkit"]
    found = importlib.util.find_spec("tomlkit")
    if found is None or found.origin is None:
        raise RuntimeError("tomlkit is not installed (scripts/bench.sh installs it)")
    package = os.path.dirname(found.origin)
    directory = os.path.join(copies_directory(), "tomlkit-package")
    for folder, _, files in os.walk(package):
        for file_name in files:
            if file_name.endswith(".py"):
                with open(os.path.join(folder, file_name), encoding="utf-8") as file:
                    text = file.read()
                relative = os.path.relpath(os.path.join(folder, file_name), os.path.dirname(package))
                write_if_changed(os.path.join(directory, relative), text)
    sys.path.insert(0, directory)
    try:
        import tomlkit
    finally:
        sys.path.remove(directory)
    return tomlkit


def toml_document(tables: int) -> str:
    parts = ['title = "bench"\n']
    for index in range(tables):
        parts.append(f'[server{index}]\nhost = "10.0.0.{index % 256}"\nports = [80, 443, {8000 + index}]\n'
                     f'enabled = {"true" if index % 2 else "false"}\nweight = {index * 0.25}\n'
                     f'# comment {index}\nlabels = {{ role = "web", tier = {index % 3} }}\n\n')
    return "".join(parts)


def tomlkit_parse() -> object:
    """tomlkit parsing a document of about 2.7 KB: its parser's frames hold the whole input."""
    return tomlkit_module().parse(toml_document(scaled(20)))


PROGRAMS = {"richards": richards, "deltablue": deltablue, "chaos": chaos, "go": go, "raytrace": raytrace,
            "float": float_points, "hexiom": hexiom}


def prepare(name: str) -> None:
    """Imports what the workload needs, so that the import is not part of what is measured."""
    if name in PROGRAMS:
        program(name)
    elif name == "tomlkit":
        tomlkit_module()


WORKLOADS = {"fib": call_heavy, "call_heavy": call_heavy, "realistic": realistic, "objects": objects,
             "parse_small": parse_small, "parse_large": parse_large, "tomlkit": tomlkit_parse, **PROGRAMS}
