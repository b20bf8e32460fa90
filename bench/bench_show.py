"""Reading traces back: `quib show` of a long trace and `quib find` over many traces.

  python bench/bench_show.py [--calls 500000] [--traces 100] [--total-mib 1024] [--dir DIR]

Records the traces first (with the profile-hook engine), then runs the commands as a user does, in
a subprocess whose output goes to a pipe: the time until the first line arrives, the total time,
and the command's peak resident memory. Machines here are shared and noisy, so each figure is also
given against a baseline measured in the same run: decoding every record of the same files with
msgpack alone (no rendering, no search), which is the floor for a reader written in Python.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import msgpack

from quib import db, navigator
from quib.profiler import Profiler

# --- workloads ---------------------------------------------------------------------------------


def leaf(i, name):
    return {"i": i, "name": name}


def middle(n):
    out = []
    for i in range(n):
        out.append(leaf(i, "x%d" % i))
    return out


def calls(total):
    """`total` calls, in runs of a hundred under a common caller."""
    done = 0
    while done < total:
        middle(99)
        done += 100


def parse_line(text, position):
    key, _, value = text.partition("=")
    return {key.strip(): value.strip(), "at": position}


def needle_function(text):
    return text.upper()


def batch(lines, with_needle):
    parsed = [parse_line(line, i) for i, line in enumerate(lines)]
    if with_needle:
        needle_function("haystack-marker")
    return parsed


def record(db_path, trace_name, work, *args):
    profiler = Profiler(db_path=db_path, config={"threading": False}, trace_name=trace_name, source="bench")
    with profiler:
        work(*args)
    return profiler.saved_trace_id


# --- measuring ---------------------------------------------------------------------------------


def run(command, cwd):
    """(seconds to the first line, seconds in all, CPU seconds, peak resident MiB, lines) of a quib
    command. On a shared machine the CPU seconds say more than the wall clock."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "quib", *command], cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, bufsize=1 << 20)
    first = None
    lines = 0
    for _ in process.stdout:
        if first is None:
            first = time.perf_counter() - start
        lines += 1
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    total = time.perf_counter() - start
    cpu = usage.ru_utime + usage.ru_stime
    return first if first is not None else total, total, cpu, usage.ru_maxrss / 1024, lines


def decode_everything(paths):
    """CPU seconds to decode every record of these trace files with msgpack alone."""
    start = time.process_time()
    for path in paths:
        with navigator.TraceFile(path) as opened:
            for thread in opened.threads:
                for region in opened.regions(thread.token):
                    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False,
                                                max_buffer_size=max(len(region.data), 1024))
                    unpacker.feed(memoryview(region.data)[region.start : region.end])
                    for _ in unpacker:
                        pass
    return time.process_time() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=500_000, help="calls in the trace that is shown (0: skip)")
    parser.add_argument("--traces", type=int, default=100, help="traces that find searches (0: skip)")
    parser.add_argument("--total-mib", type=int, default=1024, help="their total size")
    parser.add_argument("--dir", help="where the traces go (default: a temporary directory, removed after)")
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="quib-bench-show-")
    try:
        measure(root, args)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


def measure(root, args):
    if args.calls:
        measure_show(root, args)
    if args.traces:
        measure_find(root, args)


def measure_show(root, args):
    show_db = os.path.join(root, "show", ".quib", "db.sqlite3")
    started = time.perf_counter()
    trace_id = record(show_db, "calls", calls, args.calls)
    shown = db.get_trace(show_db, trace_id)
    print(f"recorded {args.calls} calls in {time.perf_counter() - started:.1f} s: "
          f"{shown.size / 2**20:.0f} MiB")
    baseline = decode_everything([shown.path(show_db)])
    first, total, cpu, peak, lines = run(["show", trace_id], os.path.dirname(os.path.dirname(show_db)))
    print(f"quib show, {lines} lines: first line {first:.2f} s, total {total:.2f} s ({cpu:.2f} s CPU), "
          f"peak {peak:.0f} MiB  (decoding alone {baseline:.2f} s CPU: show/decode {cpu / baseline:.2f})")


def measure_find(root, args):
    find_db = os.path.join(root, "find", ".quib", "db.sqlite3")
    started = time.perf_counter()
    per_trace = args.total_mib * 2**20 // args.traces
    lines_per_batch = 400
    ids = []
    for index in range(args.traces):
        lines = [f"key{index}_{i} = value {i}" for i in range(lines_per_batch)]
        # About 750 bytes per parse_line call (its two records): size the trace by batches.
        batches = max(1, per_trace // (lines_per_batch * 750))
        ids.append(record(find_db, f"batch {index}", lambda: [batch(lines, index == args.traces // 3 and b == 0)
                                                             for b in range(batches)]))
    stored = db.list_traces(find_db)
    size = sum(t.size for t in stored)
    print(f"recorded {len(stored)} traces in {time.perf_counter() - started:.1f} s: {size / 2**20:.0f} MiB")
    baseline = decode_everything([t.path(find_db) for t in stored])
    cwd = os.path.dirname(os.path.dirname(find_db))
    for label, command in (
        ("a function", ["find", "needle_function"]),
        ("an argument (text)", ["find", "--arg", "haystack-marker"]),
        ("a function and an argument", ["find", "parse_line", "--arg", f"key{args.traces // 3}_399"]),
        ("an argument (number: every call's arguments read)", ["find", "--arg", "123456789"]),
    ):
        first, total, cpu, peak, lines = run(command, cwd)
        print(f"quib find {label}: {lines} calls, {total:.2f} s ({cpu:.2f} s CPU), peak {peak:.0f} MiB"
              f"  (find/decode {cpu / baseline:.2f})")
    print(f"decoding every record of the {len(stored)} traces alone: {baseline:.2f} s CPU")


if __name__ == "__main__":
    main()
