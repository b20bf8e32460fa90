"""Memory of a long recording, and the cost of the subtree-flush bookkeeping, against baselines
measured in the same run.

Memory: a loop of small calls recorded for 2 and 20 million events with the flush threshold
lowered to 64 MiB, each in a fresh interpreter, reporting the peak resident size (VmHWM) at the end
of the recording against the untraced run of the same loop. A recording that keeps nothing per
event once its records are on disk has the same peak for both lengths. The same with flushing off
shows what the trace itself keeps per event (its file grows; its memory should not).

Bookkeeping: below the low-water mark (the default threshold of 500 MiB puts it at 436 MiB, which
this loop never reaches) a thread only counts the bytes it appends. Its cost is measured in
instructions (callgrind, when valgrind is installed: wall time cannot resolve 2% on a shared
machine), as (flushing on - flushing off) / (flushing off - untraced), per event.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The recorded loop lives in a file of its own: code compiled from a string is never recorded.
WORKLOAD = """
def leaf(i):
    return i + 1


def loop(n):
    total = 0
    for i in range(n):
        total += leaf(i)
    return total
"""

RUNNER = r"""
import json, os, sys
engine, events, setting, db = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, os.path.dirname(db))
from flush_workload import loop
def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
calls = max(0, (events - 2) // 2)
recorder = None
if engine != "untraced":
    config = {"threading": False, "max_trace_mb": False}  # the whole run, however long
    if setting != "default":
        config["flush_subtree_mb"] = False if setting == "off" else float(setting)
    if engine == "monitor":
        from quib.monitoring import Monitor
        recorder = Monitor(db_path=db, config=config, source="bench")
    else:
        from quib.profiler import Profiler
        recorder = Profiler(db_path=db, config=config, source="bench")
    recorder.start()
loop(calls)
if recorder is not None:
    recorder.stop()
peak = peak_kib()
traces = 0
if recorder is not None:
    recorder.save()
    from quib import db as storage
    traces = len(storage.list_traces(db))
print(json.dumps({"peak_kib": peak, "traces": traces}))
"""


def run(engine: str, events: int, setting: str, directory: str, valgrind: bool = False) -> dict:
    db = os.path.join(directory, "db.sqlite3")
    command = [sys.executable, "-c", RUNNER, engine, str(events), setting, db]
    if valgrind:
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{engine} {events} {setting} failed: {result.stderr.strip()[-2000:]}")
    out = json.loads(result.stdout.strip().splitlines()[-1])
    if valgrind:
        found = re.search(r"Collected : (\d+)", result.stderr)
        out["instructions"] = int(found.group(1)) if found else None
    shutil.rmtree(os.path.join(directory, "raw"), ignore_errors=True)
    for name in os.listdir(directory):
        if name.startswith("db.sqlite3"):
            os.unlink(os.path.join(directory, name))
    return out


def memory(engines: list, lengths: list, directory: str) -> None:
    print("peak resident size at the end of the recording (MiB); flush threshold 64 MiB, and off")
    print(f"  {'engine':9} {'flush':>6} " + " ".join(f"{n / 1e6:>7.0f}M" for n in lengths) + "   last/first")
    base = [run("untraced", n, "none", directory)["peak_kib"] for n in lengths]
    print(f"  {'untraced':9} {'':>6} " + " ".join(f"{kib / 1024:8.1f}" for kib in base))
    for engine in engines:
        for setting in ("64", "off"):
            runs = [run(engine, n, setting, directory) for n in lengths]
            peaks = [r["peak_kib"] for r in runs]
            ratio = peaks[-1] / peaks[0]
            print(f"  {engine:9} {setting:>6} " + " ".join(f"{kib / 1024:8.1f}" for kib in peaks) + f"   {ratio:9.3f}"
                  + ("  (at most 1.10)" if setting == "64" else ""))
            grown = (peaks[-1] - peaks[0]) * 1024 / (lengths[-1] - lengths[0])
            saved = ", ".join(str(r["traces"]) for r in runs)
            print(f"  {'':9} {'':>6} growth per event between the lengths: {grown:.3f} bytes; traces saved: {saved}")


def bookkeeping(engines: list, events: int, directory: str) -> None:
    if shutil.which("valgrind") is None:
        print("(valgrind is not installed: the bookkeeping cost is left out)")
        return
    print(f"\ninstructions per event below the low-water mark (callgrind, {events // 5} against {events} events)")

    def per_event(engine: str, setting: str) -> float:
        # Two lengths, so that start-up and saving cancel out.
        short, long = (run(engine, n, setting, directory, valgrind=True)["instructions"] for n in (events // 5, events))
        return (long - short) / (events - events // 5)

    untraced = per_event("untraced", "none")
    for engine in engines:
        off = per_event(engine, "off") - untraced
        extra = per_event(engine, "default") - untraced - off
        print(f"  {engine:9} recording {off:7.0f}/event, counting bytes {extra:6.1f}/event = "
              f"{extra / off * 100:5.2f}% (at most 2%)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, nargs="+", default=[2_000_000, 20_000_000])
    parser.add_argument("--bookkeeping-events", type=int, default=200_000)
    arguments = parser.parse_args()
    engines = ["profile"] + (["monitor"] if sys.version_info >= (3, 12) else [])
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "flush_workload.py"), "w") as workload:
            workload.write(WORKLOAD)
        memory(engines, sorted(arguments.events), directory)
        bookkeeping(engines, arguments.bookkeeping_events, directory)


if __name__ == "__main__":
    main()
