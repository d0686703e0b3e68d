"""Shared fixtures for the tests of the quorvel extension module.

The tests run against the module built with its test seam (the CMake option
QUORVEL_TEST_SEAM): extra exported C functions, reached through ctypes, that
build events of every kind and deliver meeting reports from native threads.
scripts/test-python.sh builds it and names its directory in
QUORVEL_TEST_MODULE_DIR.
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any, Callable

import pytest

REPO = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("QUORVEL_TEST_MODULE_DIR", REPO / "build" / "python" / f"py{sys.version_info[0]}.{sys.version_info[1]}" / "seam" / "python"))

if not any(MODULE_DIR.glob("quorvel*.so")):
    raise pytest.UsageError(
        f"no test build of the quorvel module in {MODULE_DIR}; "
        "run scripts/test-python.sh or set QUORVEL_TEST_MODULE_DIR"
    )
sys.path.insert(0, str(MODULE_DIR))

import quorvel  # noqa: E402

# Report kinds of the seam's injector, as the monitor names them.
DETECTED, UPDATED, ENDED, SPEAKERS = 0, 1, 2, 3

# How long any wait in these tests may take before it counts as a hang.
# Sanitized runs (scripts/test-python-sanitized.sh) are several times slower
# and scale it with QUORVEL_TEST_TIMEOUT_FACTOR.
SLOWDOWN = float(os.environ.get("QUORVEL_TEST_TIMEOUT_FACTOR", "1"))
TIMEOUT = 20.0 * SLOWDOWN


class Seam:
    """The module's test-only entry points."""

    def __init__(self, path: str) -> None:
        lib = ctypes.PyDLL(path)
        try:
            lib.quorvel_test_inject
        except AttributeError:
            raise pytest.UsageError(f"{path} was built without QUORVEL_TEST_SEAM") from None
        obj, c_int, c_ll = ctypes.py_object, ctypes.c_int, ctypes.c_longlong
        sig = {
            "event_dict": ([c_int, obj], obj),
            "inject": ([obj, c_int, obj, c_int, c_int], c_ll),
            "go": ([c_ll], c_int),
            "join": ([c_ll, ctypes.c_double], c_int),
            "live_polling_threads": ([], c_int),
            "pending_releases": ([], ctypes.c_ssize_t),
            "begin_recording": ([obj, obj], c_int),
            "count_events": ([obj], c_int),
            "counted_events": ([], c_ll),
            "raise_recorder_error": ([c_int, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint], obj),
            "add_failing_handler": ([obj, c_int], c_int),
        }
        for name, (argtypes, restype) in sig.items():
            fn = getattr(lib, f"quorvel_test_{name}")
            fn.argtypes, fn.restype = argtypes, restype
            setattr(self, name, fn)

    def deliver(
        self,
        listener: quorvel.Listener,
        kind: int,
        app: str | bytes = "app",
        pid: int = 0,
        title: str | None = None,
        speakers: list[str] | None = None,
        count: int = 1,
        interval_ms: int = 0,
        start: bool = True,
    ) -> int:
        """Starts a native thread that reports `count` meetings to `listener`."""
        thread: int = self.inject(listener, kind, (app, pid, title, speakers or []), count, interval_ms)
        if start:
            self.go(thread)
        return thread

    def finish(self, thread: int) -> None:
        """Waits for an injecting thread; a thread that does not end is a hang."""
        assert self.join(thread, TIMEOUT) == 1, "the delivering thread did not finish"

    def wait_for_polling_threads(self) -> None:
        deadline = time.monotonic() + TIMEOUT
        while self.live_polling_threads() != 0:
            assert time.monotonic() < deadline, "a polling thread did not end"
            time.sleep(0.02)


@pytest.fixture(scope="session")
def seam() -> Seam:
    return Seam(quorvel.__file__)


@pytest.fixture
def settled(seam: Seam) -> None:
    """No polling thread of an earlier test alive and no release pending, for
    tests that count them."""
    seam.wait_for_polling_threads()
    quorvel.Listener()  # an entry into the module: performs pending releases
    assert seam.pending_releases() == 0


@pytest.fixture
def listener() -> quorvel.Listener:
    return quorvel.Listener()


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), str(Path(__file__).parent)])
    # Child interpreters are the exit tests: they end with polling threads
    # alive (waiting in the sound server's poll), and clang 14's
    # LeakSanitizer tracer sometimes crashes suspending such threads at exit.
    # Leaks are checked in the suite's own process, not at the children's exit.
    if asan := env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] = asan + ":detect_leaks=0"
    return env


def run_child(
    code: str, *args: str, timeout: float = TIMEOUT, extra_env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter; a child that hangs fails the test."""
    try:
        return subprocess.run(
            [sys.executable, *args, "-c", textwrap.dedent(code)],
            env={**child_env(), **(extra_env or {})},
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"child process hung (killed after {timeout} s); stdout: {e.stdout!r}")


@pytest.fixture
def child() -> Callable[..., subprocess.CompletedProcess[str]]:
    return run_child


# The prelude of child scripts that need the seam.
SEAM_PRELUDE = """
import conftest
seam = conftest.Seam(conftest.quorvel.__file__)
"""


def collect(listener: quorvel.Listener) -> list[dict[str, Any]]:
    events: list[dict[str, Any]] = []
    listener.on(events.append)
    return events
