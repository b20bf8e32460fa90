"""Cost of recording, per profile event, against baselines measured in the same run.

Each mode runs the workload in a fresh interpreter (so caches and hooks never leak between modes),
in rounds that run every mode once, keeping each mode's best wall time. Overhead per event is (traced - untraced) / events,
where events counts the call and return events of Python functions.

Modes: untraced; the bare native hook (register_noop_profiler); cProfile; VizTracer (default, and
with log_func_args + log_func_retval) when it is installed; quib recording everything (quib's
defaults: the safe value policy); quib with value_policy "repr" (objects described by their
repr, the engine's own default); quib with the workload's module excluded by an ignore filter
(the cost of excluded code).

From CPython 3.12 on, the monitoring engine too: a bare C sys.monitoring callback that does nothing
(monitor_bare, from _quib_testing); the monitor recording everything; the monitor with the workload
excluded, timed on a second run, after the first one's events switched its locations off
(monitor_excluded, against untraced_second: untraced, also timed on a second run); and the same
with the monitor switched off (set_active(False)), so that no location is ever switched off and
every event runs the excluded-code path of the callback (monitor_excluded_inactive).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

RUNNER = r"""
import json, os, sys, time
sys.path.insert(0, {here!r})
import workloads
mode, name, db = sys.argv[1], sys.argv[2], sys.argv[3]
work = workloads.WORKLOADS[name]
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
start = time.perf_counter()
work()
elapsed = time.perf_counter() - start
stop_hook()
size = 0
if mode.startswith("quib") or (mode.startswith("monitor") and mode != "monitor_bare"):
    size = len(profiler.build_trace())  # the recorded trace is complete and readable
print(json.dumps({{"elapsed": elapsed, "events": events, "bytes": size}}))
"""


def run(mode: str, workload: str, db: str) -> dict:
    code = RUNNER.format(here=HERE)
    result = subprocess.run([sys.executable, "-c", code, mode, workload, db], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{mode} failed: {result.stderr.strip()[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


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
    parser.add_argument("--workloads", default="call_heavy,realistic,objects,parse_small,parse_large")
    arguments = parser.parse_args()
    modes = ["untraced", "noop", "cprofile"]
    if available("viztracer"):
        modes += ["viztracer", "viztracer_values"]
    else:
        print("(viztracer is not installed: its rows are left out)")
    modes += ["quib", "quib_repr", "quib_excluded"]
    monitor_modes = ["monitor_bare", "monitor", "untraced_second", "monitor_excluded", "monitor_excluded_inactive"]
    if sys.version_info >= (3, 12):
        modes += monitor_modes
    else:
        print("(sys.monitoring needs CPython 3.12: the monitor's rows are left out)")
    with tempfile.TemporaryDirectory() as directory:
        db = os.path.join(directory, "db.sqlite3")
        for workload in arguments.workloads.split(","):
            events = run("count", workload, db)["events"]
            elapsed, sizes = best_of_rounds(modes, workload, db, arguments.repeat)
            base = elapsed["untraced"]
            noop = elapsed["noop"] - base
            noop_per_event = noop / events * 1e9
            print(f"\n{workload}: {events} events, untraced {base * 1e3:.1f} ms, bare hook {noop_per_event:.0f} ns/event")
            print(f"  {'mode':26} {'wall ms':>9} {'ns/event':>9} {'x bare hook':>11} {'trace B/event':>13}")
            for mode in modes:
                per_event = (elapsed[mode] - base) / events * 1e9
                ratio = (elapsed[mode] - base) / noop if noop > 0 else float("nan")
                size = f"{sizes[mode] / events:13.0f}" if sizes[mode] else ""
                print(f"  {mode:26} {elapsed[mode] * 1e3:9.1f} {per_event:9.0f} {ratio:11.2f} {size}")
            if "monitor" in elapsed:
                report_monitor(elapsed, events)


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
