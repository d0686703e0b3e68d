"""Leaks and lifetimes from Python: a thousand start/stop cycles and a
thousand listeners leave no polling thread behind (within a second of the
last stop), no growth of resident memory beyond noise, and no reference to
a registered callable once its listener and recorder are gone, including
the references whose release had to wait for the next entry into the
module because the recorder died on a thread without the interpreter lock."""

from __future__ import annotations

import ctypes
import gc
import os
import sys
import time
import weakref
from typing import Any, Callable

import pytest

import quorvel
from conftest import DETECTED, SLOWDOWN, Seam

CYCLES = 1000
# Up to a thousand polling threads overlap in a round; all of them end at
# their first check after the last stop.
DRAIN_SECONDS = 1.0 * SLOWDOWN
# The C library's heap (where the module's recorders, monitors and handlers
# live) must stay flat to within a few bytes per cycle of a round. Resident
# memory also moves with the stacks of ended polling threads, which the C
# library keeps for reuse in numbers that depend on how many overlapped, so
# it is held only to a bound on gross growth.
HEAP_NOISE_KIB = 64
RSS_NOISE_KIB = 16384
# A polling thread that has said it ended still runs its exit (its
# thread-local data and its allocator cache are freed last), a second and
# more after the last stop on a loaded machine: the heap is read once the
# process has no more threads than before the round, or else it counts the
# memory of threads that are on their way out.
EXIT_SECONDS = 30.0 * SLOWDOWN
# Rounds measured after the first. A leak grows the heap by the same amount
# in every round; what is left of the noise (the allocator's arenas settle at
# a size that depends on how many threads overlapped, which the machine's
# load decides) moves it in a step now and then. The median growth of a
# round sees the first and not the second.
ROUNDS = 5


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_mallinfo2 = ctypes.CDLL(None).mallinfo2
_mallinfo2.restype = _MallInfo2


def heap_in_use_kib() -> int:
    time.sleep(0.05)  # a thread that has just ended may still be freeing
    info = _mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024


def sanitized() -> bool:
    # A preloaded sanitizer runtime keeps freed memory in quarantine, so
    # resident memory says nothing there.
    process = ctypes.CDLL(None)
    return any(hasattr(process, name) for name in ("__asan_init", "__tsan_init"))


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGESIZE") // 1024


def expect_threads_drain(seam: Seam) -> None:
    deadline = time.monotonic() + DRAIN_SECONDS
    while seam.live_polling_threads() != 0:
        assert time.monotonic() < deadline, (
            f"{seam.live_polling_threads()} polling threads still alive {DRAIN_SECONDS} s after the last stop"
        )
        time.sleep(0.01)


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def expect_threads_exit(count: int) -> None:
    deadline = time.monotonic() + EXIT_SECONDS
    while thread_count() > count:
        assert time.monotonic() < deadline, (
            f"{thread_count() - count} threads still exist {EXIT_SECONDS} s after the last stop"
        )
        time.sleep(0.005)


def memory_stays_flat(seam: Seam, round_: Callable[[], None]) -> None:
    """Runs `round_` once to reach the steady state (the C library keeps the
    stacks of ended threads for reuse), then ROUNDS more: the median growth
    of the heap in a round must stay within the noise, and resident memory
    over them all within its bound."""
    threads = thread_count()
    round_()
    expect_threads_drain(seam)
    expect_threads_exit(threads)
    heaps, resident_before = [heap_in_use_kib()], resident_kib()
    for _ in range(ROUNDS):
        round_()
        expect_threads_drain(seam)
        expect_threads_exit(threads)
        heaps.append(heap_in_use_kib())
    growths = sorted(after - before for before, after in zip(heaps, heaps[1:]))
    heap_growth = growths[len(growths) // 2]
    resident_growth = resident_kib() - resident_before
    if not sanitized():
        assert heap_growth < HEAP_NOISE_KIB, (
            f"the heap grew by {heap_growth} KiB per {CYCLES} cycles (median of the rounds' "
            f"growths {growths}; heap after each round {heaps} KiB)"
        )
        assert resident_growth < RSS_NOISE_KIB, (
            f"resident memory grew by {resident_growth} KiB over {ROUNDS} x {CYCLES} cycles"
        )


def handler(event: dict[str, Any]) -> None:
    pass


@pytest.mark.usefixtures("settled")
def test_thousand_start_stop_cycles_on_one_listener(seam: Seam) -> None:
    base = sys.getrefcount(handler)
    listener = quorvel.Listener()
    listener.on(handler)
    events: list[str] = []
    listener.on(lambda event: events.append(event["kind"]))

    def round_() -> None:
        for _ in range(CYCLES):
            listener.start()
            listener.stop()

    memory_stays_flat(seam, round_)
    assert events == ["PermissionsGranted"] * ((1 + ROUNDS) * CYCLES)
    assert sys.getrefcount(handler) == base + 1
    # Every polling thread has ended, so the listener holds the recorder's
    # last reference: it goes, with the handler's, right here.
    del listener
    assert sys.getrefcount(handler) == base
    assert seam.pending_releases() == 0


# What each listener goes through, and whether its handler's release then
# has to wait for the next entry into the module.
LIVES: dict[str, tuple[Callable[[quorvel.Listener], object], bool]] = {
    # Released by the listener's deallocation, which holds the interpreter lock.
    "never started": (lambda listener: None, False),
    # The polling thread outlives the listener and drops the recorder, where
    # the reference cannot be released.
    "started and stopped": (lambda listener: (listener.start(), listener.stop()), True),
}


@pytest.mark.parametrize("life", LIVES)
@pytest.mark.usefixtures("settled")
def test_thousand_listeners_dropped(seam: Seam, life: str) -> None:
    live, deferred = LIVES[life]
    base = sys.getrefcount(handler)

    def round_() -> None:
        for _ in range(CYCLES):
            listener = quorvel.Listener()
            listener.on(handler)
            live(listener)
            del listener

    memory_stays_flat(seam, round_)
    # Whatever still refers to the handler is a release waiting for the next
    # entry into the module, and nothing else.
    assert sys.getrefcount(handler) - base == seam.pending_releases()
    assert (seam.pending_releases() > 0) == deferred
    quorvel.Listener()  # an entry: performs the pending releases
    assert sys.getrefcount(handler) == base
    assert seam.pending_releases() == 0


# The usage of the class docstring, inside a function: the handler closes over
# its own listener, a ring through the recorder that only the garbage
# collector can free. Each maker returns a weak reference to the handler.
def ring(life: Callable[[quorvel.Listener], object]) -> weakref.ref[Callable[..., None]]:
    listener = quorvel.Listener()

    def on_event(event: dict[str, Any]) -> None:
        if event["kind"] == "MeetingDetected":
            listener.record()

    listener.on(on_event)
    life(listener)
    return weakref.ref(on_event)


def listener_of(handler: weakref.ref[Callable[..., None]]) -> quorvel.Listener:
    function = handler()
    assert function is not None and function.__closure__ is not None
    listener: quorvel.Listener = function.__closure__[0].cell_contents
    return listener


@pytest.mark.parametrize("life", LIVES)
@pytest.mark.usefixtures("settled")
def test_handler_rings_are_collected(seam: Seam, life: str) -> None:
    live, _ = LIVES[life]
    handlers = [ring(live) for _ in range(CYCLES)]
    # A stopped listener's polling thread holds its recorder until it ends.
    expect_threads_drain(seam)
    gc.collect()
    assert sum(h() is not None for h in handlers) == 0
    quorvel.Listener()  # an entry: performs the pending releases
    assert seam.pending_releases() == 0


@pytest.mark.usefixtures("settled")
def test_started_rings_stay_alive(seam: Seam) -> None:
    # The monitor holds the recorder: the listener keeps running, handlers
    # and all, until it is stopped.
    handlers = [ring(lambda listener: listener.start()) for _ in range(20)]
    gc.collect()
    assert all(h() is not None for h in handlers)
    for h in handlers:
        listener_of(h).stop()
    expect_threads_drain(seam)
    gc.collect()
    assert sum(h() is not None for h in handlers) == 0


@pytest.mark.usefixtures("settled")
def test_collector_leaves_rings_that_a_thread_delivers_to(seam: Seam) -> None:
    # A native thread holds the recorder while it delivers: collections in
    # the meantime must leave the handler alone, and it gets every event.
    calls: list[bool] = []

    def make() -> tuple[weakref.ref[Callable[..., None]], int]:
        listener = quorvel.Listener()

        def on_event(event: dict[str, Any]) -> None:
            calls.append(listener is not None)

        listener.on(on_event)
        return weakref.ref(on_event), seam.deliver(listener, DETECTED, count=200, interval_ms=1)

    handler, thread = make()
    deadline = time.monotonic() + 60 * SLOWDOWN
    while len(calls) < 200 and time.monotonic() < deadline:
        gc.collect()
        alive = handler() is not None
        # Events still to come mean the thread held the recorder all through
        # that collection; once the last is in, it lets go, and the ring may
        # rightly go at any moment.
        assert alive or len(calls) == 200
    assert seam.join(thread, 60.0 * SLOWDOWN) == 1
    assert calls == [True] * 200
    gc.collect()
    assert handler() is None


@pytest.mark.parametrize("method", ["request_permissions", "start"])
@pytest.mark.usefixtures("settled")
def test_collections_inside_a_method_leave_its_ring_alone(seam: Seam, method: str) -> None:
    # A method delivers on the strength of its caller's hold on the instance
    # (request_permissions() takes no reference of its own to the recorder,
    # start() does). A handler that drops every other reference to its
    # listener's ring and collects must leave the ring whole for the rest of
    # the event (every later handler is called, its listener intact), and
    # once the call is over (and a started listener stopped) the ring goes at
    # the next collection: the dispatch kept nothing.
    holder: list[quorvel.Listener] = [quorvel.Listener()]
    calls: list[int] = []
    started: list[quorvel.Listener] = []

    def drop_and_collect(event: dict[str, Any]) -> None:
        holder.clear()
        gc.collect()

    def make(i: int) -> Callable[[dict[str, Any]], None]:
        listener = holder[0]

        def later(event: dict[str, Any]) -> None:
            assert event == {"kind": "PermissionsGranted"}
            listener.auto_record()  # a method on the instance still works
            calls.append(i)
            if i == 7 and method == "start":
                started.append(listener)  # to stop it after the call

        return later

    holder[0].on(drop_and_collect)
    laters = [make(i) for i in range(8)]
    for later in laters:
        holder[0].on(later)
    refs = [weakref.ref(later) for later in laters]
    del laters, later
    getattr(holder[0], method)()
    assert calls == list(range(8)) and not holder
    if started:
        started.pop().stop()
        expect_threads_drain(seam)
    gc.collect()
    assert all(ref() is None for ref in refs)
    quorvel.Listener()  # an entry: performs the pending releases
    assert seam.pending_releases() == 0
