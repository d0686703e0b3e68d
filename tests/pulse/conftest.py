"""Fixtures of the Linux layer's tests against real sound servers.

Every case runs on each server kind (PulseAudio, and PipeWire with its
PulseAudio-compatible server) and through each face, as separate processes:
  python  tests/pulse/py_host.py with the module in QUORVEL_TEST_MODULE_DIR;
  c       the C host in QUORVEL_TEST_C_HOST (built by CMake as pulse_c_host).
QUORVEL_TEST_FACES picks the faces (default "python"), QUORVEL_TEST_SERVERS
the servers (default both). The fake meeting app is QUORVEL_TEST_FAKE_APP, or
else compiled here from fake_app.c. QUORVEL_TEST_TIMEOUT_FACTOR stretches
hang timeouts for sanitized runs.
"""

from __future__ import annotations

import contextlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from servers import FAKE_MIC, MIC_FEED, SPEAKERS, SoundServer  # noqa: E402

FACES = [f for f in os.environ.get("QUORVEL_TEST_FACES", "python").split(",") if f]
SERVERS = [s for s in os.environ.get("QUORVEL_TEST_SERVERS", "pulseaudio,pipewire").split(",") if s]
SLOWDOWN = float(os.environ.get("QUORVEL_TEST_TIMEOUT_FACTOR", "1"))
TIMEOUT = 15.0 * SLOWDOWN
GRACE = 2.0  # the layer's grace period before a meeting without streams ends

# Sanitizer settings belong to the process under test, not to the servers and
# tools started beside it.
_FOREIGN = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
            "UBSAN_OPTIONS")


def plain_env(env: dict[str, str]) -> dict[str, str]:
    return {k: v for k, v in env.items() if k not in _FOREIGN}


@pytest.fixture(scope="session")
def fake_app_binary(tmp_path_factory: pytest.TempPathFactory) -> Path:
    given = os.environ.get("QUORVEL_TEST_FAKE_APP")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("fake_app") / "fake_app"
    subprocess.run(["cc", "-std=c99", "-O2", "-o", str(out), str(HERE / "fake_app.c"),
                    "-lpulse", "-lm"], check=True, env=plain_env(dict(os.environ)))
    return out


@pytest.fixture(scope="session")
def unloadable_libpulse(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory whose libpulse.so.0 is a valid shared library without a
    single libpulse function: dlopen succeeds, every lookup fails."""
    directory = tmp_path_factory.mktemp("no_libpulse")
    source = directory / "empty.c"
    source.write_text("int quorvel_test_not_libpulse;\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(directory / "libpulse.so.0"),
                    str(source)], check=True, env=plain_env(dict(os.environ)))
    return directory


@contextlib.contextmanager
def _running_server(kind: str) -> Iterator[SoundServer]:
    # A short path of its own: socket paths must fit in 108 bytes.
    directory = Path(tempfile.mkdtemp(prefix=f"qv-{kind[:5]}-", dir="/tmp"))
    server = SoundServer(kind, directory)
    server.base_env = plain_env(dict(os.environ))
    try:
        yield server.start()
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="session", params=SERVERS)
def server(request: pytest.FixtureRequest) -> Iterator[SoundServer]:
    """One server of each kind for the whole session."""
    with _running_server(request.param) as srv:
        yield srv


@pytest.fixture
def own_server(server: SoundServer) -> Iterator[SoundServer]:
    """A server of the same kind for one test that may kill it."""
    with _running_server(server.kind) as srv:
        yield srv


class FakeApp:
    def __init__(self, proc: subprocess.Popen[str]) -> None:
        self.proc = proc

    @property
    def pid(self) -> int:
        return self.proc.pid

    def wait_ready(self) -> "FakeApp":
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", f"the fake app did not start: {line!r}"
        return self

    def exit(self) -> None:
        """Ends the app the ordinary way (it disconnects)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=TIMEOUT)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)


@pytest.fixture(scope="session")
def named_fake_app(fake_app_binary: Path,
                   tmp_path_factory: pytest.TempPathFactory) -> Callable[[str], Path]:
    """named_fake_app("zoom") -> a copy of the fake app whose executable is
    named "zoom": /proc/<pid>/exe, and the application.process.binary that
    libpulse derives from it, then say "zoom" (a symbolic link would not)."""
    directory = tmp_path_factory.mktemp("named_apps")

    def named(name: str) -> Path:
        path = directory / name / name
        if not path.exists():
            path.parent.mkdir()
            shutil.copy2(fake_app_binary, path)
        return path

    return named


@pytest.fixture
def start_app(fake_app_binary: Path,
              named_fake_app: Callable[[str], Path]) -> Iterator[Callable[..., FakeApp]]:
    """start_app(server, binary="zoom", capture=FAKE_MIC, play=None, ...)

    exe="zoom" runs a copy named so (with `args` before the options, as in
    `electron /usr/lib/discord/app.asar`); props={key: value} sets client
    properties; helper=True opens the streams in a forked child."""
    started: list[FakeApp] = []

    def start(srv: SoundServer, binary: str | None = "zoom", *, app_name: str | None = None,
              pid: int | None = None, title: str | None = None, capture: str | None = FAKE_MIC,
              play: float | None = None, sink: str | None = None, wait: bool = True,
              exe: str | None = None, args: tuple[str, ...] = (),
              props: dict[str, str] | None = None, helper: bool = False,
              extra: tuple[str, ...] = ()) -> FakeApp:
        """`extra`: more fake_app options (its playback behaviours)."""
        argv = [str(named_fake_app(exe) if exe else fake_app_binary), *args]
        for opt, value in (("--binary", binary), ("--app-name", app_name), ("--pid", pid),
                           ("--title", title), ("--capture", capture), ("--play", play),
                           ("--sink", sink), ("--helper", 1 if helper else None)):
            if value is not None:
                argv += [opt, str(value)]
        for key, value in (props or {}).items():
            argv += ["--prop", f"{key}={value}"]
        argv += extra
        proc = subprocess.Popen(argv, env=srv.client_env(plain_env(dict(os.environ))),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        app = FakeApp(proc)
        started.append(app)
        return app.wait_ready() if wait else app

    yield start
    for app in started:
        app.kill()


class Host:
    """A face under test in its own process; its events arrive as dicts."""

    def __init__(self, argv: list[str], env: dict[str, str], cwd: Path | None = None) -> None:
        # A byte that is not UTF-8 (a face passing on a text as it came) shows
        # as a lone surrogate in the event, for a test to find, rather than
        # ending the reading.
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                     errors="surrogateescape")
        self.events: list[dict[str, Any]] = []
        # The host's word that a command returned, apart from the events:
        # each notes in "index" how many events came before it.
        self.returned: list[dict[str, Any]] = []
        self._queue: queue.Queue[dict[str, Any] | None] = queue.Queue()
        self._seen = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            event = json.loads(line)
            event["time"] = time.monotonic()
            self._queue.put(event)
        self._queue.put(None)

    def _pump(self, timeout: float) -> bool:
        try:
            event = self._queue.get(timeout=timeout)
        except queue.Empty:
            return False
        if event is None:
            self._queue.put(None)
            return False
        if event["kind"] == "Returned":
            event["index"] = len(self.events)
            self.returned.append(event)
        else:
            self.events.append(event)
        return True

    def wait_returned(self, command: str, count: int = 1,
                      timeout: float = TIMEOUT) -> dict[str, Any]:
        """The count-th word that `command` returned, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            found = [r for r in self.returned if r["command"] == command]
            if len(found) >= count:
                return found[count - 1]
            left = deadline - time.monotonic()
            if left <= 0 or (not self._pump(min(left, 0.05)) and self.proc.poll() is not None
                             and self._queue.empty()):
                pytest.fail(f"{command} did not return (#{count}) within {timeout} s; "
                            f"events: {self.kinds()}")

    def wait_for(self, kind: str, count: int = 1, timeout: float = TIMEOUT,
                 **fields: Any) -> dict[str, Any]:
        """The count-th event of `kind` (with these field values), waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.of(kind, **fields)
            if len(found) >= count:
                return found[count - 1]
            left = deadline - time.monotonic()
            if left <= 0 or (not self._pump(min(left, 0.05)) and self.proc.poll() is not None
                             and self._queue.empty()):
                pytest.fail(f"no {kind} {fields} (#{count}) within {timeout} s; "
                            f"events: {self.kinds()}")

    def settle(self, seconds: float) -> None:
        """Collects whatever arrives for `seconds`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self._pump(left)

    def of(self, kind: str | None = None, **fields: Any) -> list[dict[str, Any]]:
        return [e for e in self.events
                if (kind is None or e["kind"] == kind)
                and all(e.get(k) == v for k, v in fields.items())]

    def kinds(self, listener: int | None = 0) -> list[str]:
        return [e["kind"] for e in self.events if listener is None or e["listener"] == listener]

    def stop(self) -> list[dict[str, Any]]:
        """Closes stdin (the host stops its listeners) and collects the rest."""
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        try:
            rc = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the host did not exit after its stop")
        while self._pump(1.0):
            pass
        assert rc == 0, f"the host exited with {rc}"
        return self.events


@pytest.fixture(params=FACES)
def face(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture
def start_host(face: str) -> Iterator[Callable[..., Host]]:
    """start_host(server_or_None, *host_args, extra_env={}) -> Host"""
    hosts: list[Host] = []

    def start(srv: SoundServer | None, *args: str, extra_env: dict[str, str] | None = None,
              env: dict[str, str] | None = None) -> Host:
        if env is None:
            env = dict(os.environ)
            if srv is not None:
                # Only the connection settings change; sanitizer settings stay.
                env = {**env, **srv.client_env(plain_env(dict(os.environ)))}
        env.update(extra_env or {})
        if face == "python":
            argv = [sys.executable, str(HERE / "py_host.py"), *args]
            # With AddressSanitizer preloaded into the interpreter, the
            # exit-time leak check of a child whose monitor thread is still in
            # its loop crashes LeakSanitizer's own tracer (clang 14: "Tracer
            # caught signal 11"), a fault of the tool. ASan and UBSan keep
            # watching these children; leaks of the layer stay covered by the
            # C host, linked with ASan and checked for leaks (ctest).
            if env.get("LD_PRELOAD") and env.get("ASAN_OPTIONS"):
                env["ASAN_OPTIONS"] += ":detect_leaks=0"
        else:
            c_host = os.environ.get("QUORVEL_TEST_C_HOST")
            if not c_host:
                raise pytest.UsageError("QUORVEL_TEST_C_HOST names no C host")
            argv = [c_host, *args]
        host = Host(argv, env)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()


@pytest.fixture
def out(tmp_path: Path) -> Path:
    """An empty output directory for a recording."""
    directory = tmp_path / "out"
    directory.mkdir()
    return directory


@pytest.fixture
def no_server_env(tmp_path: Path) -> dict[str, str]:
    """An environment in which no sound server can be found."""
    env = dict(os.environ)
    (tmp_path / "client.conf").write_text("autospawn = no\n")
    (tmp_path / "runtime").mkdir(mode=0o700)
    env.update(PULSE_SERVER=f"unix:{tmp_path}/absent", PULSE_CLIENTCONFIG=str(tmp_path / "client.conf"),
               XDG_RUNTIME_DIR=str(tmp_path / "runtime"), HOME=str(tmp_path))
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(key, None)
    return env


__all__ = ["FAKE_MIC", "MIC_FEED", "SPEAKERS", "GRACE", "TIMEOUT"]
