#!/usr/bin/env python3
"""Reads the JSON output of c_face_bench (with repetitions) and prints the
medians side by side with their floors, and the ratios.

Usage: report.py BENCH_JSON
"""

from __future__ import annotations

import json
import statistics
import sys
from collections import defaultdict


def medians(path: str) -> tuple[dict[str, float], dict[str, float]]:
    """Medians per benchmark of the per-iteration time (ns; real time where
    the benchmark asks for it, manual time for StopAlone) and of the items
    per second."""
    with open(path) as f:
        data = json.load(f)
    runs: dict[str, list[float]] = defaultdict(list)
    rates: dict[str, list[float]] = defaultdict(list)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        uses_real = "real_time" in name or "manual_time" in name
        t = b["real_time"] if uses_real else b["cpu_time"]
        runs[name].append(t * scale[b.get("time_unit", "ns")])
        if "items_per_second" in b:
            rates[name].append(b["items_per_second"])
    return ({name: statistics.median(ts) for name, ts in runs.items()},
            {name: statistics.median(rs) for name, rs in rates.items()})


KINDS = {0: "PermissionsGranted", 1: "MeetingDetected", 2: "SpeakerChanged", 3: "RecordingReady"}


def main() -> None:
    m, rates = medians(sys.argv[1])
    print("C face: Recorder::emit to N C callbacks vs the floor (ns per event, medians)")
    print(f"{'kind/handlers':<26}{'emit ns':>12}{'floor ns':>12}{'ratio':>9}")
    worst = 0.0
    for kind, kind_name in KINDS.items():
        for n in (1, 8, 64):
            emit = m.get(f"BM_Emit/kind:{kind}/handlers:{n}")
            floor = m.get(f"BM_Floor/kind:{kind}/handlers:{n}")
            if emit is None or floor is None:
                continue
            worst = max(worst, emit / floor)
            print(f"{kind_name + '/' + str(n):<26}{emit:>12.1f}{floor:>12.1f}{emit / floor:>9.2f}")
    print(f"{'worst ratio':<26}{'':>24}{worst:>9.2f}")

    one = rates.get("BM_EmitThreads/real_time/threads:1")
    two = rates.get("BM_EmitThreads/real_time/threads:2")
    c_one = rates.get("BM_SharedNothingThreads/real_time/threads:1")
    c_two = rates.get("BM_SharedNothingThreads/real_time/threads:2")
    if one and two and c_one and c_two:
        print("\nMeetingDetected to 8 callbacks: events per second, all threads together")
        print(f"{'':<28}{'1 thread':>12}{'2 threads':>12}{'2 vs 1':>9}")
        print(f"{'dispatch on one recorder':<28}{one / 1e6:>10.2f} M{two / 1e6:>10.2f} M"
              f"{two / one:>9.2f}")
        print(f"{'control, sharing nothing':<28}{c_one / 1e6:>10.2f} M{c_two / 1e6:>10.2f} M"
              f"{c_two / c_one:>9.2f}")
        print(f"{'dispatch scaling / control scaling':<49}{(two / one) / (c_two / c_one):>9.2f}")

    ss = m.get("BM_StartStop/iterations:1000/real_time")
    bare = m.get("BM_BareDetachedThread/iterations:1000/real_time")
    life = m.get("BM_BareDetachedThreadPollLife/iterations:1000/real_time")
    stop = m.get("BM_StopAlone/iterations:1000/manual_time")
    if ss and bare:
        print("\nStarting and stopping (wall time per call)")
        print(f"{'start+stop':<40}{ss / 1e3:>12.2f} us")
        print(f"{'bare detached thread, ends at once':<40}{bare / 1e3:>12.2f} us   "
              f"ratio {ss / bare:.2f}")
        if life:
            print(f"{'bare detached thread, lives 300 ms':<40}{life / 1e3:>12.2f} us   "
                  f"ratio {ss / life:.2f}")
    if stop:
        print(f"{'stop alone':<40}{stop / 1e3:>12.2f} us   (the poll interval is 300000 us)")


if __name__ == "__main__":
    main()
