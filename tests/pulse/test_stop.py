"""Stop means finished, against real sound servers, through both faces.

stop() returns once the active recording's files are finished and its end
events delivered; no meeting report arrives after it; it forgets the meeting
(with a MeetingEnded), so that a start() afterwards sees only what is true
then; a restart keeps a meeting recorded; a record() racing a meeting's end
records nothing; and a forked child never hangs.

The scene: tone A feeds the fake microphone, the meeting app ("zoom")
captures it and plays tone B. Each case runs once per server kind and face.
"""

from __future__ import annotations

import ast
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from conftest import FACES, FAKE_MIC, GRACE, MIC_FEED, SLOWDOWN, TIMEOUT, Host, plain_env
from wav_check import assert_tones, read_wav

A, B = 440.0, 1000.0
TRACKS = ("mixed", "others", "self")
RECORD_SECONDS = 1.5
# How much of the audio before a stop may be missing from the files.
TAIL = 0.100


@pytest.fixture
def mic(server, start_app):
    # Not a meeting: it only plays into the fake microphone.
    return start_app(server, "mic-feed", capture=None, play=A, sink=MIC_FEED)


def send(host, command: str) -> dict[str, Any]:
    """Sends one command and waits until the host says it returned."""
    count = len([r for r in host.returned if r["command"] == command]) + 1
    host.proc.stdin.write(command + "\n")
    host.proc.stdin.flush()
    return host.wait_returned(command, count)


def after(host, mark: dict[str, Any], kind: str | None = None) -> list[dict[str, Any]]:
    """Listener 0's events that came after `mark` (an event, or a word that a
    command returned), of `kind` if given."""
    start = mark["index"] if mark["kind"] == "Returned" else host.events.index(mark) + 1
    rest = [e for e in host.events[start:] if e["listener"] == 0]
    return [e for e in rest if kind is None or e["kind"] == kind]


def finished_files(ready: dict[str, Any]) -> dict[str, Any]:
    wavs = {t: read_wav(ready[f"{t}_path"]) for t in TRACKS}
    lengths = {t: len(w.samples) for t, w in wavs.items()}
    assert len(set(lengths.values())) == 1, f"the three files differ in length: {lengths}"
    return wavs


def tail_is_sound(wav) -> bool:
    """The last TAIL of the file is not silence next to the rest of it."""
    samples = wav.samples.astype(np.float64)
    tail = samples[-int(TAIL * wav.sample_rate):]
    whole = np.sqrt(np.mean(samples ** 2))
    return bool(np.sqrt(np.mean(tail ** 2)) > 0.1 * whole)


def assert_recorded_until_the_stop(wavs, recorded: float) -> None:
    """Every file holds the `recorded` seconds up to the stop, sound to the end."""
    for track, wav in wavs.items():
        assert wav.duration >= recorded - TAIL, (
            f"{track}: {wav.duration:.3f} s for {recorded:.3f} s recorded")
    assert tail_is_sound(wavs["mixed"]), "the audio before the stop is missing"
    assert_tones(wavs["self"], present=[A], absent=[B])
    assert_tones(wavs["others"], present=[B], absent=[A])


# -- exit ------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["stdin", "SIGINT", "SIGTERM", "exit"])
def test_stop_then_exit_keeps_every_file_whole(server, mic, start_app, start_host, face, out,
                                               how):
    """The host ends right after its stop (or, for "exit", at the Python
    interpreter's exit without a stop): nothing waits for RecordingReady but
    the stop itself."""
    if how == "exit" and face != "python":
        pytest.skip("a C host that exits without quorvel_stop is promised nothing")
    host = start_host(server, "--output-dir", str(out), "--record-on-detect", "--wait-ready", "0")
    start_app(server, "zoom", capture=FAKE_MIC, play=B)
    started = host.wait_for("RecordingStarted")
    host.settle(RECORD_SECONDS)
    stopped_at = time.monotonic()
    if how == "stdin":
        host.proc.stdin.close()
    elif how == "exit":
        host.proc.stdin.write("exit\n")
        host.proc.stdin.close()
    else:
        host.proc.send_signal(getattr(signal, how))
    assert host.proc.wait(timeout=TIMEOUT) == 0
    host.settle(0.5)

    ready = host.wait_for("RecordingReady", timeout=0)
    if how != "exit":
        returned = host.wait_returned("stop", timeout=0)
        assert host.events.index(ready) < returned["index"], "stop returned first"
    wavs = finished_files(ready)
    assert_recorded_until_the_stop(wavs, stopped_at - started["time"])


def printed_dicts(line: str) -> list[dict[str, Any]]:
    """The dicts that one line of the quick start's output holds, in order.

    Its handler prints on two threads at once at the end (stop()'s
    MeetingEnded on the main thread, the recording's end on the monitor
    thread), and print() writes the text and its newline apart, so a line may
    hold two dicts and the next none. Each text is one write, never cut: the
    shortest prefix ending in a brace that parses is the whole first dict.
    """
    text, found = line.strip(), []
    while text:
        for end in (i + 1 for i, c in enumerate(text) if c == "}"):
            try:
                value = ast.literal_eval(text[:end])
            except (SyntaxError, ValueError):
                continue
            found.append(value)
            text = text[end:]
            break
        else:
            raise ValueError(f"not a printed event: {line!r}")
    return found


class QuickStart(Host):
    """The README's Python quick start, run as it is: it prints each event's dict."""

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            for event in printed_dicts(line):
                event.update(time=time.monotonic(), listener=0)
                self._queue.put(event)
        self._queue.put(None)


def readme_quick_start() -> str:
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    start = text.index("```python\n") + len("```python\n")
    return text[start:text.index("```\n", start)]


@pytest.mark.skipif("python" not in FACES, reason="the quick start is Python")
def test_the_readme_quick_start_stops_cleanly_on_sigterm(server, mic, start_app, out, tmp_path):
    """SIGTERM (systemd, docker stop) ends the quick start as Ctrl-C does:
    RecordingReady, and files that hold the audio up to the signal."""
    script = tmp_path / "quick_start.py"
    script.write_text(readme_quick_start())
    env = {**os.environ, **server.client_env(plain_env(dict(os.environ))),
           "PYTHONPATH": str(Path(os.environ["QUORVEL_TEST_MODULE_DIR"]).resolve()), "PYTHONUNBUFFERED": "1"}
    if env.get("LD_PRELOAD") and env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # as for the Python host (conftest.py)
    host = QuickStart([sys.executable, str(script)], env, cwd=out)  # records into its cwd
    try:
        start_app(server, "zoom", capture=FAKE_MIC, play=B)
        started = host.wait_for("RecordingStarted")
        host.settle(RECORD_SECONDS)
        stopped_at = time.monotonic()
        host.proc.send_signal(signal.SIGTERM)
        assert host.proc.wait(timeout=TIMEOUT) == 0
        host.settle(0.5)
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
    ready = host.wait_for("RecordingReady", timeout=0)
    wavs = finished_files({k: str(out / v) for k, v in ready.items() if k.endswith("_path")})
    assert_recorded_until_the_stop(wavs, stopped_at - started["time"])


def test_stop_from_a_handler_on_the_platform_thread(server, mic, start_app, start_host, out):
    """stop() from RecordingStarted's handler cannot wait for its own thread:
    it returns, and the recording is finished right after the handler."""
    host = start_host(server, "--output-dir", str(out), "--record-on-detect", "--stop-on-started",
                      "--wait-ready", "0")
    start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("RecordingStarted")
    ready = host.wait_for("RecordingReady")
    assert ready["main_thread"] is False
    ended = host.wait_for("MeetingEnded")
    assert ended["main_thread"] is False, "the stop ended the meeting on its caller's thread"
    finished_files(ready)
    host.stop()
    assert host.kinds().count("MeetingDetected") == host.kinds().count("MeetingEnded") == 1


# -- reports and meetings after stop ------------------------------------------------

def test_no_report_after_stop_and_one_per_meeting_after_restart(server, start_app, start_host,
                                                                out):
    host = start_host(server, "--auto-record", "--output-dir", str(out))
    stopped = send(host, "stop")
    app = start_app(server, "zoom", capture=FAKE_MIC)
    host.settle(1.0)
    assert after(host, stopped) == [], "reported after stop"

    restarted = send(host, "start")
    host.wait_for("MeetingDetected")
    host.wait_for("RecordingStarted")
    app.exit()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    host.wait_for("RecordingReady")
    host.stop()
    kinds = [e["kind"] for e in after(host, restarted)]
    assert kinds.count("MeetingDetected") == kinds.count("MeetingEnded") == 1, kinds
    assert "Error" not in host.kinds(), host.of("Error")


@pytest.mark.parametrize("app_stays", [False, True], ids=["app quits", "meeting goes on"])
def test_stop_forgets_the_meeting(server, mic, start_app, start_host, out, app_stays):
    """stop() ends the meeting it knew (MeetingEnded); a start() afterwards
    knows only what is true then. A record() sent right after start(), while
    the platform is still connecting, records a meeting in progress."""
    host = start_host(server, "--output-dir", str(out))
    app = start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("MeetingDetected")
    stopped = send(host, "stop")
    assert host.events[stopped["index"] - 1]["kind"] == "MeetingEnded", (
        "stop ended the meeting before it returned")
    if not app_stays:
        app.exit()
    host.proc.stdin.write("start\nrecord\n")
    host.proc.stdin.flush()
    host.wait_returned("record")
    if app_stays:
        host.wait_for("MeetingDetected", count=2)
        host.wait_for("RecordingStarted")
    else:
        host.settle(1.5)
    host.stop()
    rest = [e["kind"] for e in after(host, stopped)]
    assert "Error" not in rest, host.of("Error")
    if app_stays:
        assert rest.count("RecordingReady") == 1, rest
    else:
        assert not {"MeetingDetected", "RecordingStarted"} & set(rest), rest
    assert host.kinds().count("MeetingDetected") == host.kinds().count("MeetingEnded")


def test_restart_keeps_an_auto_recorded_meeting_recorded(server, mic, start_app, start_host,
                                                         out):
    host = start_host(server, "--auto-record", "--output-dir", str(out))
    start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("RecordingStarted")
    host.settle(1.0)
    sent = time.monotonic()
    host.proc.stdin.write("start\n")
    host.proc.stdin.flush()
    first_ready = host.wait_for("RecordingReady")
    second = host.wait_for("RecordingStarted", count=2)
    assert host.events.index(first_ready) < host.events.index(second)
    # The first recording holds the audio up to the restart; the second
    # begins once the new connection has found the meeting again and both
    # captures deliver (about 0.1 s on PipeWire, 0.35 s on PulseAudio, whose
    # first capture fragments come late).
    gap = second["time"] - sent
    assert gap <= 0.8 * SLOWDOWN, f"{gap:.3f} s without a recording"
    first = finished_files(first_ready)
    assert first["mixed"].duration >= sent - host.of("RecordingStarted")[0]["time"] - TAIL
    host.stop()
    assert "Error" not in host.kinds(), host.of("Error")
    assert len(host.of("RecordingReady")) == 2


def test_record_racing_the_meeting_end_records_nothing(server, mic, start_app, start_host, out):
    """A record() from the MeetingEnded handler names a meeting that is over:
    the platform refuses it, and the next meeting is auto-recorded."""
    host = start_host(server, "--auto-record", "--record-on-end", "--output-dir", str(out))
    zoom = start_app(server, "zoom", capture=FAKE_MIC, play=B)
    host.wait_for("RecordingStarted")
    zoom.exit()
    ended = host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    host.wait_for("RecordingReady")
    host.settle(0.5)
    assert after(host, ended, "RecordingStarted") == [], "recorded outside a meeting"
    start_app(server, "discord", capture=FAKE_MIC, play=B)
    host.wait_for("MeetingDetected", app="Discord")
    assert host.wait_for("RecordingStarted", count=2)["app"] == "Discord"
    host.stop()
    assert "Error" not in host.kinds(), host.of("Error")


# -- fork ------------------------------------------------------------------------------

FORK_CHILD = """
import faulthandler, os, sys, threading, warnings
sys.path.insert(0, os.environ["QUORVEL_TEST_MODULE_DIR"])
import quorvel

detected = threading.Event()
listener = quorvel.Listener()
listener.on(lambda e: e["kind"] == "MeetingDetected" and detected.set())
listener.start()
assert detected.wait(TIMEOUT)
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
pid = os.fork()
if pid == 0:
    faulthandler.dump_traceback_later(TIMEOUT, exit=True)  # a hang fails, loudly
    detected.clear()
    listener.record()  # the parent's meeting: nothing to record here
    listener.stop()
    listener.start()   # a monitor of the child's own; libpulse may refuse it here
    detected.wait(1.0)
    listener.record()
    listener.stop()
    os._exit(0)
_, status = os.waitpid(pid, 0)
listener.stop()
print(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_never_hangs(server, start_app, face):
    """The child's listener works, or fails cleanly: libpulse itself refuses
    a connection in the child of a process that used it, so the child may
    detect nothing; it must never hang on what the fork copied."""
    if face != "python":
        pytest.skip("one face is enough: the fork handling is the library's")
    if "thread" in os.environ.get("QUORVEL_SANITIZE", "") or os.environ.get("TSAN_OPTIONS"):
        pytest.skip("ThreadSanitizer cannot start threads in the child of a multi-threaded fork")
    if os.environ.get("ASAN_OPTIONS"):
        pytest.skip("clang 14's AddressSanitizer can hang a child forked while another thread "
                    "allocates")
    start_app(server, "zoom", capture=FAKE_MIC)
    code = textwrap.dedent(FORK_CHILD).replace("TIMEOUT", repr(TIMEOUT))
    env = {**os.environ, **server.client_env(plain_env(dict(os.environ)))}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=3 * TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stderr
