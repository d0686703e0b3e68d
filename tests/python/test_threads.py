"""Events from foreign threads, releases deferred to the next entry into the
module, and the lock orders between the interpreter and the recorder.

Anything that could deadlock with the interpreter lock held runs in a child
process with a timeout: a hang there fails the test instead of stopping the
whole run."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import weakref
from typing import Any, Callable

import pytest

import quorvel
from conftest import DETECTED, Seam, collect, run_child


class Handler:
    """A callable whose release can be watched."""

    def __init__(self) -> None:
        self.calls: list[tuple[int, str]] = []
        self.released_on: list[int] = []

    def __call__(self, event: dict[str, Any]) -> None:
        self.calls.append((threading.get_ident(), type(threading.current_thread()).__name__))

    def __del__(self) -> None:
        # Runs in whichever thread drops the last reference.
        self.released_on.append(threading.get_ident())


def test_foreign_thread_takes_the_interpreter_lock(seam: Seam, listener: quorvel.Listener) -> None:
    handler = Handler()
    listener.on(handler)
    seam.finish(seam.deliver(listener, DETECTED, count=3, interval_ms=1))
    assert len(handler.calls) == 3
    threads = {ident for ident, _ in handler.calls}
    assert len(threads) == 1 and threading.get_ident() not in threads
    # A thread that Python did not start: it got its thread state from
    # PyGILState_Ensure.
    assert {kind for _, kind in handler.calls} == {"_DummyThread"}


def test_foreign_thread_keeps_its_thread_state_between_calls(seam: Seam, listener: quorvel.Listener) -> None:
    # The state that PyGILState_Ensure made on the first call is kept (one
    # extra count) rather than deleted by each PyGILState_Release: what a
    # handler keeps in a threading.local lives as long as the thread.
    local = threading.local()
    seen: list[int] = []

    def handler(event: dict[str, Any]) -> None:
        if not hasattr(local, "first_call"):
            local.first_call = len(seen)
        seen.append(local.first_call)

    listener.on(handler)
    seam.finish(seam.deliver(listener, DETECTED, count=5, interval_ms=1))
    assert seen == [0] * 5


def test_foreign_thread_can_call_methods_from_a_handler(seam: Seam, listener: quorvel.Listener) -> None:
    events = collect(listener)
    listener.on(lambda event: event["kind"] == "MeetingDetected" and listener.request_permissions())
    seam.finish(seam.deliver(listener, DETECTED))
    assert [e["kind"] for e in events] == ["MeetingDetected", "PermissionsGranted"]


ENTRIES: dict[str, Callable[[Seam, quorvel.Listener], None]] = {
    "construction": lambda seam, other: quorvel.Listener() and None,
    "method": lambda seam, other: other.set_sample_rate(8000),
    "handler call": lambda seam, other: seam.finish(seam.deliver(other, DETECTED)),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.usefixtures("settled")
def test_release_on_polling_thread_waits_for_next_entry(seam: Seam, entry: str) -> None:
    other = quorvel.Listener()
    other.on(lambda event: None)
    handler = Handler()
    base = sys.getrefcount(handler)
    # stop() wakes the monitor's threads, which end within a millisecond or
    # so; the case needs them to hold the recorder's last reference, so that
    # the recorder is destroyed on one of them. Where they ended before the
    # listener was let go (this thread was not scheduled in between), the
    # release happened here, and the case is set up again.
    for _ in range(50):
        listener = quorvel.Listener()
        listener.on(handler)
        listener.start()
        listener.stop()
        del listener
        seam.wait_for_polling_threads()
        if sys.getrefcount(handler) != base:
            break
    assert sys.getrefcount(handler) == base + 1
    assert seam.pending_releases() == 1

    ENTRIES[entry](seam, other)
    assert sys.getrefcount(handler) == base
    assert seam.pending_releases() == 0


@pytest.mark.usefixtures("settled")
def test_release_on_polling_thread_happens_on_entering_thread(seam: Seam) -> None:
    # As above: set up again while the monitor's threads ended before the
    # listener was let go.
    for _ in range(50):
        handler = Handler()
        ref = weakref.ref(handler)
        listener = quorvel.Listener()
        listener.on(handler)
        del handler
        listener.start()
        listener.stop()
        released_on = ref().released_on  # type: ignore[union-attr]
        del listener
        seam.wait_for_polling_threads()
        if ref() is not None:
            break
    assert ref() is not None and released_on == []
    quorvel.Listener()  # construction drains the pending releases, in this thread
    assert ref() is None
    assert released_on == [threading.get_ident()]


@pytest.mark.usefixtures("settled")
def test_release_on_delivering_thread_is_deferred(seam: Seam) -> None:
    handler = Handler()
    ref = weakref.ref(handler)
    listener = quorvel.Listener()
    listener.on(handler)
    calls = handler.calls
    del handler
    # The thread holds a reference to the recorder (through its monitor
    # callback) and drops it after delivering: the last one, by then.
    thread = seam.deliver(listener, DETECTED, start=False)
    del listener
    seam.go(thread)
    seam.finish(thread)
    assert len(calls) == 1 and calls[0][0] != threading.get_ident()
    assert ref() is not None
    assert seam.pending_releases() == 1
    other = quorvel.Listener()
    assert ref() is None
    del other


@pytest.mark.usefixtures("settled")
def test_dealloc_is_an_entry(seam: Seam) -> None:
    other = quorvel.Listener()
    handler = Handler()
    base = sys.getrefcount(handler)
    listener = quorvel.Listener()
    listener.on(handler)
    thread = seam.deliver(listener, DETECTED, start=False)
    del listener
    seam.go(thread)
    seam.finish(thread)
    assert sys.getrefcount(handler) == base + 1
    del other
    assert sys.getrefcount(handler) == base


# Decision: on() from inside a handler returns at once; the new handler sees
# the next event, not the one being delivered.
REGISTER_IN_HANDLER = """
import threading
from conftest import SEAM_PRELUDE, DETECTED, quorvel
exec(SEAM_PRELUDE)
listener = quorvel.Listener()
late = []
def early(event):
    if event["kind"] == TRIGGER:
        listener.on(late.append)
listener.on(early)
DELIVER
print(len(late))
listener.request_permissions()
print(len(late))
listener.stop()
"""


@pytest.mark.parametrize(
    "trigger, deliver",
    [
        ("PermissionsGranted", "listener.start()"),
        ("MeetingDetected", "seam.finish(seam.deliver(listener, DETECTED))"),
    ],
    ids=["inside start", "foreign thread"],
)
def test_on_inside_a_handler_returns_at_once(trigger: str, deliver: str) -> None:
    code = REGISTER_IN_HANDLER.replace("TRIGGER", repr(trigger)).replace("DELIVER", deliver)
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "1"]


# Decision: no inversion between the interpreter lock and recorder locks. A
# recording's stop action may need the interpreter lock, so no recorder lock
# is held while it runs: a method called meanwhile on another thread neither
# waits for it nor holds the interpreter lock from it (a method that does wait
# for a recorder lock lets the interpreter lock go, see sync.h).
STATE_LOCK_CONTENTION = """
import threading, time
from conftest import SEAM_PRELUDE, ENDED, quorvel
exec(SEAM_PRELUDE)
listener = quorvel.Listener()
entered = threading.Event()
finished = []
def stop_action():
    entered.set()
    time.sleep(0.3)
    finished.append(1)
seam.begin_recording(listener, stop_action)
thread = seam.deliver(listener, ENDED, app="Zoom")
assert entered.wait(10)
METHOD
print(len(finished))
seam.finish(thread)
"""


@pytest.mark.parametrize(
    "method", ["listener.stop()", "listener.record()", "listener.__exit__(None, None, None)"]
)
def test_method_during_a_stop_action_neither_waits_nor_blocks_it(method: str) -> None:
    result = run_child(STATE_LOCK_CONTENTION.replace("METHOD", method), timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\n"


def test_on_while_a_foreign_thread_delivers() -> None:
    result = run_child(
        """
        from conftest import SEAM_PRELUDE, DETECTED, quorvel
        exec(SEAM_PRELUDE)
        listener = quorvel.Listener()
        events = []
        listener.on(events.append)
        thread = seam.deliver(listener, DETECTED, count=2000)
        for _ in range(500):
            listener.on(lambda event: None)
        seam.finish(thread)
        print(len(events))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "2000\n"


# Decision: after the interpreter has begun to shut down, foreign threads no
# longer enter it; other handlers still run. An exit callback registered
# before the module's import runs after the module's own.
def test_foreign_delivery_after_shutdown_began_skips_python_handlers() -> None:
    result = run_child(
        """
        import atexit, time
        def after_module_exit_callback():
            python_before, native_before = len(events), seam.counted_events()
            time.sleep(0.2)
            print(len(events) - python_before, seam.counted_events() - native_before > 0, flush=True)
        atexit.register(after_module_exit_callback)

        from conftest import SEAM_PRELUDE, DETECTED, quorvel
        exec(SEAM_PRELUDE)
        listener = quorvel.Listener()
        events = []
        listener.on(events.append)
        seam.count_events(listener)
        seam.deliver(listener, DETECTED, count=1000000, interval_ms=1)
        while len(events) < 5:
            time.sleep(0.01)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == "0 True\n"


def test_fork_while_a_foreign_delivery_is_in_flight() -> None:
    # The child has none of the parent's other threads; a delivery that was
    # inside the interpreter in the parent must not hold up the child's exit.
    result = run_child(
        """
        import os, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        from conftest import SEAM_PRELUDE, DETECTED, quorvel
        exec(SEAM_PRELUDE)
        listener = quorvel.Listener()
        inside = threading.Event()
        def slow(event):
            inside.set()
            time.sleep(0.5)
        listener.on(slow)
        thread = seam.deliver(listener, DETECTED)
        assert inside.wait(10)
        pid = os.fork()
        if pid == 0:
            raise SystemExit(0)  # a normal exit: exit callbacks run
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child", os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.02)
        else:
            os.kill(pid, 9)
            print("child hung")
        seam.finish(thread)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "child 0\n"


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="3.13 initialises the module in the main interpreter, which therefore owns it",
)
def test_foreign_thread_enters_the_owning_subinterpreter() -> None:
    # The first interpreter to import the module owns it, a subinterpreter
    # too; foreign threads must run its handlers in that interpreter (which
    # PyGILState cannot do), and stop entering it when it ends.
    pytest.importorskip("_testcapi")
    result = run_child(
        """
        import sys, _testcapi
        code = '''
        import sys
        sys.path[:0] = PATHS
        import _xxsubinterpreters as interpreters
        from conftest import SEAM_PRELUDE, DETECTED, quorvel
        exec(SEAM_PRELUDE)
        here = interpreters.get_current()
        listener = quorvel.Listener()
        seen = []
        listener.on(lambda event: seen.append(interpreters.get_current() == here))
        seam.finish(seam.deliver(listener, DETECTED, count=3))
        print(seen, flush=True)
        seam.deliver(listener, DETECTED, count=1000000)  # still going when the interpreter ends
        '''.replace("PATHS", repr(sys.path[:3]))
        print(_testcapi.run_in_subinterp(code), flush=True)
        import time
        time.sleep(0.2)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[True, True, True]", "0"]


def test_fork_while_polling_threads_run() -> None:
    # A fork copies only the forking thread: a lock that a polling thread
    # holds at that instant would stay held in the child for good, and the
    # child's first stop() would wait for it forever.
    process = ctypes.CDLL(None)
    if hasattr(process, "__tsan_init"):
        pytest.skip("ThreadSanitizer cannot start threads in the child of a multi-threaded fork")
    if hasattr(process, "__asan_init"):
        # Seen here: every thread of a hung child waiting on one lock inside
        # the sanitizer's allocator, which another thread of the parent held
        # at the fork (the polling threads allocate as they retry the server).
        pytest.skip("clang 14's AddressSanitizer does not hold its allocator across fork(): "
                    "a child forked while another thread allocates can wait for it forever")
    result = run_child(
        """
        import os, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        import quorvel
        listeners = [quorvel.Listener() for _ in range(50)]
        for listener in listeners:
            listener.start()
        hung = 0
        for _ in range(100):
            pid = os.fork()
            if pid == 0:
                for listener in listeners:
                    listener.stop()
                    listener.start()
                    listener.stop()
                os._exit(0)
            deadline = time.monotonic() + 10
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    hung += 1
                    break
                time.sleep(0.002)
            time.sleep(0.003)  # lands the next fork elsewhere in the polling cycle
        for listener in listeners:
            listener.stop()
        print("hung:", hung)
        """,
        timeout=300,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "hung: 0\n", "")
