"""Cost of recording assignments ("line_events") with the monitoring engine, per assignment.

The workload (assigning_workload.py) runs a loop of assignments with a call per row. Each mode runs
in a fresh interpreter and times a second run of the workload, after a first run has built the
code caches and switched off the locations that will never be recorded; rounds run every mode
once, keeping each mode's best time (wall and CPU; the figures use CPU time). Modes: untraced; the monitor recording calls and returns
("line_events" off); the same with "line_events" on.

  per recorded event      = (monitor - untraced) / call and return events
  per assignment          = (monitor with line_events - monitor) / stores executed

A separate run counts the INSTRUCTION callbacks per location (through a counting wrapper from
_quib_testing) over both runs: every location that stores nothing must have cost one callback
in all, and each store one per execution.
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
import dis, json, sys, time
sys.path.insert(0, {here!r})
import assigning_workload as workload
mode, db = sys.argv[1], sys.argv[2]
monitor = None
if mode != "untraced":
    from quib.monitoring import Monitor
    config = {{"line_events": mode != "monitor"}}
    monitor = Monitor(db_path=db, config=config, source="bench")
    monitor.start()
counts = None
if mode == "count":
    import _quib_testing
    callback, counts = _quib_testing.counting_callback(monitor.native.monitor_instruction)
    sys.monitoring.register_callback(monitor.tool_id, sys.monitoring.events.INSTRUCTION, callback)
workload.work()  # the first run: caches built, locations that record nothing switched off
start, cpu_start = time.perf_counter(), time.process_time()
result = workload.work()
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
if monitor is not None:
    monitor.stop()
out = {{"elapsed": elapsed, "cpu": cpu}}
if counts is not None:
    stores = {{(code, i.offset) for code in (workload.accumulate.__code__, workload.line_total.__code__)
              for i in dis.get_instructions(code) if i.opname.startswith("STORE_") and i.opname != "STORE_SUBSCR"}}
    at_stores = [n for key, n in counts.items() if key in stores]
    others = [n for key, n in counts.items() if key not in stores]
    out.update(store_callbacks=sum(at_stores), other_locations=len(others), other_callbacks=sum(others),
               most_at_one_other=max(others))
    trace = monitor.build_trace()
    from quib.trace import load_trace
    out["line_records"] = sum(1 for t in load_trace(trace).threads for r in t.records if r.get("event") == "line")
print(json.dumps(out))
"""


def run(mode: str, db: str) -> dict:
    result = subprocess.run([sys.executable, "-c", RUNNER.format(here=HERE), mode, db], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{mode} failed: {result.stderr.strip()[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=7)
    arguments = parser.parse_args()
    if sys.version_info < (3, 12):
        print("(assignments are recorded by the monitoring engine, which needs CPython 3.12: nothing to measure)")
        return
    sys.path.insert(0, HERE)
    import assigning_workload as workload

    rows = len(workload.ROWS)
    events = 2 * (rows + 1)  # a call and a return of line_total per row, and of accumulate
    stores = 2 + rows * 6 + rows
    modes = ["untraced", "monitor", "monitor_assignments"]
    times = {mode: [] for mode in modes}
    cpu_times = {mode: [] for mode in modes}
    with tempfile.TemporaryDirectory() as directory:
        db = os.path.join(directory, "db.sqlite3")
        counted = run("count", db)
        for _ in range(arguments.repeat):
            for mode in modes:
                measured = run(mode, db)
                times[mode].append(measured["elapsed"])
                cpu_times[mode].append(measured["cpu"])
    best = {mode: min(values) for mode, values in times.items()}
    best_cpu = {mode: min(values) for mode, values in cpu_times.items()}
    # The figures come from CPU time (the process's, its writer thread's included): on a shared
    # machine wall time mostly measures the neighbours.
    base, off, on = best_cpu["untraced"], best_cpu["monitor"], best_cpu["monitor_assignments"]
    print(f"workload: {rows} rows, {events} call/return events, {stores} assignments per run")
    print(f"  {'mode':22} {'wall ms':>9} {'cpu ms':>9}")
    for mode in modes:
        print(f"  {mode:22} {best[mode] * 1e3:9.1f} {best_cpu[mode] * 1e3:9.1f}")
    per_event = (off - base) / events * 1e9
    per_store = (on - off) / stores * 1e9
    print(f"  per recorded call/return event:  {per_event:7.0f} ns")
    print(f"  per recorded assignment:         {per_store:7.0f} ns  ({per_store / per_event:.2f} x a call/return event)")
    print(f"  line_events on / off, whole run: {on / off:7.2f}")
    print("INSTRUCTION callbacks over two runs:")
    print(f"  at stores: {counted['store_callbacks']} (stores executed: {2 * stores}); line records: {counted['line_records']}")
    print(f"  elsewhere: {counted['other_callbacks']} at {counted['other_locations']} locations, "
          f"at most {counted['most_at_one_other']} per location (must be 1)")


if __name__ == "__main__":
    main()
