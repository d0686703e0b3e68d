"""Meeting titles from the meeting app's X11 windows, under a private Xvfb.

The windows are the tests' own (x11_window.c): each says which process it
belongs to (_NET_WM_PID) and takes its name from the test. Without a display,
or with one whose windows belong to other processes, nothing changes. A name
that is not UTF-8, or is too long, still gives a title that is.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import Callable, Iterator

import pytest

from conftest import GRACE, TIMEOUT, plain_env

HERE = Path(__file__).resolve().parent
POLL = 1.0  # the layer looks at windows at most once a second

pytestmark = pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed")


@pytest.fixture(scope="session")
def x11_window_binary(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("x11_window") / "x11_window"
    subprocess.run(["cc", "-std=c99", "-O2", "-o", str(out), str(HERE / "x11_window.c"), "-lxcb"],
                   check=True, env=plain_env(dict(os.environ)))
    return out


@pytest.fixture(scope="session")
def display() -> Iterator[str]:
    """A private Xvfb without a window manager; its display name."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                             "-screen", "0", "640x480x24"], pass_fds=(write,),
                            env=plain_env(dict(os.environ)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    proc.terminate()
    proc.wait(timeout=TIMEOUT)


class Window:
    def __init__(self, binary: Path, display: str, pid: int) -> None:
        # A name's lone surrogates ("\udcff") go out as the bytes they stand for.
        self.proc = subprocess.Popen([str(binary), str(pid)],
                                     env={**plain_env(dict(os.environ)), "DISPLAY": display},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8", errors="surrogateescape")
        self._ok()

    def _ok(self) -> None:
        assert self.proc.stdout is not None
        assert self.proc.stdout.readline().strip() == "ok", "the window did not come up"

    def name(self, text: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        self._ok()

    def close(self) -> None:
        if self.proc.poll() is None:
            assert self.proc.stdin is not None
            self.proc.stdin.close()
            self.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def open_window(x11_window_binary: Path, display: str) -> Iterator[Callable[[int], Window]]:
    windows: list[Window] = []

    def open_(pid: int) -> Window:
        window = Window(x11_window_binary, display, pid)
        windows.append(window)
        return window

    yield open_
    for window in windows:
        window.close()


def titles(host) -> list[str]:
    return [e["title"] for e in host.of("MeetingUpdated")]


# A pid the server cannot vouch for: verified against /proc, or only claimed
# (a client that claims to be zoom); the windows of either are the app's.
IDENTITIES = {"verified pid": dict(binary=None, exe="zoom"), "claimed pid": dict(binary="zoom")}


@pytest.mark.parametrize("identity", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_titles_follow_the_apps_window_once_each(server, start_host, start_app, open_window,
                                                 display, identity):
    app = start_app(server, **identity)
    window = open_window(app.pid)
    window.name("Zoom Meeting")  # generic: no title
    stranger = open_window(os.getpid())
    stranger.name("Someone else's call - Zoom")
    host = start_host(server, extra_env={"DISPLAY": display})
    host.wait_for("MeetingDetected")
    host.settle(POLL * 0.6)  # past the meeting's first poll
    assert titles(host) == []
    window.name("Weekly sync - Zoom")
    assert host.wait_for("MeetingUpdated", timeout=POLL + TIMEOUT)["title"] == "Weekly sync"
    window.name("Weekly sync - Zoom")
    window.name("Retro - Zoom")
    assert host.wait_for("MeetingUpdated", count=2, timeout=POLL + TIMEOUT)["title"] == "Retro"
    app.exit()  # the grace period's polls find nothing new
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    host.stop()
    assert titles(host) == ["Weekly sync", "Retro"]
    assert host.kinds() == ["PermissionsGranted", "MeetingDetected", "MeetingUpdated",
                            "MeetingUpdated", "MeetingEnded"]


@pytest.mark.parametrize("with_display", [False, True], ids=["no display", "no window of the app"])
def test_without_the_apps_windows_nothing_changes(server, start_host, start_app, open_window,
                                                  display, with_display):
    app = start_app(server, None, exe="zoom")
    open_window(os.getpid()).name("Someone else's call - Zoom")
    env = {**os.environ, **server.client_env(plain_env(dict(os.environ)))}
    env.pop("DISPLAY", None)
    if with_display:
        env["DISPLAY"] = display
    host = start_host(server, env=env)
    host.wait_for("MeetingDetected")
    host.settle(POLL + 0.5)
    app.exit()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    host.stop()
    assert host.kinds() == ["PermissionsGranted", "MeetingDetected", "MeetingEnded"]


# A window name as any client may set it -> the title: a byte that is not
# UTF-8 becomes U+FFFD; a name past 1 KiB is cut where a character ends (341
# characters of three bytes: the 1024th byte is inside the 342nd).
HOSTILE_NAMES = {
    "byte 0xFF": ("Weekly sync \udcff - Zoom", "Weekly sync \ufffd"),
    "1.2 MB": ("\u4f1a" * 400_000 + " - Zoom", "\u4f1a" * 341),
}


@pytest.mark.parametrize("name, title", HOSTILE_NAMES.values(), ids=HOSTILE_NAMES.keys())
def test_a_hostile_window_name_gives_a_valid_title(server, start_host, start_app, open_window,
                                                   display, name, title):
    app = start_app(server, None, exe="zoom")
    open_window(app.pid).name(name)
    host = start_host(server, extra_env={"DISPLAY": display})
    host.wait_for("MeetingDetected")
    got = host.wait_for("MeetingUpdated", timeout=POLL + TIMEOUT)["title"]
    assert got == title, f"{len(got.encode(errors='surrogateescape'))} bytes: {got[:40]!r}"
    host.stop()
    assert titles(host) == [title]
