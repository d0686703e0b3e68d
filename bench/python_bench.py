#!/usr/bin/env python3
"""Benchmarks of the Python face, each side by side with what a user would
write instead, in one run.

1. The handler bridge: a Listener delivering to 1, 8 and 64 Python handlers,
   against the floor, a tiny C extension built only for the benchmarks
   (bench/floor/floor.c) that does only what any C code must do per handler
   call (a new dict, one vectorcall, the releases), and against its peers:
   the pure-Python observer (a list of the same callables, each called with a
   freshly built dict of the same content), pyee's EventEmitter.emit and
   blinker's Signal.send (which hands every receiver the same dict).
     - PermissionsGranted, raised by request_permissions() on this thread,
       against floor.emit() called once per event on this thread;
     - MeetingDetected, reported by a native thread through the module's test
       seam (as a platform layer would report it), so each handler call takes
       the interpreter lock on that thread, against the floor's native thread
       doing the same with one PyGILState_Ensure/Release pair per call;
     - SpeakerChanged from a native thread, against the observer.
2. The C face driven from Python through ctypes (a CFUNCTYPE callback that
   builds the same dict from the record) against the module, for start() +
   stop() with 1, 8 and 64 handlers.
3. An idle started Listener: CPU time of the whole process over 10 s, against
   a bare native thread that polls every 300 ms.

Rounds are interleaved (the two sides alternate which goes first); every
figure is the median over the rounds. Needs the module built with
QUORVEL_TEST_SEAM; scripts/bench.sh builds it and passes its directory.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import threading
import time
from typing import Any, Callable

Timer = Callable[[], int]  # one timed run; returns elapsed nanoseconds

# The clock of the timed runs. The bridge's figures use the process's CPU
# time (process_time_ns): on a shared machine, time given to other processes
# then does not count, while every thread of this process does (the waiting
# thread uses none).
now = time.perf_counter_ns

DETECTED, SPEAKERS = 0, 3  # report kinds of the seam's injector
APP = "us.zoom.xos"
PID = 4242
NAMES = [
    "Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra",
    "Barbara Liskov", "Donald Knuth", "Frances Allen", "Ken Thompson",
]
HANDLER_COUNTS = (1, 8, 64)


def handler(event: dict[str, Any]) -> None:
    """What every handler of every side does: nothing, so that the figures
    show the delivery alone."""


def distinct_handlers(n: int) -> list[Callable[[Any], None]]:
    """n different functions that do what `handler` does: pyee and blinker
    keep one registration per distinct callable."""
    def make() -> Callable[[Any], None]:
        def h(event: Any) -> None:
            pass
        return h
    return [make() for _ in range(n)]


class Seam:
    def __init__(self, path: str) -> None:
        lib = ctypes.PyDLL(path)
        if not hasattr(lib, "quorvel_test_inject"):
            sys.exit(f"{path} was built without QUORVEL_TEST_SEAM")
        obj, c_int, c_ll = ctypes.py_object, ctypes.c_int, ctypes.c_longlong
        self.inject = lib.quorvel_test_inject
        self.inject.argtypes, self.inject.restype = [obj, c_int, obj, c_int, c_int], c_ll
        self.go = lib.quorvel_test_go
        self.go.argtypes, self.go.restype = [c_ll], c_int
        self.join = lib.quorvel_test_join
        self.join.argtypes, self.join.restype = [c_ll, ctypes.c_double], c_int
        self.live_polling_threads = lib.quorvel_test_live_polling_threads
        self.live_polling_threads.argtypes, self.live_polling_threads.restype = [], c_int

    def drain(self) -> None:
        deadline = time.monotonic() + 30
        while self.live_polling_threads() != 0:
            if time.monotonic() > deadline:
                sys.exit("polling threads did not end")
            time.sleep(0.02)


# ---------------------------------------------------------------------------
# 1. Listener against the pure-Python observer


def listener_with(quorvel: Any, n: int) -> Any:
    listener = quorvel.Listener()
    for h in distinct_handlers(n):
        listener.on(h)
    return listener


def granted_module(quorvel: Any, n: int, reps: int) -> Timer:
    listener = listener_with(quorvel, n)

    # Called as a program writes it: the interpreter specialises a method call
    # of a METH_NOARGS method (a pre-bound method object it does not).
    def run() -> int:
        t0 = now()
        for _ in range(reps):
            listener.request_permissions()
        return now() - t0

    return run


def granted_floor(floor: Any, n: int, reps: int) -> Timer:
    handlers = distinct_handlers(n)
    emit = floor.emit

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            emit(handlers)
        return now() - t0

    return run


def granted_pyee(n: int, reps: int) -> Timer:
    from pyee import EventEmitter

    emitter = EventEmitter()
    for h in distinct_handlers(n):
        emitter.on("event", h)
    emit = emitter.emit

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            emit("event", {"kind": "PermissionsGranted"})
        return now() - t0

    return run


def granted_blinker(n: int, reps: int) -> Timer:
    from blinker import Signal

    signal = Signal()
    handlers = distinct_handlers(n)  # kept alive: blinker holds weak references
    for h in handlers:
        signal.connect(h)
    send = signal.send

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            send({"kind": "PermissionsGranted"})
        return now() - t0

    run.keep = handlers  # type: ignore[attr-defined]
    return run


def detected_floor(floor: Any, n: int, reps: int) -> Timer:
    handlers = tuple(distinct_handlers(n))

    def run() -> int:
        t0 = now()
        floor.emit_native(handlers, reps)
        return now() - t0

    return run


def granted_observer(n: int, reps: int) -> Timer:
    handlers = distinct_handlers(n)

    def emit() -> None:
        for h in handlers:
            h({"kind": "PermissionsGranted"})

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            emit()
        return now() - t0

    return run


def injected_module(quorvel: Any, seam: Seam, kind: int, n: int, reps: int) -> Timer:
    listener = listener_with(quorvel, n)
    speakers = NAMES if kind == SPEAKERS else []

    def run() -> int:
        # Not timed: building the report and the thread that waits for `go`.
        thread = seam.inject(listener, kind, (APP, PID, None, speakers), reps, 0)
        t0 = now()
        seam.go(thread)
        if seam.join(thread, 120.0) != 1:
            sys.exit("the injecting thread did not finish")
        return now() - t0

    return run


def detected_observer(n: int, reps: int) -> Timer:
    handlers = distinct_handlers(n)

    def emit(app: str, pid: int) -> None:
        for h in handlers:
            h({"kind": "MeetingDetected", "app": app, "pid": pid})

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            emit(APP, PID)
        return now() - t0

    return run


def speakers_observer(n: int, reps: int) -> Timer:
    handlers = distinct_handlers(n)

    # Each handler gets a list of its own, as the module's handlers do; the
    # names themselves are shared.
    def emit(app: str, speakers: list[str]) -> None:
        for h in handlers:
            h({"kind": "SpeakerChanged", "app": app, "speakers": list(speakers)})

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            emit(APP, NAMES)
        return now() - t0

    return run


# ---------------------------------------------------------------------------
# 2. The C face through ctypes against the module


class CEvent(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("app", ctypes.c_char_p),
        ("title", ctypes.c_char_p),
        ("mixed_path", ctypes.c_char_p),
        ("others_path", ctypes.c_char_p),
        ("self_path", ctypes.c_char_p),
        ("message", ctypes.c_char_p),
        ("speakers", ctypes.c_char_p),
        ("permission", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("capture_kind", ctypes.c_int32),
        ("capturing", ctypes.c_int32),
    ]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(CEvent), ctypes.c_void_p)
KIND_NAMES = (
    "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
    "MeetingEnded", "RecordingStarted", "RecordingEnded", "RecordingReady",
    "CaptureStatus", "Error", "SpeakerChanged",
)


class CFace:
    """The ten C functions as a ctypes user reaches them (CDLL: the
    interpreter lock is let go around each call)."""

    def __init__(self, path: str) -> None:
        lib = ctypes.CDLL(path)
        self.new = lib.quorvel_new
        self.new.argtypes, self.new.restype = [], ctypes.c_void_p
        self.free = lib.quorvel_free
        self.free.argtypes, self.free.restype = [ctypes.c_void_p], None
        self.on = lib.quorvel_on
        self.on.argtypes, self.on.restype = [ctypes.c_void_p, CALLBACK, ctypes.c_void_p], None
        self.start = lib.quorvel_start
        self.start.argtypes, self.start.restype = [ctypes.c_void_p], ctypes.c_int32
        self.stop = lib.quorvel_stop
        self.stop.argtypes, self.stop.restype = [ctypes.c_void_p], None


def start_stop_ctypes(face: CFace, n: int, reps: int, keep: list[Any]) -> Timer:
    def on_event(event: Any, _user_data: Any) -> None:
        handler({"kind": KIND_NAMES[event.contents.kind]})

    callback = CALLBACK(on_event)
    keep.append(callback)  # must outlive the handle, which is never freed
    handle = face.new()
    for _ in range(n):
        face.on(handle, callback, None)
    start, stop = face.start, face.stop

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            start(handle)
            stop(handle)
        return now() - t0

    return run


def start_stop_module(quorvel: Any, n: int, reps: int) -> Timer:
    listener = listener_with(quorvel, n)
    start, stop = listener.start, listener.stop

    def run() -> int:
        t0 = now()
        for _ in range(reps):
            start()
            stop()
        return now() - t0

    return run


# ---------------------------------------------------------------------------
# 3. Idle CPU time


def thread_cpu_ns() -> dict[int, int]:
    """Time on CPU of every thread of this process, in ns (schedstat)."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                out[int(tid)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def idle_cpu(quorvel: Any, seconds: float) -> tuple[int, int]:
    """CPU ns over `seconds` of a started Listener's polling thread and of a
    bare Python thread that sleeps 300 ms per turn, measured together."""
    before_threads = set(os.listdir("/proc/self/task"))
    stop = threading.Event()
    bare_tid: list[int] = []

    def bare() -> None:
        bare_tid.append(threading.get_native_id())
        while not stop.wait(0.3):
            pass

    bare_thread = threading.Thread(target=bare)
    bare_thread.start()
    listener = quorvel.Listener()
    listener.start()
    new = {int(t) for t in os.listdir("/proc/self/task")} - {int(t) for t in before_threads}
    while not bare_tid:
        time.sleep(0.001)
    monitor_tids = new - {bare_tid[0]}
    t0 = thread_cpu_ns()
    time.sleep(seconds)
    t1 = thread_cpu_ns()
    listener.stop()
    stop.set()
    bare_thread.join()
    monitor = sum(t1.get(t, 0) - t0.get(t, 0) for t in monitor_tids)
    return monitor, t1[bare_tid[0]] - t0[bare_tid[0]]


# ---------------------------------------------------------------------------


def measure_group(
    groups: list[tuple[str, list[Timer], int]], rounds: int
) -> list[tuple[str, list[float], float]]:
    """Runs every timer of every group `rounds` times, each round in a
    rotated order. Returns per-call medians in ns, in the timers' order, and
    the median over the rounds of the first timer's time over the second's:
    measured seconds apart, a round's two figures share the machine's load,
    which the ratio then cancels."""
    samples: dict[str, list[list[float]]] = {name: [[] for _ in timers] for name, timers, _ in groups}
    for r in range(rounds):
        for name, timers, calls in groups:
            order = list(range(len(timers)))
            order = order[r % len(order):] + order[:r % len(order)]
            for i in order:
                samples[name][i].append(timers[i]() / calls)
    return [
        (name, [statistics.median(s) for s in samples[name]],
         statistics.median(a / b for a, b in zip(samples[name][0], samples[name][1])))
        for name, _, _ in groups
    ]


def measure(pairs: list[tuple[str, Timer, Timer, int]], rounds: int) -> list[tuple[str, float, float]]:
    """Runs every pair `rounds` times, interleaved; per-call medians in ns."""
    samples: dict[str, tuple[list[float], list[float]]] = {name: ([], []) for name, *_ in pairs}
    for r in range(rounds):
        for name, a, b, calls in pairs:
            sa, sb = samples[name]
            first, second = (a, b) if r % 2 == 0 else (b, a)
            t_first, t_second = first(), second()
            ta, tb = (t_first, t_second) if r % 2 == 0 else (t_second, t_first)
            sa.append(ta / calls)
            sb.append(tb / calls)
    return [(name, statistics.median(samples[name][0]), statistics.median(samples[name][1]))
            for name, *_ in pairs]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module_dir", help="directory holding the seam build of the module")
    parser.add_argument("floor_dir", help="directory holding the _quorvel_floor extension")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=64_000,
                        help="handler calls per round and case")
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--only", choices=("bridge", "dispatch", "cface", "idle"), action="append")
    args = parser.parse_args()
    only = set(args.only or ("bridge", "dispatch", "cface", "idle"))

    sys.path[:0] = [args.module_dir, args.floor_dir]
    import quorvel
    import _quorvel_floor as floor

    seam = Seam(quorvel.__file__)
    print(f"quorvel {quorvel.__version__} from {quorvel.__file__}")
    print(f"Python {sys.version.split()[0]}, {args.rounds} rounds, medians")

    global now
    if "bridge" in only:
        now = time.process_time_ns
        granted, native = [], []
        for n in HANDLER_COUNTS:
            reps = args.calls // n
            calls = reps * n
            granted.append((f"{n}", [granted_module(quorvel, n, reps), granted_floor(floor, n, reps),
                                     granted_observer(n, reps), granted_pyee(n, reps),
                                     granted_blinker(n, reps)], calls))
            native.append((f"{n}", [injected_module(quorvel, seam, DETECTED, n, reps),
                                    detected_floor(floor, n, reps)], calls))
        print("\nPermissionsGranted from request_permissions(), per handler call (ns of CPU time);"
              " ratio = Listener / floor,\nthe median of the rounds' ratios")
        print(f"{'handlers':<10}{'Listener':>10}{'floor':>10}{'ratio':>8}"
              f"{'observer':>10}{'pyee':>10}{'blinker':>10}")
        for name, (mod, flo, obs, pyee, blinker), ratio in measure_group(granted, args.rounds):
            print(f"{name:<10}{mod:>10.1f}{flo:>10.1f}{ratio:>8.2f}"
                  f"{obs:>10.1f}{pyee:>10.1f}{blinker:>10.1f}")
        print("\nMeetingDetected from a native thread, interpreter lock taken per handler call,"
              " per handler call (ns of CPU time);\nfloor = the same with one PyGILState_Ensure/Release pair;"
              " ratio = Listener / floor")
        print(f"{'handlers':<10}{'Listener':>10}{'floor':>10}{'ratio':>8}")
        for name, (mod, flo), ratio in measure_group(native, args.rounds):
            print(f"{name:<10}{mod:>10.1f}{flo:>10.1f}{ratio:>8.2f}")
        now = time.perf_counter_ns

    if "dispatch" in only:
        pairs = []
        for n in HANDLER_COUNTS:
            reps = args.calls // n
            calls = reps * n
            pairs.append((f"PermissionsGranted/{n}", granted_module(quorvel, n, reps),
                          granted_observer(n, reps), calls))
            pairs.append((f"MeetingDetected/{n}",
                          injected_module(quorvel, seam, DETECTED, n, reps),
                          detected_observer(n, reps), calls))
            pairs.append((f"SpeakerChanged/{n}",
                          injected_module(quorvel, seam, SPEAKERS, n, reps),
                          speakers_observer(n, reps), calls))
        print("\nPer handler call: Listener vs the pure-Python observer")
        print(f"{'event/handlers':<24}{'Listener ns':>14}{'observer ns':>14}{'ratio':>9}")
        for name, a, b in measure(pairs, args.rounds):
            print(f"{name:<24}{a:>14.1f}{b:>14.1f}{a / b:>9.2f}")

    if "cface" in only:
        face = CFace(quorvel.__file__)
        keep: list[Any] = []
        reps = 100
        pairs = []
        for n in HANDLER_COUNTS:
            pairs.append((f"start+stop/{n}", start_stop_ctypes(face, n, reps, keep),
                          start_stop_module(quorvel, n, reps), reps))
        rounds = max(3, args.rounds // 3)
        samples: dict[str, tuple[list[float], list[float]]] = {p[0]: ([], []) for p in pairs}
        for _ in range(rounds):
            # Each start leaves a polling thread for up to 300 ms: let them
            # end between rounds, untimed.
            for name, a, b, calls in pairs:
                seam.drain()
                samples[name][0].append(a() / calls)
                seam.drain()
                samples[name][1].append(b() / calls)
        print("\nstart()+stop(): C face through ctypes vs the module (per start+stop)")
        print(f"{'handlers':<24}{'ctypes ns':>14}{'module ns':>14}{'ratio':>9}")
        med = {}
        for name, *_ in pairs:
            a = med[name, 0] = statistics.median(samples[name][0])
            b = med[name, 1] = statistics.median(samples[name][1])
            print(f"{name:<24}{a:>14.0f}{b:>14.0f}{a / b:>9.2f}")
        # The thread that every start creates costs both sides the same; what
        # one more handler adds is the delivery alone.
        first, last = f"start+stop/{HANDLER_COUNTS[0]}", f"start+stop/{HANDLER_COUNTS[-1]}"
        extra = HANDLER_COUNTS[-1] - HANDLER_COUNTS[0]
        a = (med[last, 0] - med[first, 0]) / extra
        b = (med[last, 1] - med[first, 1]) / extra
        print(f"{'per handler (64 vs 1)':<24}{a:>14.0f}{b:>14.0f}{a / b:>9.2f}")
        seam.drain()

    if "idle" in only:
        monitor, bare = idle_cpu(quorvel, args.idle_seconds)
        print(f"\nIdle over {args.idle_seconds:g} s (CPU time on the thread, schedstat)")
        print(f"{'started Listener, polling thread':<40}{monitor / 1e6:>10.3f} ms")
        print(f"{'bare Python thread, 300 ms sleeps':<40}{bare / 1e6:>10.3f} ms")
        print(f"{'ratio':<40}{monitor / bare:>10.2f}")


if __name__ == "__main__":
    main()
