"""Concurrency stress: several Python threads drive shared listeners through
every method and setter while native threads report meetings to them, with
automatic recording on, and handlers call back into their listener (record,
request_permissions, on, stop).

Afterwards every dispatch must have reached the handlers registered before
it once each, in registration order, and the counts of events must add up
with what was reported and called. The stress runs in a child process: a
deadlock there, whoever holds the interpreter lock, fails the test through
the child's own watchdog (faulthandler, which dumps every thread's stack)
or, failing that, the parent's timeout.

QUORVEL_STRESS_SCALE multiplies the amount of work (scripts/long-run.sh
raises it); the default keeps the test at a few seconds.
"""

from __future__ import annotations

import collections
import faulthandler
import itertools
import json
import os
import random
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable

import quorvel
from conftest import DETECTED, ENDED, SEAM_PRELUDE, SPEAKERS, TIMEOUT, UPDATED, Seam, run_child

SCALE = float(os.environ.get("QUORVEL_STRESS_SCALE", "1"))

LISTENERS = 3
HOST_THREADS = 4
OPS_PER_THREAD = int(300 * SCALE)
REPORTS_PER_INJECTOR = int(60 * SCALE)
MAX_HANDLERS = 24
# Only this listener sees Ended reports: an Ended racing with a Detected on
# another native thread decides whether a record() finds a meeting, so its
# Error count has a bound instead of an exact value.
ENDING = 2


@dataclass
class Frame:
    """One dispatch as its thread saw it: listener, kind, handler ids in call order."""

    listener: int
    kind: str
    ids: list[int]


@dataclass
class ThreadLog:
    """What one OS thread saw and did. Only that thread writes to it, so no
    lock is needed. Keyed by the OS thread id rather than kept in a
    threading.local: a native thread's Python thread state need not last from
    one handler call to the next."""

    open: list[Frame] = field(default_factory=list)  # dispatches not yet checked
    done: list[Frame] = field(default_factory=list)
    faults: list[str] = field(default_factory=list)
    dispatches: collections.Counter[tuple[int, str]] = field(default_factory=collections.Counter)
    granted: collections.Counter[int] = field(default_factory=collections.Counter)
    records: collections.Counter[int] = field(default_factory=collections.Counter)
    registered: collections.Counter[int] = field(default_factory=collections.Counter)


LOGS: dict[int, ThreadLog] = {}


def log() -> ThreadLog:
    ident = threading.get_ident()
    entry = LOGS.get(ident)
    if entry is None:
        entry = LOGS[ident] = ThreadLog()
    return entry


def registered(index: int) -> int:
    """Handlers registered on listener `index` so far, by every thread."""
    return sum(other.registered[index] for other in list(LOGS.values()))


class Stress:
    def __init__(self, seam: Seam) -> None:
        self.seam = seam
        self.listeners = [quorvel.Listener() for _ in range(LISTENERS)]
        self.ids = itertools.count(1)
        # Registrations that have certainly landed (made outside a dispatch
        # and returned): a lower bound for any dispatch that starts later.
        self.landed = [0] * LISTENERS
        self.reports: collections.Counter[tuple[int, str]] = collections.Counter()
        self.injectors: list[int] = []
        for index, listener in enumerate(self.listeners):
            listener.on(self.opener(index))
            log().registered[index] += 1
            for _ in range(4):
                self.add_reactor(index)
            self.landed[index] = 5
            listener.auto_record()

    # -- handlers ---------------------------------------------------------

    def opener(self, index: int) -> Callable[[dict[str, Any]], None]:
        """The first handler of a listener: opens the frame of each dispatch."""

        def handler(event: dict[str, Any]) -> None:
            t = log()
            t.open.append(Frame(index, event["kind"], [0]))
            t.dispatches[index, event["kind"]] += 1

        return handler

    def add_reactor(self, index: int) -> None:
        handler_id = next(self.ids)
        listener = self.listeners[index]

        def handler(event: dict[str, Any]) -> None:
            t = log()
            try:
                react(t, event)
            except Exception as e:  # the bridge would swallow it silently
                t.faults.append(f"handler {handler_id} raised {e!r}")

        def react(t: ThreadLog, event: dict[str, Any]) -> None:
            kind = event["kind"]
            if not t.open or t.open[-1].listener != index or t.open[-1].kind != kind:
                t.faults.append(f"handler {handler_id} ran outside its dispatch's frame")
                return
            t.open[-1].ids.append(handler_id)
            if handler_id % 4 != 1:  # one reactor in four calls back
                return
            if kind == "MeetingDetected":
                t.records[index] += 1
                self.checked(index, listener.record)
            elif kind == "Error":
                t.granted[index] += 1
                self.checked(index, listener.request_permissions)
            elif kind == "SpeakerChanged":
                if registered(index) < MAX_HANDLERS:
                    self.add_reactor(index)  # deferred until this dispatch ends
            elif kind == "MeetingEnded":
                self.checked(index, listener.stop)  # may end the meeting, nested
            elif kind == "MeetingUpdated":
                listener.set_sample_rate(handler_id)

        listener.on(handler)
        log().registered[index] += 1

    def checked(self, index: int, call: Callable[[], object]) -> None:
        """Makes `call` on listener `index` and checks the dispatches it made
        on this thread: each reached, in order, at least the handlers that had
        landed before the call."""
        t = log()
        depth, floor = len(t.open), self.landed[index]
        call()
        for frame in t.open[depth:]:
            if frame.listener != index:
                t.faults.append("a dispatch of another listener was left open")
            elif len(frame.ids) < floor:
                t.faults.append(f"a {frame.kind} dispatch reached {len(frame.ids)} of {floor} handlers")
        t.done.extend(t.open[depth:])
        del t.open[depth:]

    # -- the drivers ------------------------------------------------------

    def inject(self, index: int, kind: int, count: int, **report: Any) -> None:
        name = {DETECTED: "MeetingDetected", UPDATED: "MeetingUpdated", ENDED: "MeetingEnded",
                SPEAKERS: "SpeakerChanged"}[kind]
        if kind != UPDATED or report.get("title") is not None:
            self.reports[index, name] += count
        self.injectors.append(self.seam.deliver(self.listeners[index], kind, count=count, start=False,
                                                **report))

    def host(self, seed: int) -> None:
        rng = random.Random(seed)
        t = log()
        try:
            for op in range(OPS_PER_THREAD):
                index = rng.randrange(LISTENERS)
                listener = self.listeners[index]
                choice = rng.randrange(10)
                if choice == 0:
                    t.granted[index] += 1
                    self.checked(index, listener.start)
                elif choice == 1:
                    self.checked(index, listener.stop)
                elif choice == 2:
                    t.records[index] += 1
                    self.checked(index, listener.record)
                elif choice == 3:
                    t.granted[index] += 1
                    self.checked(index, listener.request_permissions)
                elif choice == 4:
                    if registered(index) < MAX_HANDLERS:
                        self.add_reactor(index)
                        self.landed[index] += 1  # a lost update only lowers the bound
                elif choice == 5:
                    listener.set_output_dir(f"/tmp/stress-{seed}-{op}")
                elif choice == 6:
                    listener.set_sample_rate(rng.randrange(2**32))
                elif choice == 7:
                    listener.auto_record()
                elif choice == 8:
                    t.granted[index] += 1

                    def with_block() -> None:
                        with listener:
                            pass

                    self.checked(index, with_block)
                else:
                    listener.set_output_dir("")
        except Exception as e:
            t.faults.append(f"host thread {seed} raised {e!r}")

    def run(self) -> dict[str, Any]:
        # Make a meeting current on every listener first, so that a record()
        # on the listeners without Ended reports always finds one.
        for index in range(LISTENERS):
            self.inject(index, DETECTED, 1, app=f"app{index}", pid=index)
            self.seam.go(self.injectors[-1])
            self.seam.finish(self.injectors.pop())

        n = REPORTS_PER_INJECTOR
        for index in range(LISTENERS):
            self.inject(index, DETECTED, n, app=f"app{index}", pid=2**32 - 1)
            self.inject(index, UPDATED, n, app="renamed", title="title")
            self.inject(index, UPDATED, n // 4, title=None)  # no title: no event
            self.inject(index, SPEAKERS, n, speakers=[])
            self.inject(index, SPEAKERS, n // 4, speakers=[f"s{i}" for i in range(200)])
        self.inject(ENDING, ENDED, n, app=f"app{ENDING}")

        hosts = [threading.Thread(target=self.host, args=(seed,), daemon=True) for seed in range(HOST_THREADS)]
        for thread in self.injectors:
            self.seam.go(thread)
        for host in hosts:
            host.start()
        for host in hosts:
            host.join(TIMEOUT * 5)
            assert not host.is_alive(), "a host thread did not finish"
        for thread in self.injectors:
            self.seam.finish(thread)

        # One last dispatch per listener, after every registration has
        # landed: it must reach every handler, in the order that every
        # earlier dispatch agreed on.
        t = log()
        last: list[Frame] = []
        for index, listener in enumerate(self.listeners):
            self.checked(index, listener.stop)
            before = len(t.done)
            t.granted[index] += 1
            self.checked(index, listener.request_permissions)
            assert len(t.done) == before + 1, "request_permissions() made more than one dispatch"
            last.append(t.done[-1])
        self.seam.wait_for_polling_threads()
        return self.verify(last)

    def verify(self, last: list[Frame]) -> dict[str, Any]:
        logs = list(LOGS.values())
        faults = [f for t in logs for f in t.faults]
        frames = [f for t in logs for f in t.done + t.open]
        total = lambda attr, index: sum(getattr(t, attr)[index] for t in logs)  # noqa: E731
        dispatches: collections.Counter[tuple[int, str]] = sum(
            (t.dispatches for t in logs), collections.Counter()
        )
        for index in range(LISTENERS):
            mine = [f.ids for f in frames if f.listener == index]
            order = max(mine, key=len)
            if len(set(order)) != len(order):
                faults.append(f"listener {index}: a handler ran twice in one dispatch")
            if any(ids != order[: len(ids)] for ids in mine):
                faults.append(f"listener {index}: two dispatches disagree on handler order")
            if last[index].ids != order or len(order) != total("registered", index):
                faults.append(f"listener {index}: the last dispatch missed handlers")

            def expect(kind: str, want: int, at_least: bool = False) -> None:
                got = dispatches[index, kind]
                if got < want or (got != want and not at_least):
                    faults.append(f"listener {index}: {got} {kind} dispatches, expected {want}")

            detected = self.reports[index, "MeetingDetected"]
            expect("MeetingDetected", detected)
            expect("MeetingUpdated", self.reports[index, "MeetingUpdated"])
            expect("SpeakerChanged", self.reports[index, "SpeakerChanged"])
            # stop() also ends the meeting it forgets.
            expect("MeetingEnded", self.reports[index, "MeetingEnded"], at_least=True)
            expect("PermissionsGranted", total("granted", index))
            # Automatic recording answers every detected meeting with one
            # record(); so does every explicit call while a meeting is
            # current (stop() forgets it until the next Detected).
            records = total("records", index) + detected
            if dispatches[index, "Error"] > records:
                faults.append(f"listener {index}: more Error events than record() calls")
        return {
            "faults": faults,
            "dispatches": sum(dispatches.values()),
            "handler_calls": sum(len(f.ids) for f in frames),
        }


def main() -> None:
    faulthandler.dump_traceback_later(TIMEOUT * 8, exit=True)
    # Hand the interpreter lock over more often than the default 5 ms: more
    # interleavings, and native threads waiting for it are served sooner.
    sys.setswitchinterval(0.0005)
    exec(SEAM_PRELUDE, globals())
    result = Stress(globals()["seam"]).run()
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps(result))


def test_threads_and_reports_on_shared_listeners() -> None:
    # Under a preloaded AddressSanitizer the exit-time leak check of this
    # child, after some hundred native and Python threads have come and gone,
    # sometimes crashes LeakSanitizer's own tracer (clang 14: "Tracer caught
    # signal 11"), a fault of the tool. Leaks stay covered by the rest of the
    # suite; here AddressSanitizer and UBSan keep watching, leak checking is off.
    asan = os.environ.get("ASAN_OPTIONS")
    extra_env = {"ASAN_OPTIONS": asan + ":detect_leaks=0"} if asan else None
    result = run_child(
        "import test_stress; test_stress.main()", timeout=TIMEOUT * 10, extra_env=extra_env
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    summary = json.loads(result.stdout)
    assert summary["faults"] == []
    # Not a vacuous run.
    assert summary["dispatches"] > 1000
