"""Process exit in every state a listener can be in: the process must end
with status 0, write nothing to stderr, and not hang."""

from __future__ import annotations

import textwrap

import pytest

from conftest import run_child

PRELUDE = """
import atexit, sys, threading, time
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
    result = run_child(code)
    assert (result.returncode, result.stderr) == (0, "")
