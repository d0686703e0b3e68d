"""Process exit in every state a listener can be in: the process must end
with status 0, write nothing to stderr, and not hang. And exits asked for
from inside a handler: sys.exit is discarded like any other exception and
the program goes on; os._exit(n) ends the process at once with status n.

Each case runs in QUORVEL_EXIT_REPEAT child processes (default 2, two at a
time): the exits race with native threads, so a fault may show only now and
then. scripts/long-run.sh raises the count."""

from __future__ import annotations

import concurrent.futures
import os
import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import run_child

REPEAT = int(os.environ.get("QUORVEL_EXIT_REPEAT", "2"))


def run_repeatedly(code: str) -> list[subprocess.CompletedProcess[str]]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda _: run_child(code), range(REPEAT)))


PRELUDE = """
import atexit, os, sys, threading, time
from conftest import SEAM_PRELUDE, DETECTED, quorvel
exec(SEAM_PRELUDE)

class Noisy:
    # A handler whose release at an unexpected time would show on stderr.
    def __call__(self, event):
        sum(range(200))
    def __del__(self):
        pass
"""

STATES = {
    "never started": """
        listener = quorvel.Listener()
        listener.on(Noisy())
    """,
    "started, never stopped": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        listener.start()
    """,
    "started, released without stop": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        listener.start()
        del listener
    """,
    "stopped and released just before exit": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        listener.start()
        listener.stop()
        del listener
    """,
    # The polling thread drops the recorder while the interpreter is already
    # in its exit sequence.
    "stopped and released during exit": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        listener.start()
        listener.stop()
        del listener
        atexit.register(time.sleep, 0.4)  # runs before the module's callback
    """,
    "with block left by an exception at exit": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        try:
            with listener:
                raise RuntimeError
        except RuntimeError:
            pass
    """,
    "foreign thread delivering": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        listener.on(lambda event: time.sleep(0.001))
        seam.deliver(listener, DETECTED, count=1000000)
        time.sleep(0.05)
    """,
    "foreign thread delivering, listener released": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        seam.deliver(listener, DETECTED, count=100, interval_ms=5)
        del listener
        time.sleep(0.05)
    """,
    # CPython ends daemon threads at exit wherever they are, here inside a
    # handler that runs inside a method.
    "daemon threads inside methods": """
        listener = quorvel.Listener()
        listener.on(Noisy())
        def loop():
            while True:
                listener.request_permissions()
        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
    """,
    "foreign thread inside a slow handler": """
        listener = quorvel.Listener()
        inside = threading.Event()
        def slow(event):
            inside.set()
            time.sleep(0.05)
        listener.on(slow)
        listener.on(Noisy())
        seam.deliver(listener, DETECTED, count=1000000)
        inside.wait(10)
    """,
    "many listeners started": """
        listeners = [quorvel.Listener() for _ in range(100)]
        for listener in listeners:
            listener.on(Noisy())
            listener.start()
    """,
    "daemon thread waiting for a recorder lock": """
        listener = quorvel.Listener()
        def stop_action():
            time.sleep(0.3)
        seam.begin_recording(listener, stop_action)
        seam.deliver(listener, 2)  # Ended: runs the stop action under the state lock
        time.sleep(0.05)
        threading.Thread(target=listener.stop, daemon=True).start()
        time.sleep(0.05)
    """,
}


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("how", ["end of script", "sys.exit"])
def test_exit_status_is_zero(state: str, how: str) -> None:
    code = PRELUDE + textwrap.dedent(STATES[state])
    if how == "sys.exit":
        code += "sys.exit(0)\n"
    for result in run_repeatedly(code):
        assert (result.returncode, result.stderr) == (0, "")


# Exits asked for by a handler: the code, then the status and the output
# the process must end with.
HANDLER_EXITS = {
    "sys.exit inside start()": (
        """
        listener = quorvel.Listener()
        listener.on(lambda event: sys.exit(3))
        listener.on(lambda event: print("next handler", flush=True))
        listener.start()
        print("after", flush=True)
        listener.stop()
        """,
        0,
        "next handler\nafter\n",
    ),
    "sys.exit on a foreign thread": (
        """
        listener = quorvel.Listener()
        calls = []
        def leave(event):
            calls.append(event["kind"])
            sys.exit(3)
        listener.on(leave)
        seam.finish(seam.deliver(listener, DETECTED, count=3))
        print(len(calls), flush=True)
        """,
        0,
        "3\n",
    ),
    "os._exit inside start()": (
        """
        listener = quorvel.Listener()
        listener.on(lambda event: os._exit(7))
        listener.start()
        print("not reached", flush=True)
        """,
        7,
        "",
    ),
    "os._exit on a foreign thread": (
        """
        listener = quorvel.Listener()
        listener.on(lambda event: os._exit(7))
        seam.finish(seam.deliver(listener, DETECTED))
        print("not reached", flush=True)
        """,
        7,
        "",
    ),
    "os._exit while another foreign thread delivers": (
        """
        busy = quorvel.Listener()
        busy.on(Noisy())
        busy.start()
        seam.deliver(busy, DETECTED, count=1000000)
        time.sleep(0.05)
        leaving = quorvel.Listener()
        leaving.on(lambda event: os._exit(5))
        seam.finish(seam.deliver(leaving, DETECTED))
        print("not reached", flush=True)
        """,
        5,
        "",
    ),
}


@pytest.mark.parametrize("case", HANDLER_EXITS)
def test_exit_from_inside_a_handler(case: str) -> None:
    code, status, stdout = HANDLER_EXITS[case]
    for result in run_repeatedly(PRELUDE + textwrap.dedent(code)):
        assert (result.returncode, result.stdout, result.stderr) == (status, stdout, "")


# Faults that showed at exit only now and then: each case runs
# QUORVEL_EXIT_FAULT_REPEAT times (two at a time), and every run must end
# with status 0 and nothing on stderr. The default, 6, keeps the suite's run
# under a minute here; scripts/long-run.sh makes it 20.
FAULT_REPEAT = int(os.environ.get("QUORVEL_EXIT_FAULT_REPEAT", "6"))

LETS_LOCK_GO = """
class LetsLockGo:
    # A finaliser that lets the interpreter lock go, as closing a file or a
    # socket does. A daemon thread that asks for the lock back after
    # finalisation began is ended by CPython with forced unwinding, which
    # must be able to pass every frame of the module it is in.
    def __del__(self):
        time.sleep(0.0001)

class Handler(LetsLockGo):
    # A handler whose release runs that finaliser.
    def __call__(self, event):
        pass

def daemons(body, count=2):
    for _ in range(count):
        threading.Thread(target=lambda: [body() for _ in iter(int, 1)], daemon=True).start()
    time.sleep(0.05)
"""

# Releases of Python references that run such a finaliser, on daemon threads
# looping while the main thread ends.
RELEASES_AT_EXIT = {
    "handler result": """
        listener = quorvel.Listener()
        listener.on(lambda event: LetsLockGo())
        daemons(listener.request_permissions)
    """,
    "exception raised with a local alive": """
        def raising(event):
            local = LetsLockGo()
            raise ValueError(event["kind"])
        listener = quorvel.Listener()
        listener.on(raising)
        daemons(listener.request_permissions)
    """,
    "object stored in the event dict": """
        listener = quorvel.Listener()
        listener.on(lambda event: event.update(kept=LetsLockGo()))
        daemons(listener.request_permissions)
    """,
    "callable released with its listener": """
        def churn():
            listener = quorvel.Listener()
            listener.on(Handler())
            listener.request_permissions()
        daemons(churn)
    """,
    # The polling thread drops the recorders; the daemon threads' entries
    # into the module perform the parked releases.
    "pending releases": """
        def churn():
            listener = quorvel.Listener()
            listener.on(Handler())
            listener.start()
            listener.stop()
        daemons(churn)
        time.sleep(0.35)
    """,
    # The exit callback has closed the gate and waits for a native thread
    # that runs a recording's stop action under the recorder's state lock;
    # then a daemon thread waits for that lock. It must let the interpreter
    # lock go, or the native thread, and the exit, wait forever.
    "stop() waiting for the state lock after the exit began": """
        listener = quorvel.Listener()
        in_action = threading.Event()
        def stop_action():
            in_action.set()
            time.sleep(0.3)
        seam.begin_recording(listener, stop_action)
        seam.deliver(listener, 2)  # Ended: runs the stop action under the state lock
        in_action.wait(10)
        def late_stop():
            time.sleep(0.1)  # by then the exit callback waits for the native thread
            listener.stop()
        threading.Thread(target=late_stop, daemon=True).start()
    """,
    # A legacy subinterpreter owns the module and outlives the main
    # interpreter's exit, while a native thread keeps delivering into it.
    "subinterpreter owns the module": """
        try:
            import _interpreters
            interpreter = _interpreters.create("legacy")
            run = lambda code: _interpreters.run_string(interpreter, code)
        except ImportError:
            import _xxsubinterpreters
            interpreter = _xxsubinterpreters.create(isolated=False)
            run = lambda code: _xxsubinterpreters.run_string(interpreter, code)
        run("import sys; sys.path[:0] = " + repr(sys.path[:3]) + '''
    import time
    from conftest import SEAM_PRELUDE, DETECTED, quorvel
    exec(SEAM_PRELUDE)
    listener = quorvel.Listener()
    listener.on(lambda event: time.sleep(0.0001))
    seam.deliver(listener, DETECTED, count=1000000)
    time.sleep(0.02)
    ''')
        time.sleep(0.05)
    """,
}


@pytest.mark.parametrize("case", RELEASES_AT_EXIT)
def test_exit_with_daemon_threads_inside_the_module(case: str) -> None:
    code = PRELUDE + LETS_LOCK_GO + textwrap.dedent(RELEASES_AT_EXIT[case])
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda _: run_child(code), range(FAULT_REPEAT)))
    failures = [(r.returncode, r.stderr[-300:]) for r in results if (r.returncode, r.stderr) != (0, "")]
    assert not failures, f"{len(failures)} of {FAULT_REPEAT} runs: {failures[:3]}"


def test_pending_releases_are_made_at_exit(tmp_path: Path) -> None:
    # The recorder dies on the polling thread, which parks the handler; no
    # entry into the module follows. The exit callback must release it while
    # the interpreter is whole, so that its buffered file is flushed.
    out = tmp_path / "events.txt"
    result = run_child(
        PRELUDE
        + f"""
class Writer:
    def __init__(self):
        self.file = open({str(out)!r}, "w")
    def __call__(self, event):
        self.file.write(event["kind"] + "\\n")
listener = quorvel.Listener()
listener.on(Writer())
listener.start()
listener.stop()
del listener
while seam.live_polling_threads():
    time.sleep(0.01)
assert seam.pending_releases() == 1
"""
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert out.read_text() == "PermissionsGranted\n"
