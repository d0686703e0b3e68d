"""examples/listen.py: one JSON line per event, and a clean stop."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time

import pytest

from conftest import REPO, TIMEOUT, child_env

EXAMPLE = str(REPO / "examples" / "listen.py")


def start(*args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, EXAMPLE, *args],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(process: subprocess.Popen[str]) -> tuple[int, str, str]:
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the example did not stop")
    return process.returncode, out, err


@pytest.mark.parametrize(
    "flags",
    [
        [],
        ["--auto-record", "--output-dir", "/nonexistent", "--sample-rate", "48000"],
    ],
)
def test_runs_for_given_seconds(flags: list[str]) -> None:
    code, out, err = finish(start("--seconds", "0.2", *flags))
    assert (code, err) == (0, "")
    assert [json.loads(line) for line in out.splitlines()] == [{"kind": "PermissionsGranted"}]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_stops_cleanly(signum: int) -> None:
    process = start()
    assert process.stdout is not None
    # The first line arrives once the listener has started.
    assert json.loads(process.stdout.readline()) == {"kind": "PermissionsGranted"}
    time.sleep(0.1)
    process.send_signal(signum)
    code, out, err = finish(process)
    assert (code, out, err) == (0, "", "")


@pytest.mark.parametrize(
    "flags",
    [["--sample-rate", "-1"], ["--sample-rate", "4294967296"], ["--seconds", "-1"], ["--sample-rate", "x"]],
)
def test_bad_flags_are_refused(flags: list[str]) -> None:
    code, out, err = finish(start(*flags))
    assert code == 2 and out == "" and "error" in err
