"""README.md's Python quick start, run as a newcomer would copy it: it prints
the start's event, and Ctrl-C ends it cleanly, without a traceback."""

from __future__ import annotations

import ast
import re
import signal
import subprocess
import sys
import time

from conftest import REPO, TIMEOUT, child_env


def test_quickstart_stops_cleanly_on_ctrl_c() -> None:
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    match = re.search(r"^```python\n(.*?)^```$", readme, re.S | re.M)
    assert match is not None, "README.md has no Python block"
    process = subprocess.Popen(
        [sys.executable, "-c", match.group(1)],
        # A terminal shows each print at once (stdout is line-buffered
        # there); through a pipe they would wait for the exit, unless the
        # environment the tests run in happens to set this already.
        env={**child_env(), "PYTHONUNBUFFERED": "1"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # As in a terminal: a runner may pass SIGINT on ignored, and Python
        # then raises no KeyboardInterrupt.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert process.stdout is not None
        # The first line comes from inside start(), before the pause.
        assert ast.literal_eval(process.stdout.readline()) == {"kind": "PermissionsGranted"}
        time.sleep(0.2)  # into signal.pause(), where a user's Ctrl-C finds it
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, err) == (0, "")
