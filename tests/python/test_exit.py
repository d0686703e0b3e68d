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
