"""Cost of recording, per profile event, against baselines measured in the same run.

Each mode runs the workload in a fresh interpreter (so caches and hooks never leak between modes),
in rounds that run every mode once, keeping each mode's least CPU time (the process's, so the
trace writer's thread counts too). Overhead per event is (traced - untraced) / events, where
events counts the call and return events of Python functions.

Modes: untraced; the bare native hook (register_noop_profiler); cProfile; VizTracer (default, and
with log_func_args + log_func_retval) when it is installed; quib recording everything (quib's
defaults: the safe value policy); quib with value_policy "repr" (objects described by their
repr, the engine's own default, and its check for objects under construction); quib with the
workload's module excluded by an ignore filter (the cost of excluded code).

From CPython 3.12 on, the monitoring engine too: a bare C sys.monitoring callback that does nothing
(monitor_bare, from _quib_testing); the monitor recording everything; the monitor with the workload
excluded, timed on a second run, after the first one's events switched its locations off
(monitor_excluded, against untraced_second: untraced, also timed on a second run); the monitor with
value_policy "repr" (monitor_repr); and the same with the monitor switched off (set_active(False)), so that no location is ever switched off and
every event runs the excluded-code path of the callback (monitor_excluded_inactive).

With --callgrind SCALE, each mode's instructions per event instead, counted by callgrind on the
workloads shrunk by SCALE: steady on a busy machine, for comparing small changes.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from workloads import PROGRAMS  # noqa: E402

RUNNER = r"""
import json, os, sys, time
sys.path.insert(0, {here!r})
import workloads
mode, name, db = sys.argv[1], sys.argv[2], sys.argv[3]
work = workloads.WORKLOADS[name]
workloads.prepare(name)
if os.environ.get("QUIB_BENCH_NO_WORK"):
    work = lambda: None  # measures the mode's set-up alone
def count_events():
    n = [0]
    def hook(frame, event, arg):
        if event in ("call", "return"):
            n[0] += 1
    sys.setprofile(hook); work(); sys.setprofile(None)
    return n[0]
events = count_events() if mode == "count" else 0
start_hook = stop_hook = lambda: None
if mode == "noop":
    import _quib
    start_hook = _quib.register_noop_profiler
    stop_hook = lambda: sys.setprofile(None)
elif mode == "cprofile":
    import cProfile
    profile = cProfile.Profile()
    start_hook, stop_hook = profile.enable, profile.disable
elif mode.startswith("viztracer"):
    from viztracer import VizTracer
    options = dict(log_func_args=True, log_func_retval=True) if mode == "viztracer_values" else {{}}
    tracer = VizTracer(verbose=0, tracer_entries=5000000, **options)
    start_hook, stop_hook = tracer.start, tracer.stop
elif mode == "monitor_bare":
    import _quib_testing
    bare, monitoring = _quib_testing.bare_monitoring_callbacks(), sys.monitoring
    tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
    names = ("PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW")
    def start_hook():
        monitoring.use_tool_id(tool, "bench")
        events = 0
        for name in names:
            event = getattr(monitoring.events, name)
            monitoring.register_callback(tool, event, getattr(bare, "monitor_" + name.lower().replace("_", "")))
            events |= event
        monitoring.set_events(tool, events)
    stop_hook = lambda: monitoring.set_events(tool, 0)
elif mode.startswith("monitor"):
    from quib.monitoring import Monitor
    config = {{}}
    if mode == "monitor_repr":
        config["value_policy"] = "repr"
    if mode.startswith("monitor_excluded"):
        config["filters"] = {{"ignore_frames": ["workloads.py"]}}
    profiler = Monitor(db_path=db, config=config, source="bench")
    start_hook, stop_hook = profiler.start, profiler.stop
    if mode == "monitor_excluded_inactive":
        def start_hook():
            profiler.start()
            profiler.native.set_active(False)
elif mode.startswith("quib"):
    from quib.profiler import Profiler
    config = {{"threading": False}}
    if mode == "quib_repr":
        config["value_policy"] = "repr"
    if mode == "quib_excluded":
        config["filters"] = {{"ignore_frames": ["workloads.py"]}}
    profiler = Profiler(db_path=db, config=config, source="bench")
    start_hook, stop_hook = profiler.start, profiler.stop
# Set-up (imports, the first trace's capture) is not part of the per-event cost: only the run
# between starting and stopping the hook is timed.
start_hook()
if mode in ("monitor_excluded", "untraced_second"):
    work()  # the first run's events switch the excluded locations off: what is timed is the cost after
start = time.process_time()
work()
elapsed = time.process_time() - start
stop_hook()
size = 0
if not os.environ.get("QUIB_BENCH_NO_READ") and (mode.startswith("quib") or
                                                 (mode.startswith("monitor") and mode != "monitor_bare")):
    size = len(profiler.build_trace())  # the recorded trace is complete and readable
print(json.dumps({{"elapsed": elapsed, "events": events, "bytes": size}}))
"""


def run(mode: str, workload: str, db: str, prefix: tuple = (), env: dict | None = None) -> dict:
    code = RUNNER.format(here=HERE)
    result = subprocess.run([*prefix, sys.executable, "-c", code, mode, workload, db], capture_output=True,
                            text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError(f"{mode} failed: {result.stderr.strip()[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def instructions(mode: str, workload: str, db: str, directory: str, env: dict) -> int:
    """The instructions that running the workload adds to the process of `mode`, counted by
    callgrind in the whole process (the trace writer's thread included) with and without the
    work, so that set-up (imports, starting the tracer) cancels out; the trace is not read back."""
    totals = []
    for skip in ("", "1"):
        out = os.path.join(directory, f"callgrind.{mode}{skip}")
        run(mode, workload, db, ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"),
            dict(env, QUIB_BENCH_NO_WORK=skip))
        with open(out, encoding="utf-8") as file:
            totals += [int(line.split()[1]) for line in file if line.startswith(("summary:", "totals:"))][:1]
    return totals[0] - totals[1]


def callgrind(workloads: list, modes: list, scale: float) -> None:
    """Instructions per event of each mode, under callgrind: the same on a busy machine as on an
    idle one, so small changes can be compared. Process start-up is the same in every mode and
    cancels out against the untraced run; the workloads are shrunk by `scale`."""
    env = dict(os.environ, QUIB_BENCH_SCALE=str(scale), QUIB_BENCH_NO_READ="1", PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as directory:
        db = os.path.join(directory, "db.sqlite3")
        for workload in workloads:
            events = run("count", workload, db, env=env)["events"]
            counts = {mode: instructions(mode, workload, db, directory, env) for mode in modes}
            base = counts["untraced"]
            print(f"\n{workload}: {events} events (scale {scale}), untraced {base:,} instructions of work")
            for mode in modes:
                print(f"  {mode:26} {(counts[mode] - base) / events:12,.0f} instructions/event")


def best_of_rounds(modes: list, workload: str, db: str, repeat: int) -> dict:
    """The best wall time of each mode over `repeat` rounds. Each round runs every mode once, so a
    slow spell of this noisy machine slows all modes alike instead of one mode's every run."""
    times: dict = {mode: [] for mode in modes}
    sizes: dict = {}
    for _ in range(repeat):
        for mode in modes:
            result = run(mode, workload, db)
            times[mode].append(result["elapsed"])
            sizes[mode] = result["bytes"]
    return {mode: min(values) for mode, values in times.items()}, sizes


def available(module: str) -> bool:
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--workloads",
                        default="fib,realistic,objects,parse_small,parse_large,tomlkit," + ",".join(PROGRAMS))
    parser.add_argument("--modes", help="only these modes (untraced, and noop for the ratios, are always run)")
    parser.add_argument("--callgrind", type=float, metavar="SCALE",
                        help="count instructions per event under callgrind instead, on workloads shrunk by SCALE")
    arguments = parser.parse_args()
    modes = ["untraced", "noop", "cprofile"]
    if available("viztracer"):
        modes += ["viztracer", "viztracer_values"]
    else:
        print("(viztracer is not installed: its rows are left out)")
    modes += ["quib", "quib_repr", "quib_excluded"]
    monitor_modes = ["monitor_bare", "monitor", "monitor_repr", "untraced_second", "monitor_excluded",
                     "monitor_excluded_inactive"]
    if sys.version_info >= (3, 12):
        modes += monitor_modes
    else:
        print("(sys.monitoring needs CPython 3.12: the monitor's rows are left out)")
    if arguments.modes:
        chosen = set(arguments.modes.split(",")) | {"untraced", "noop"}
        modes = [mode for mode in modes if mode in chosen]
    if arguments.callgrind:
        callgrind(arguments.workloads.split(","), modes, arguments.callgrind)
        return
    with tempfile.TemporaryDirectory() as directory:
        db = os.path.join(directory, "db.sqlite3")
        for workload in arguments.workloads.split(","):
            events = run("count", workload, db)["events"]
            elapsed, sizes = best_of_rounds(modes, workload, db, arguments.repeat)
            base = elapsed["untraced"]
            noop = elapsed["noop"] - base
            noop_per_event = noop / events * 1e9
            print(f"\n{workload}: {events} events, untraced {base * 1e3:.1f} ms, bare hook {noop_per_event:.0f} ns/event")
            print(f"  {'mode':26} {'CPU ms':>9} {'ns/event':>9} {'x bare hook':>11} {'trace B/event':>13}")
            for mode in modes:
                per_event = (elapsed[mode] - base) / events * 1e9
                ratio = (elapsed[mode] - base) / noop if noop > 0 else float("nan")
                size = f"{sizes[mode] / events:13.0f}" if sizes[mode] else ""
                print(f"  {mode:26} {elapsed[mode] * 1e3:9.1f} {per_event:9.0f} {ratio:11.2f} {size}")
            report_targets(workload, elapsed)
            if {"monitor", "quib", "untraced_second", "monitor_excluded", "monitor_excluded_inactive"} <= set(elapsed):
                report_monitor(elapsed, events)


def report_targets(workload: str, elapsed: dict) -> None:
    """Recording's targets against this run's baselines: on the object-holding programs at most half of
    VizTracer's cost with arguments and return values per event, on fib at most 6 times the bare hook."""
    base = elapsed["untraced"]
    tracers = [mode for mode in ("quib", "quib_repr", "monitor", "monitor_repr") if mode in elapsed]
    if "viztracer_values" in elapsed and workload != "fib":
        viz = elapsed["viztracer_values"] - base
        for mode in tracers:
            print(f"  {mode} per event / viztracer_values':{' ' * (20 - len(mode))}{(elapsed[mode] - base) / viz:6.2f}"
                  "  (object-holding programs: at most 0.5)")
    if workload == "fib" and "quib" in elapsed:
        noop = elapsed["noop"] - base
        print(f"  quib per event / bare hook:                           {(elapsed['quib'] - base) / noop:6.2f}  (at most 6)")


def report_monitor(elapsed: dict, events: int) -> None:
    """The monitor's targets, as ratios of this run's figures."""
    base = elapsed["untraced"]

    def cost(mode: str) -> float:
        return elapsed[mode] - base

    print(f"  monitor per recorded event / profile hook's:          {cost('monitor') / cost('quib'):6.2f}  (at most 1)")
    second = elapsed["untraced_second"]
    print(f"  excluded code after its first DISABLE / untraced:     {elapsed['monitor_excluded'] / second:6.2f}  (at most 1.05)")
    bare = cost("monitor_bare")
    excluded_path = cost("monitor_excluded_inactive") / bare if bare > 0 else float("nan")
    print(f"  excluded-code callback / bare C callback:              {excluded_path:6.2f}  (at most 2)")


if __name__ == "__main__":
    main()
