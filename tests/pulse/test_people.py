"""Speakers and titles from the accessibility bus, with real browsers.

Each case runs in a private session bus (dbus-run-session) with at-spi2-core's
bus launcher, a private Xvfb, a private home and a private sound server.
Chromium or Firefox opens a page of the tests' own (pages/captions.html): it
takes the microphone, so that the meeting is detected, and shows captions in
which names speak in turn. Chromium joins the bus only when it starts with
accessibility on (ACCESSIBILITY_ENABLED=1), Firefox with
GNOME_ACCESSIBILITY=1; the bus's own switch (org.a11y.Status IsEnabled) is
never turned, by the tests or by the library.
"""

from __future__ import annotations

import functools
import os
import shutil
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path
from typing import Callable, Iterator

import pytest

from conftest import FACES, GRACE, SLOWDOWN, TIMEOUT, plain_env
from test_window_titles import display  # noqa: F401  (the private Xvfb)

HERE = Path(__file__).resolve().parent
PAGE = HERE / "pages" / "captions.html"
LAUNCHER = Path("/usr/libexec/at-spi-bus-launcher")
BROWSERS = {"chromium": shutil.which("chromium"), "firefox": shutil.which("firefox-esr")}
# A browser on two busy cores takes long to start and to build its tree.
BROWSER_TIMEOUT = 60.0 * SLOWDOWN



@functools.cache
def built_with_accessibility() -> bool:
    """Whether the build under test has the accessibility source: whether
    the library under test (the Python module, or the libquorvel the C host
    loads) has the code that loads libdbus-1. Read from the file, so that it
    holds for a sanitized module too, which loads only under its runtime."""
    if "python" in FACES:
        module_dir = Path(os.environ["QUORVEL_TEST_MODULE_DIR"])
        paths = sorted(str(p) for p in module_dir.glob("quorvel*.so"))
        assert paths, f"no quorvel module in {module_dir}"
    else:
        host = os.environ["QUORVEL_TEST_C_HOST"]
        linked = subprocess.run(["ldd", host], capture_output=True, text=True, check=True).stdout
        paths = [line.split("=>")[1].split("(")[0].strip() for line in linked.splitlines()
                 if "libquorvel" in line and "=>" in line]
        assert paths, f"the C host loads no libquorvel:\n{linked}"
    return b"libdbus-1.so.3" in Path(paths[0]).read_bytes()


# The browser cases take minutes on two cores: the test scripts run them in
# one plain pass (the Python face under 3.12) and one sanitized pass (the
# Python face under AddressSanitizer), and set QUORVEL_TEST_BROWSERS=0 in
# every other pass of tests/pulse.
BROWSER_PASS = os.environ.get("QUORVEL_TEST_BROWSERS", "1") != "0"

pytestmark = [
    pytest.mark.skipif(not BROWSER_PASS,
                       reason="the browser cases run in another pass (QUORVEL_TEST_BROWSERS=0)"),
    pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed"),
    pytest.mark.skipif(not LAUNCHER.exists(), reason="at-spi2-core is not installed"),
    pytest.mark.skipif(shutil.which("dbus-run-session") is None, reason="dbus is not installed"),
    pytest.mark.skipif("not built_with_accessibility()",
                       reason="built without the accessibility source "
                              "(QUORVEL_WITH_ATSPI=OFF)"),
]


class Session:
    """A private session bus with the accessibility bus's launcher on it."""

    def __init__(self, home: Path) -> None:
        self.home = home
        home.mkdir(parents=True, exist_ok=True)
        self.env = {**plain_env(dict(os.environ)), "HOME": str(home),
                    "XDG_CONFIG_HOME": str(home / ".config"),
                    "XDG_RUNTIME_DIR": str(home / "runtime"),
                    "XDG_CACHE_HOME": str(home / ".cache"),
                    # Whatever a program of the session writes to its
                    # settings stays in its memory.
                    "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "0"}
        (home / "runtime").mkdir(mode=0o700, exist_ok=True)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # The bus lives as long as its child reads its stdin.
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        self.address = self.proc.stdout.readline().strip()
        assert self.address, "no session bus"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.launcher = subprocess.Popen([str(LAUNCHER), "--launch-immediately"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while not self._launched():
            assert time.monotonic() < deadline, "the accessibility bus did not come up"
            time.sleep(0.1)

    def _launched(self) -> bool:
        # Asked of the bus itself, so that the asking starts no launcher.
        done = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                              env=self.env, capture_output=True, text=True)
        return "true" in done.stdout

    def _get(self, *args: str) -> str | None:
        done = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                               "--reply-timeout=2000", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               *args], env=self.env, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    def a11y_address(self) -> str | None:
        return self._get("org.a11y.Bus.GetAddress")

    def switches(self) -> tuple[str | None, str | None]:
        """org.a11y.Status IsEnabled and ScreenReaderEnabled, as read."""
        return tuple(self._get("org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                               f"string:{name}")
                     for name in ("IsEnabled", "ScreenReaderEnabled"))  # type: ignore[return-value]

    def close(self) -> None:
        self.launcher.terminate()
        self.launcher.wait(timeout=TIMEOUT)
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        self.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def session(tmp_path: Path) -> Iterator[Session]:
    bus = Session(tmp_path / "home")
    yield bus
    bus.close()


def page_url(**query: str) -> str:
    return PAGE.as_uri() + "?" + urllib.parse.urlencode(query)


FIREFOX_PREFS = """
user_pref("media.navigator.permission.disabled", true);
user_pref("media.autoplay.default", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("app.update.disabledForTesting", true);
"""


@pytest.fixture
def browser(server, session: Session, display: str,  # noqa: F811
            tmp_path: Path) -> Iterator[Callable[..., subprocess.Popen]]:
    """browser(kind, url, accessible=True): the browser on this server and bus."""
    started: list[subprocess.Popen] = []

    def start(kind: str, url: str, accessible: bool = True,
              wayland: str | None = None) -> subprocess.Popen:
        binary = BROWSERS[kind]
        if binary is None:
            pytest.skip(f"{kind} is not installed")
        env = {**server.client_env(session.env), "DISPLAY": display,
               "DBUS_SESSION_BUS_ADDRESS": session.address, "HOME": str(session.home),
               "XDG_CONFIG_HOME": str(session.home / ".config"),
               "XDG_RUNTIME_DIR": str(session.home / "runtime"),
               "GSETTINGS_BACKEND": "memory"}
        if wayland is not None:
            env.pop("DISPLAY")
            env["WAYLAND_DISPLAY"] = wayland
        profile = tmp_path / f"profile-{kind}-{len(started)}"
        profile.mkdir()
        if kind == "chromium":
            if accessible:
                env["ACCESSIBILITY_ENABLED"] = "1"
            argv = [binary, "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                    "--disable-gpu", "--use-fake-ui-for-media-stream",
                    "--password-store=basic", f"--user-data-dir={profile}",
                    "--window-size=800,600",
                    *(["--ozone-platform=wayland"] if wayland is not None else []), url]
        else:
            if accessible:
                env["GNOME_ACCESSIBILITY"] = "1"
            (profile / "user.js").write_text(FIREFOX_PREFS)
            argv = [binary, "--no-remote", "--profile", str(profile), "--new-instance", url]
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        # The browser's own process group: it and its helpers, nothing else.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=TIMEOUT)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def speaker_lists(host) -> list[list[str]]:
    return [e["speakers"] for e in host.of("SpeakerChanged")]


def turns_text(turns: list[tuple[str, str]]) -> str:
    return "|".join(f"{name}:{text}" for name, text in turns)


# Each case: the browser, the captions area's name and role, and the turns:
# (name as the page writes it, words said). "@" gives the name by an avatar
# image's text alternative.
CASES = {
    "chromium, region": ("chromium", "Captions", "region",
                         [("Alice", "hello there everyone how are you"),
                          ("Zoë Ünal", "ciao a tutti sono qui"),
                          ("@Bob Avatar", "I am only a picture today")]),
    "chromium, translated label": ("chromium", "Sottotitoli", "region",
                                   [("Јован Петровић", "добар дан свима"),
                                    ("@中村 さくら", "こんにちは 皆さん 元気 ですか")]),
    "firefox, log": ("firefox", "Live captions", "log",
                     [("Alice", "hello there everyone how are you"),
                      ("@Zoë Ünal", "ciao a tutti sono qui"),
                      ("中村", "こんにちは 皆さん")]),
    "firefox, translated label": ("firefox", "Untertitel", "region",
                                  [("Jürgen Groß", "guten Morgen zusammen"),
                                   ("@Ana Conceição", "bom dia a todos")]),
}


@pytest.mark.parametrize("kind, label, role, turns", CASES.values(), ids=CASES.keys())
def test_captions_give_the_speakers_in_turn(server, session, browser, start_host, display,  # noqa: F811
                                            kind, label, role, turns):
    before = session.switches()
    host = start_host(server, extra_env={"DBUS_SESSION_BUS_ADDRESS": session.address,
                                         "DISPLAY": display})
    host.wait_for("PermissionsGranted")
    # 4 s between turns: a name must lead the list between its caption's
    # first word and the next speaker's, even on a loaded machine. The first
    # turn 8 s after the microphone opens, as captions come some time after
    # joining: a browser on two busy cores takes seconds to join the bus and
    # to give its page's tree, and a caption said before the area is found
    # counts only if it is the last one (a first sight).
    browser(kind, page_url(label=label, role=role, turns=turns_text(turns), pause="4000",
                           start="8000"))
    detected = host.wait_for("MeetingDetected", timeout=BROWSER_TIMEOUT)
    names = [name.removeprefix("@") for name, _ in turns]
    # Each name in turn, first in the list while it speaks; then nobody.
    for name in names:
        deadline = time.monotonic() + BROWSER_TIMEOUT
        while not any(s and s[0] == name for s in speaker_lists(host)):
            assert time.monotonic() < deadline, f"{name} never spoke: {speaker_lists(host)}"
            host.settle(0.2)
    deadline = time.monotonic() + BROWSER_TIMEOUT
    while not speaker_lists(host) or speaker_lists(host)[-1] != []:
        assert time.monotonic() < deadline, f"the list never emptied: {speaker_lists(host)}"
        host.settle(0.2)
    lists = speaker_lists(host)
    firsts = [s[0] for s in lists if s]
    in_turn = [name for i, name in enumerate(firsts) if i == 0 or firsts[i - 1] != name]
    assert in_turn == names, lists
    # Names exactly as shown, only of the participants, each list without
    # repeats, and no list sent twice in a row.
    assert all(set(s) <= set(names) and len(set(s)) == len(s) for s in lists), lists
    assert all(a != b for a, b in zip(lists, lists[1:])), lists
    events = host.of("SpeakerChanged")
    assert {e["app"] for e in events} == {detected["app"]}
    # The page's title, from X11 and from the bus alike, is reported once.
    assert [e["title"] for e in host.of("MeetingUpdated")] == ["Meet - Weekly sync"]
    host.stop()
    assert session.switches() == before
    assert not (session.home / ".config" / "dconf").exists()


GUARDS = {
    # The bus is on, the browser started without accessibility: not on it.
    "chromium not on the bus": dict(accessible=False, bus=True),
    # The library's process has no session bus at all.
    "no session bus": dict(accessible=True, bus=False),
}


@pytest.mark.parametrize("case", GUARDS.values(), ids=GUARDS.keys())
def test_without_the_bus_nothing_changes(server, session, browser, start_host, display,  # noqa: F811
                                         case):
    before = session.switches()
    extra = {"DISPLAY": display}
    if case["bus"]:
        extra["DBUS_SESSION_BUS_ADDRESS"] = session.address
    host = start_host(server, extra_env=extra)
    host.wait_for("PermissionsGranted")
    browser("chromium", page_url(turns="Alice:hello there|Bob:hi Alice", start="500",
                                 pause="300"), accessible=case["accessible"])
    host.wait_for("MeetingDetected", timeout=BROWSER_TIMEOUT)
    # Long enough for both turns and the first looks at the bus.
    host.settle(8.0 * SLOWDOWN)
    host.stop()
    assert host.of("SpeakerChanged") == []
    # Titles only from X11 as before (a real Chromium's window under an Xvfb
    # without a window manager may give none within the wait).
    assert [e["title"] for e in host.of("MeetingUpdated")] in ([], ["Meet - Weekly sync"])
    assert session.switches() == before
    assert not (session.home / ".config" / "dconf").exists()


@pytest.mark.skipif("python" not in FACES, reason="the doctor is the Python command")
def test_doctor_says_which_meeting_app_is_on_the_bus(server, session, browser, start_host,
                                                     display):  # noqa: F811
    from test_cli import quorvel, server_env

    before = session.switches()
    host = start_host(server, extra_env={"DBUS_SESSION_BUS_ADDRESS": session.address})
    host.wait_for("PermissionsGranted")
    browser("chromium", page_url(turns="Alice:hello"))
    host.wait_for("MeetingDetected", timeout=BROWSER_TIMEOUT)
    on = quorvel({**server_env(server), "DBUS_SESSION_BUS_ADDRESS": session.address}, "doctor")
    assert on.returncode == 0, on.stdout + on.stderr
    assert "Accessibility bus: running, accessibility off; apps on it: Chromium (pid" in on.stdout
    assert "  Chromium is on the bus: its captions give the speakers." in on.stdout
    assert "gsettings set org.gnome.desktop.interface toolkit-accessibility true" in on.stdout
    off = quorvel(server_env(server), "doctor")
    assert off.returncode == 0, off.stdout + off.stderr
    assert "Accessibility bus: not running in this session; speakers are not read." in off.stdout
    host.stop()
    assert session.switches() == before


@pytest.fixture
def wayland(session: Session) -> Iterator[str]:
    """A private headless weston; its socket's name in the session's runtime dir."""
    if shutil.which("weston") is None:
        pytest.skip("weston is not installed")
    name = "wayland-qv"
    proc = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={name}",
                             "--idle-time=0"], env=session.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socket = session.home / "runtime" / name
    deadline = time.monotonic() + TIMEOUT
    while not socket.exists():
        assert proc.poll() is None and time.monotonic() < deadline, "weston did not start"
        time.sleep(0.1)
    yield name
    proc.terminate()
    proc.wait(timeout=TIMEOUT)


def test_a_wayland_window_gives_its_title_from_the_bus(server, session, browser, start_host,
                                                       wayland, tmp_path):
    before = session.switches()
    # No X display anywhere: the title can only come from the bus.
    host = start_host(server, extra_env={"DBUS_SESSION_BUS_ADDRESS": session.address})
    host.wait_for("PermissionsGranted")
    browser("chromium", page_url(title="Meet - Wayland sync"), wayland=wayland)
    host.wait_for("MeetingDetected", timeout=BROWSER_TIMEOUT)
    assert host.wait_for("MeetingUpdated", timeout=BROWSER_TIMEOUT)["title"] == "Meet - Wayland sync"
    host.settle(2.0)  # the next looks find the same title: not sent again
    host.stop()
    assert [e["title"] for e in host.of("MeetingUpdated")] == ["Meet - Wayland sync"]
    assert session.switches() == before
