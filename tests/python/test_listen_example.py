"""examples/listen.py: one JSON line per event, and a clean stop."""

from __future__ import annotations

import json
import pathlib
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


NOTICES = "listen: quorvel 0.2.1 listening; Ctrl-C stops\nlisten: stopped\n"


def test_runs_for_given_seconds(tmp_path: pathlib.Path) -> None:
    for flags in (
        ["--seconds", "0.2"],
        ["--seconds", "0", "--auto-record", "--output-dir", str(tmp_path), "--sample-rate", "48000"],
    ):
        code, out, err = finish(start(*flags))
        assert (code, err) == (0, NOTICES)
        # The start's event comes first; a platform layer may report meetings after it.
        events = [json.loads(line) for line in out.splitlines()]
        assert events[0] == {"kind": "PermissionsGranted"}


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("seconds", [[], ["--seconds", "inf"], ["--seconds", "1e12"]])
def test_signal_stops_cleanly(signum: int, seconds: list[str]) -> None:
    process = start(*seconds)
    assert process.stdout is not None and process.stderr is not None
    # The first line arrives once the listener has started, then the notice.
    assert json.loads(process.stdout.readline()) == {"kind": "PermissionsGranted"}
    assert process.stderr.readline() == NOTICES.splitlines(keepends=True)[0]
    time.sleep(0.1)
    process.send_signal(signum)
    code, _, err = finish(process)
    assert (code, err) == (0, NOTICES.splitlines(keepends=True)[1])


MISSING = "<a path that does not exist>"


@pytest.mark.parametrize(
    "flags",
    [
        ["--sample-rate", "-1"],
        ["--sample-rate", "0"],
        ["--sample-rate", "4294967296"],
        ["--sample-rate", "x"],
        ["--seconds", "-1"],
        ["--seconds", "nan"],
        ["--seconds", "x"],
        ["--output-dir", MISSING],
        ["--output-dir", __file__],
    ],
)
def test_bad_flags_are_refused(flags: list[str], tmp_path: pathlib.Path) -> None:
    # A path of the test's own that does not exist: a fixed one, however
    # unlikely, may exist on some machine (/nonexistent is the home of nobody).
    flags = [str(tmp_path / "missing") if flag == MISSING else flag for flag in flags]
    code, out, err = finish(start(*flags))
    assert code == 2 and out == "" and "listen: error:" in err and "Traceback" not in err
