"""Sound never waits: a host that stalls, a display or a client file that
never answers, costs the recording nothing, and stop() is finished on every
path.

The scene of test_stop.py: tone A feeds the fake microphone, the meeting app
("zoom") captures it and plays tone B, both without a break. A recording of
it must then hold no silent stretch longer than MAX_SILENCE in either track,
whatever the host's handlers or the display did meanwhile. Python face only:
the stalls are a Python host's (a handler that sleeps, a thread that keeps
the interpreter lock).
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Iterator

import numpy as np
import pytest

from conftest import FAKE_MIC, GRACE, MIC_FEED, TIMEOUT, plain_env
from test_recording import _clients_of_capture
from test_stop import A, B, finished_files, send
from wav_check import assert_tones, longest_silence, window

# Longer than the recording's own buffering ever was (the hold of the mixer
# and the server's queue: about 0.35 s), so that a stall of the sound thread
# would show; short enough to keep the suite's time. A stall of 4 s silenced
# 3.65 s of a recording when the handlers ran on the thread that reads sound.
STALL = 4.0
MAX_SILENCE = 0.2
# The start and the end of a file are left out of the silence check: the
# captures start one after the other, and the stop cuts them.
EDGE = 0.3
# The tones' players ask for half a second of buffer: a player with the apps'
# usual 20 ms runs dry whenever a loaded machine keeps it (or the server's
# sink) off the cores for longer, and its tone then breaks before it reaches
# the library. A microphone does not break so, and the silence checked for is
# the library's.
STEADY = ("--buffer-frames", "24000")


@pytest.fixture(autouse=True)
def python_face(face):
    if face != "python":
        pytest.skip("the stalls are a Python host's")


@pytest.fixture
def mic(server, start_app):
    return start_app(server, "mic-feed", capture=None, play=A, sink=MIC_FEED, extra=STEADY)


def assert_unbroken(ready: dict[str, Any]) -> None:
    """Both tracks hold their tone without a silent stretch."""
    wavs = finished_files(ready)
    for track, tone, other in (("self", A, B), ("others", B, A)):
        inner = window(wavs[track], EDGE, -EDGE)
        silence = longest_silence(inner)
        assert silence <= MAX_SILENCE, (
            f"{track}: {silence:.2f} s of silence in {inner.duration:.2f} s")
        assert_tones(wavs[track], present=[tone], absent=[other])


# -- a host that stalls --------------------------------------------------------------

@pytest.mark.parametrize("stall", [
    ("--sleep-on", "RecordingStarted"),   # a handler that sleeps
    ("--hold-gil-on", "MeetingDetected"),  # another thread keeps the interpreter lock
], ids=["sleeping handler", "interpreter lock held"])
def test_a_stalled_host_loses_no_sound(server, mic, start_app, start_host, out, stall):
    flag, kind = stall
    host = start_host(server, "--output-dir", str(out), "--record-on-detect",
                      flag, f"{kind}:{STALL}")
    start_app(server, "zoom", capture=FAKE_MIC, play=B, extra=STEADY)
    host.wait_for("RecordingStarted", timeout=TIMEOUT + STALL)
    host.settle(STALL + 1.0)
    stopped = send(host, "stop")
    ready = host.wait_for("RecordingReady", timeout=0)
    assert host.events.index(ready) < stopped["index"], "stop returned first"
    assert_unbroken(ready)
    assert "Error" not in host.kinds(), host.of("Error")
    host.stop()


def test_the_meeting_ends_its_recording_while_the_host_stalls(server, mic, start_app, start_host,
                                                              out):
    # The app leaves while a handler sleeps through twice STALL: the
    # recording ends with the meeting (the grace after the app's last
    # stream), not when the host's thread comes back to the meeting's end,
    # so the files do not go on with the silence after the app.
    stall = 2 * STALL
    host = start_host(server, "--output-dir", str(out), "--record-on-detect",
                      "--sleep-on", f"RecordingStarted:{stall}")
    app = start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("RecordingStarted", timeout=TIMEOUT)
    host.settle(1.0)  # the app plays on while the handler sleeps
    app.exit()
    ready = host.wait_for("RecordingReady", timeout=stall + GRACE + TIMEOUT)
    others = finished_files(ready)["others"]
    samples = np.abs(others.samples.astype(np.float64))
    sound = np.flatnonzero(samples > 0.1 * samples.max())
    assert samples.max() > 0 and sound.size, "others holds none of the app's sound"
    last_sound = sound[-1] / others.sample_rate
    after = others.duration - last_sound
    # The grace and the loop's round; the stall would add some 6 s more.
    assert after < GRACE + STALL / 2, f"{after:.2f} s of the file after the app's sound"
    host.stop()


# -- a display that never answers ----------------------------------------------------

@pytest.fixture
def mute_display() -> Iterator[dict[str, str]]:
    """DISPLAY names a socket that accepts connections and never answers.

    It is the abstract socket libxcb tries first for display :N (libxcb takes
    no socket path in DISPLAY), so no file of the machine's X11 directory is
    touched; N is the first free from 600 on."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for number in range(600, 700):
        try:
            listener.bind(f"\0/tmp/.X11-unix/X{number}")
            break
        except OSError:
            continue
    else:
        pytest.skip("no free display number")
    listener.listen(16)
    listener.settimeout(0.1)
    accepted: list[socket.socket] = []
    done = threading.Event()

    def accept() -> None:
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield {"DISPLAY": f":{number}"}
    done.set()
    thread.join()
    # The display was asked (the title thread connected), or the case
    # proved nothing.
    assert accepted, "nobody connected to the display"
    for conn in accepted:
        conn.close()
    listener.close()


@pytest.fixture
def stopped_xvfb() -> Iterator[dict[str, str]]:
    """A real Xvfb, stopped with SIGSTOP once the test's meeting is on."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    read, write = os.pipe()
    # Without the sanitizer settings of the process under test: they are not
    # the server's (a preloaded runtime ends it before it says its display).
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL,
                            env=plain_env(dict(os.environ)))
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    assert number.strip(), "Xvfb did not start"
    yield {"DISPLAY": f":{number.decode().strip()}", "_XVFB_PID": str(proc.pid)}
    proc.send_signal(signal.SIGCONT)
    proc.terminate()
    proc.wait(timeout=TIMEOUT)


@pytest.mark.parametrize("display", ["mute_display", "stopped_xvfb"])
def test_a_display_that_never_answers_costs_titles_only(request, server, mic, start_app,
                                                        start_host, out, display):
    env = request.getfixturevalue(display)
    xvfb = env.pop("_XVFB_PID", None)
    host = start_host(server, "--output-dir", str(out), "--record-on-detect", extra_env=env)
    app = start_app(server, "zoom", capture=FAKE_MIC, play=B, extra=STEADY)
    host.wait_for("MeetingDetected")
    if xvfb:
        # The title thread has had its first look (it looks once a second).
        host.settle(1.5)
        os.kill(int(xvfb), signal.SIGSTOP)
    host.wait_for("RecordingStarted")
    host.settle(2.5)
    app.exit()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    ready = host.wait_for("RecordingReady")
    # The recording ran to the meeting's end (the app's last sound, then the
    # grace period's silence): only its first seconds are checked.
    wavs = finished_files(ready)
    for track, tone in (("self", A), ("others", B)):
        inner = window(wavs[track], EDGE, 2.5)
        assert longest_silence(inner) <= MAX_SILENCE, track
        assert_tones(inner, present=[tone])
    stopped = send(host, "stop")
    assert host.kinds()[stopped["index"]:] == [], "stop raised events for an ended meeting"
    host.stop()


# -- client files that never answer ---------------------------------------------------

class StalledFiles:
    """The clients' libpulse files (client.conf, read when a connection is
    made, and the cookie, read while it is set up) made FIFOs that nobody
    writes to, as a home on a network mount that has stalled holds whoever
    opens them; release() gives them their contents back. The test's own
    tools read copies meanwhile."""

    def __init__(self, server) -> None:
        self.server = server
        self.paths = [server.dir / "client.conf",
                      server.dir / "client-config" / "pulse" / "cookie"]
        self.saved = [path.with_name(path.name + ".saved") for path in self.paths]
        self.contents = [path.read_bytes() for path in self.paths]
        for path, saved in zip(self.paths, self.saved):
            shutil.copyfile(path, saved)
        server.tool_env = {"PULSE_CLIENTCONFIG": str(self.saved[0]),
                           "PULSE_COOKIE": str(self.saved[1])}
        self.stalled = False

    def stall(self) -> None:
        for path in self.paths:
            path.unlink()
            os.mkfifo(path, 0o600)
        self.stalled = True

    @staticmethod
    def held(pid: int) -> bool:
        """Whether a thread of process `pid` waits in the open() of a FIFO
        for a writer (asking the FIFO itself would let it through)."""
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                if (task / "wchan").read_text() == "wait_for_partner":
                    return True
            except OSError:
                continue
        return False

    def release(self) -> None:
        if not self.stalled:
            return
        self.stalled = False
        # A writer lets a waiting open() through; the files are back in
        # place before their contents come and the writers close, so that
        # whoever opens one afterwards reads the file.
        fds = [os.open(path, os.O_RDWR) for path in self.paths]
        for path, content in zip(self.paths, self.contents):
            tmp = path.with_name(path.name + ".back")
            tmp.write_bytes(content)
            os.replace(tmp, path)
        for fd, content in zip(fds, self.contents):
            os.write(fd, content)
            os.close(fd)


@pytest.fixture
def stalled_files(server) -> Iterator[StalledFiles]:
    files = StalledFiles(server)
    yield files
    files.release()
    server.tool_env = {}


def test_client_files_that_never_answer_hold_only_the_capture_being_made(
        server, mic, start_app, start_host, out, stalled_files):
    # 1.5 s in, the clients' files stall and the server closes the capture of
    # the app's playback: it is made again on a new connection, whose setup
    # waits in an open() of a file that never answers. The microphone's
    # capture goes on meanwhile, and a stop finishes the recording while the
    # file still holds the new connection. (A sound thread held there loses
    # no sound the server keeps for it, but runs no stop, no end and no
    # event until the file answers.)
    host = start_host(server, "--output-dir", str(out), "--record-on-detect")
    start_app(server, "zoom", capture=FAKE_MIC, play=B, extra=STEADY)
    host.wait_for("RecordingStarted")
    host.settle(1.5)
    capture = "quorvel: meeting playback"
    clients = _clients_of_capture(server, capture)
    assert len(clients) == 1, f"captures named {capture}: {clients}"
    stalled_files.stall()
    server.kill_client(clients[0])
    deadline = time.monotonic() + TIMEOUT
    while not stalled_files.held(host.proc.pid):
        assert time.monotonic() < deadline, "no connection was made again"
        time.sleep(0.05)
    host.settle(2.0)
    stopped = send(host, "stop")
    ready = host.wait_for("RecordingReady", timeout=0)
    assert host.events.index(ready) < stopped["index"], "stop returned first"
    assert stalled_files.held(host.proc.pid), "the stop waited for the stalled file"
    wavs = finished_files(ready)
    inner = window(wavs["self"], EDGE, -EDGE)
    silence = longest_silence(inner)
    assert silence <= MAX_SILENCE, f"self: {silence:.2f} s of silence in {inner.duration:.2f} s"
    assert_tones(wavs["self"], present=[A], absent=[B])
    # The app's tone until its capture was closed; nothing stood in after.
    assert_tones(window(wavs["others"], EDGE, 1.2), present=[B], absent=[A])
    assert "Error" not in host.kinds(), host.of("Error")
    host.stop()


# -- stop is finished on every path --------------------------------------------------

def test_two_stops_at_once_both_wait_for_the_recording(server, mic, start_app, start_host, out):
    host = start_host(server, "--output-dir", str(out), "--record-on-detect")
    start_app(server, "zoom", capture=FAKE_MIC, play=B, extra=STEADY)
    host.wait_for("RecordingStarted")
    host.settle(1.5)
    send(host, "stop2")
    second = host.wait_returned("stop2", 2)
    first = host.wait_returned("stop2", 1)
    ready = host.wait_for("RecordingReady", timeout=0)
    for returned in (first, second):
        assert host.events.index(ready) < returned["index"], "a stop returned first"
    assert_unbroken(ready)
    host.stop()


def test_stop_meeting_the_meetings_own_end_waits_for_the_recording(server, mic, start_app,
                                                                   start_host, out):
    """The recorder drops the recording at MeetingEnded; a stop() that comes
    while that event's handler runs still waits for the files."""
    host = start_host(server, "--output-dir", str(out), "--record-on-detect",
                      "--sleep-on", "MeetingEnded:0.5")
    app = start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("RecordingStarted")
    host.settle(1.5)
    app.exit()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    stopped = send(host, "stop")
    ready = host.wait_for("RecordingReady", timeout=0)
    assert host.events.index(ready) < stopped["index"], "stop returned first"
    finished_files(ready)
    host.stop()


def test_listeners_stopping_each_other_end_and_exit(server, start_app, start_host, out):
    """Each listener's MeetingDetected handler stops the other: every such
    stop returns (within the stop's bound), and the process exits."""
    host = start_host(server, "--listeners", "2", "--stop-other-on-detect",
                      "--output-dir", str(out))
    start_app(server, "zoom", capture=FAKE_MIC)
    host.wait_for("MeetingDetected")
    # The first handler may stop the other listener before its report: then
    # one stop. Where the two reports crossed, both handlers stop.
    host.settle(1.0)

    def unanswered() -> list[int]:
        return [i for i in (0, 1) if host.of("MeetingDetected", listener=i)
                and not any(r["command"] == f"stop-other {i}" for r in host.returned)]

    deadline = time.monotonic() + TIMEOUT
    while unanswered() and time.monotonic() < deadline:
        host.settle(0.1)
    assert not unanswered(), f"handlers of listeners {unanswered()} never returned"
    host.stop()
