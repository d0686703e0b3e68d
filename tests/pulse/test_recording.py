"""Recording a meeting against real sound servers, through both faces.

The scene of every case: tone A feeds the fake microphone; the fake meeting
app ("zoom") captures that microphone and plays tone B into the speakers; a
non-meeting app plays tone C into the same speakers. A recording then holds
A in self, B (and neither A nor C) in others, and A and B in mixed. The
tones are told apart by their share of each file's power (wav_check.py),
never by absolute level.

Each case runs once per server kind and face (see conftest.py).
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, NamedTuple

import numpy as np
import pytest

from conftest import FAKE_MIC, GRACE, MIC_FEED, SPEAKERS, TIMEOUT
from servers import SoundServer
from wav_check import (Wav, assert_tones, clipped, longest_silence, onset, read_wav, tone_levels,
                       window)

A, B, C = 440.0, 1000.0, 2500.0
D, E = 1500.0, 700.0  # the app's second stream; a second microphone
UNSUPPORTED = "system audio tap not yet implemented on this platform"
TRACKS = ("mixed", "others", "self")
# How long a case lets a recording run before ending it.
RECORD_SECONDS = 2.0
NAME = re.compile(r"Zoom-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?-(mixed|others|self)\.wav")
END_KINDS = ["CaptureStatus", "RecordingEnded", "RecordingReady"]


# -- the scene -----------------------------------------------------------------

class Scene:
    """The tones around a meeting on one server, and the host recording it."""

    def __init__(self, srv, start_app: Callable[..., Any], start_host: Callable[..., Any],
                 out: Path) -> None:
        self.srv, self.start_app, self.start_host, self.out = srv, start_app, start_host, out
        # Neither of these is a meeting: they only play.
        start_app(srv, "mic-feed", capture=None, play=A, sink=MIC_FEED)
        start_app(srv, "music-player", capture=None, play=C, sink=SPEAKERS)

    def host(self, *args: str):
        return self.start_host(self.srv, "--output-dir", str(self.out), *args)

    def meeting(self):
        """The meeting app: captures the microphone, plays B."""
        return self.start_app(self.srv, "zoom", capture=FAKE_MIC, play=B)


@pytest.fixture
def scene(server, start_app, start_host, out) -> Scene:
    return Scene(server, start_app, start_host, out)


@pytest.fixture
def own_scene(own_server, start_app, start_host, out) -> Scene:
    """A scene on a server of its own, for a case that kills the server."""
    return Scene(own_server, start_app, start_host, out)


@contextlib.contextmanager
def tmpfs(path: Path, options: str) -> Iterator[Path]:
    """A tmpfs mounted at `path` for the block; skips where mounting is refused."""
    path.mkdir(exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


# -- waiting and checking ---------------------------------------------------------

def first_of(host, *kinds: str, since: int = 0, timeout: float = TIMEOUT) -> dict[str, Any]:
    """The first event of listener 0 whose kind is one of `kinds`, among the
    host's events from index `since` on."""
    deadline = time.monotonic() + timeout
    while True:
        for event in host.events[since:]:
            if event["listener"] == 0 and event["kind"] in kinds:
                return event
        if time.monotonic() > deadline or host.proc.poll() is not None:
            host.settle(0.2)
            found = [e for e in host.events[since:] if e["listener"] == 0 and e["kind"] in kinds]
            if found:
                return found[0]
            pytest.fail(f"none of {kinds} within {timeout} s; events: {host.kinds()}")
        host.settle(0.05)


def recording_started(host, since: int = 0) -> dict[str, Any]:
    """Waits for RecordingStarted; an Error first fails the case at once."""
    event = first_of(host, "RecordingStarted", "Error", since=since)
    if event["kind"] == "Error":
        pytest.fail(f"the recording did not start: {event['message']}")
    return event


def is_audio(event: dict[str, Any]) -> bool:
    # Python gives the kind's name, the C record its number (Audio is 0).
    return event["capture_kind"] in ("Audio", 0)


def recording_events(host) -> list[dict[str, Any]]:
    """Listener 0's events from RecordingStarted on, meeting reports left out."""
    events = [e for e in host.events if e["listener"] == 0]
    kinds = [e["kind"] for e in events]
    assert "RecordingStarted" in kinds, f"no RecordingStarted: {kinds}"
    rest = events[kinds.index("RecordingStarted"):]
    return [e for e in rest if not e["kind"].startswith("Meeting")]


def check_recording_events(host, *, error: str | None = None) -> dict[str, Any]:
    """The recording's events are, in order: RecordingStarted, CaptureStatus
    (Audio, true), [Error naming `error`], CaptureStatus (Audio, false),
    RecordingEnded, RecordingReady; all on the platform thread, all for Zoom.
    Returns RecordingReady."""
    events = recording_events(host)
    expected = ["RecordingStarted", "CaptureStatus"] + (["Error"] if error else []) + END_KINDS
    assert [e["kind"] for e in events] == expected
    started, on, *rest = events
    off, ended, ready = rest[-3:]
    assert is_audio(on) and on["capturing"] is True
    assert is_audio(off) and off["capturing"] is False
    if error:
        assert error in rest[0]["message"], rest[0]["message"]
    for event in events:
        assert event["main_thread"] is False, f"{event['kind']} not on the platform thread"
    assert started["app"] == ended["app"] == ready["app"] == "Zoom"
    return ready


def recorded_files(ready: dict[str, Any], out: Path) -> dict[str, Path]:
    """The three paths of RecordingReady: real files in `out`, named as promised."""
    paths = {t: Path(ready[f"{t}_path"]) for t in TRACKS}
    stems = set()
    for track, path in paths.items():
        assert path.is_absolute() and path.parent.resolve() == out.resolve(), path
        match = NAME.fullmatch(path.name)
        assert match and match.group(2) == track, path.name
        stems.add(path.name[: -len(f"-{track}.wav")])
        assert path.is_file(), path
    assert len(stems) == 1, f"the three files do not share a stem: {stems}"
    return paths


def check_contents(paths: dict[str, Path], rate: int | None, *,
                   min_seconds: float = 1.0) -> dict[str, Wav]:
    wavs = {t: read_wav(p) for t, p in paths.items()}
    for track, wav in wavs.items():
        if rate is not None:
            assert wav.sample_rate == rate, f"{track}: {wav.sample_rate} Hz"
        assert wav.duration >= min_seconds, f"{track}: {wav.duration:.3f} s"
    durations = [w.duration for w in wavs.values()]
    assert max(durations) - min(durations) <= 0.050, f"durations {durations}"
    assert_tones(wavs["self"], present=[A], absent=[B])
    assert_tones(wavs["others"], present=[B], absent=[A, C])
    assert_tones(wavs["mixed"], present=[A, B], absent=[C])
    return wavs


def wav_files(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".wav"))


# -- the cases -------------------------------------------------------------------

@pytest.mark.parametrize("rate", [8000, 16000, 48000])
def test_record_from_the_detected_handler_then_stop(scene, rate):
    host = scene.host("--record-on-detect", "--rate", str(rate))
    scene.meeting()
    host.wait_for("MeetingDetected")
    recording_started(host)
    host.settle(RECORD_SECONDS)
    stopped = time.monotonic()
    host.stop()  # stop() mid-recording; the host waits for RecordingReady
    ready = check_recording_events(host)
    assert ready["time"] - stopped < 5.0
    assert [e["kind"] for e in host.events if e["listener"] == 0][:2] == [
        "PermissionsGranted", "MeetingDetected"]
    check_contents(recorded_files(ready, scene.out), rate)


def test_automatic_recording(scene):
    host = scene.host("--auto-record")  # at the default rate
    scene.meeting()
    recording_started(host)
    host.settle(RECORD_SECONDS)
    host.stop()
    ready = check_recording_events(host)
    check_contents(recorded_files(ready, scene.out), 16000)


@pytest.mark.parametrize("how", ["exit", "kill"])
def test_the_app_going_away_ends_the_recording_with_its_meeting(scene, how):
    host = scene.host("--record-on-detect")
    app = scene.meeting()
    recording_started(host)
    host.settle(RECORD_SECONDS)
    getattr(app, how)()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    ready = host.wait_for("RecordingReady", timeout=GRACE + TIMEOUT)
    host.stop()
    # The meeting's end is the recording's ordinary end, not a failure.
    assert not host.of("Error"), host.of("Error")
    check_recording_events(host)
    # What follows the app's last sound is silence in others, not an error.
    check_contents(recorded_files(ready, scene.out), None)


def test_the_server_killed_mid_recording(own_scene):
    host = own_scene.host("--record-on-detect")
    own_scene.meeting()
    recording_started(host)
    host.settle(RECORD_SECONDS)
    own_scene.srv.kill()
    ready = host.wait_for("RecordingReady")
    host.wait_for("MeetingEnded")
    host.stop()
    check_recording_events(host, error="sound server connection lost")
    paths = recorded_files(ready, own_scene.out)
    wavs = {t: read_wav(p) for t, p in paths.items()}
    durations = [w.duration for w in wavs.values()]
    assert min(durations) >= 1.0 and max(durations) - min(durations) <= 0.050, durations
    assert_tones(wavs["self"], present=[A], absent=[B])


@pytest.mark.parametrize("failure", ["full disk", "directory removed"])
def test_a_failure_mid_recording_keeps_valid_files(scene, tmp_path, failure):
    if failure == "full disk":
        # 48 kHz fills 256 KiB within the first second.
        context = tmpfs(tmp_path / "small", "size=256k")
        rate, cause = "48000", os.strerror(28)  # ENOSPC
    else:
        context = contextlib.nullcontext(tmp_path / "vanishing")
        (tmp_path / "vanishing").mkdir()
        rate, cause = "16000", os.strerror(2)  # ENOENT
    with context as directory:
        host = scene.start_host(scene.srv, "--record-on-detect", "--rate", rate,
                                "--output-dir", str(directory))
        scene.meeting()
        recording_started(host)
        if failure == "directory removed":
            host.settle(1.0)
            shutil.rmtree(directory)
        error = host.wait_for("Error")
        assert cause in error["message"], error["message"]
        ready = host.wait_for("RecordingReady")
        host.stop()
        check_recording_events(host, error=cause)
        if failure == "full disk":
            # Every file keeps a valid header over what reached the disk,
            # and the three end together.
            wavs = {t: read_wav(ready[f"{t}_path"]) for t in TRACKS}
            for track, wav in wavs.items():
                assert wav.duration > 0.1, track
            lengths = {t: len(w.samples) for t, w in wavs.items()}
            assert len(set(lengths.values())) == 1, lengths
            assert_tones(read_wav(ready["self_path"]), present=[A], absent=[B])


def _missing(d: Path) -> Callable[[], None]:
    return lambda: d.mkdir()


def _file_in_place(d: Path) -> Callable[[], None]:
    d.write_text("not a directory")

    def mend() -> None:
        d.unlink()
        d.mkdir()
    return mend


def _read_only(d: Path, stack: contextlib.ExitStack) -> Callable[[], None]:
    if os.geteuid() == 0:  # root writes through permission bits
        stack.enter_context(tmpfs(d, "ro,size=1m"))
        return lambda: subprocess.run(["mount", "-o", "remount,rw", str(d)], check=True)
    d.mkdir()
    d.chmod(0o555)
    return lambda: d.chmod(0o755)


@pytest.mark.parametrize("problem, cause", [
    ("missing", "does not exist"),
    ("not a directory", "not a directory"),
    ("not writable", "not writable"),
])
def test_an_unusable_output_directory_is_reported_and_leaves_nothing(scene, tmp_path, problem,
                                                                      cause):
    directory = tmp_path / "target"
    with contextlib.ExitStack() as stack:
        if problem == "missing":
            mend = _missing(directory)
        elif problem == "not a directory":
            mend = _file_in_place(directory)
        else:
            mend = _read_only(directory, stack)
        host = scene.start_host(scene.srv, "--record-on-detect", "--output-dir", str(directory))
        app = scene.meeting()
        error = first_of(host, "Error", "RecordingStarted")
        assert error["kind"] == "Error", "recording started in an unusable directory"
        assert error["message"] != UNSUPPORTED
        assert "output directory" in error["message"] and cause in error["message"], error
        assert f'"{directory}"' in error["message"], error
        host.settle(0.5)
        assert not host.of("RecordingStarted") and not host.of("RecordingReady")
        assert not directory.is_dir() or wav_files(directory) == []

        # Nothing of the failed attempt remains: the next meeting records.
        mend()
        app.exit()
        host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
        second = len(host.events)
        scene.meeting()
        host.wait_for("MeetingDetected", count=2)
        recording_started(host, since=second)
        host.settle(1.0)
        host.stop()
        ready = host.wait_for("RecordingReady")
        paths = recorded_files(ready, directory)
        assert wav_files(directory) == sorted(p.name for p in paths.values())
        for path in paths.values():
            read_wav(path)


@pytest.mark.parametrize("rate", [0, 10**9])
def test_a_rate_the_server_refuses_is_reported_and_leaves_nothing(scene, rate):
    host = scene.host("--record-on-detect", "--rate", str(rate))
    scene.meeting()
    error = first_of(host, "Error", "RecordingStarted")
    assert error["kind"] == "Error", "recording started at a refused rate"
    assert error["message"] != UNSUPPORTED and error["message"], error
    host.settle(1.0)
    host.stop()
    assert not host.of("RecordingStarted") and not host.of("CaptureStatus")
    assert not host.of("RecordingReady")
    assert wav_files(scene.out) == []


def test_a_name_clash_moves_the_recording_to_the_next_counter(scene):
    # The names hold the local time to the second; occupy every second the
    # recording could start in, through the mixed name only.
    now = time.time()
    taken = {}
    for second in range(-5, 120):
        stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(now + second))
        path = scene.out / f"Zoom-{stamp}-mixed.wav"
        path.write_bytes(b"keep " + stamp.encode())
        taken[path] = path.read_bytes()
    host = scene.host("--record-on-detect")
    scene.meeting()
    recording_started(host)
    # As long as the other recordings whose contents are checked: with both
    # cores busy, the app's playback has reached others over a second after
    # RecordingStarted on PipeWire 1.4 (its tone 0.2 % of a 1.2 s mixed).
    host.settle(RECORD_SECONDS)
    host.stop()
    ready = check_recording_events(host)
    paths = recorded_files(ready, scene.out)
    for track, path in paths.items():
        assert path.name.endswith(f"_2-{track}.wav"), path.name
    for path, content in taken.items():
        assert path.read_bytes() == content, f"{path.name} was overwritten"
    check_contents(paths, 16000)


def test_a_host_killed_mid_recording_leaves_files_that_play(scene):
    host = scene.host("--record-on-detect")
    scene.meeting()
    recording_started(host)
    host.settle(RECORD_SECONDS)
    host.proc.kill()
    host.proc.wait(timeout=TIMEOUT)
    names = wav_files(scene.out)
    assert len(names) == 3 and all(NAME.fullmatch(n) for n in names), names
    for name in names:
        path = scene.out / name
        # Killed at an arbitrary moment, a file may hold one buffer of
        # samples after the counted data; players ignore it.
        wav = read_wav(path, max_uncounted=1 << 20)
        # Everything up to the last sync (about a second) is there.
        assert wav.duration >= RECORD_SECONDS - 1.5, f"{name}: {wav.duration:.3f} s"
        # An independent player reads it to its end.
        played = subprocess.run(["sox", str(path), "-n", "stat"], capture_output=True, text=True)
        assert played.returncode == 0, played.stderr
        length = re.search(r"Length \(seconds\):\s+([\d.]+)", played.stderr)
        assert length and abs(float(length.group(1)) - wav.duration) < 0.01, played.stderr
    self_file = next(n for n in names if n.endswith("-self.wav"))
    assert_tones(read_wav(scene.out / self_file, max_uncounted=1 << 20), present=[A], absent=[B])


# -- the app's playback as real clients make it ---------------------------------

def _record(scene: Scene, seconds: float, *, app_extra: tuple[str, ...] = (),
            during: Callable[[], None] | None = None, after: float = 0.0,
            timed: bool = False) -> tuple[dict[str, Wav], Any]:
    """Records the meeting app (started with `app_extra`) for `seconds`, with
    `during` run `after` seconds in; returns the files and the host. `timed`:
    the app's timed changes count from the recording's start (however long
    detection took under load), not from the app's."""
    host = scene.host("--record-on-detect", "--rate", "16000")
    extra = (*app_extra, "--timed-from-usr1", "1") if timed else app_extra
    app = scene.start_app(scene.srv, "zoom", capture=FAKE_MIC, play=B, extra=extra)
    recording_started(host)
    if timed:
        app.proc.send_signal(signal.SIGUSR1)
    if during is not None:
        host.settle(after)
        during()
        host.settle(seconds - after)
    else:
        host.settle(seconds)
    host.stop()
    ready = check_recording_events(host)
    paths = recorded_files(ready, scene.out)
    wavs = {t: read_wav(p) for t, p in paths.items()}
    durations = {len(w.samples) for w in wavs.values()}
    assert len(durations) == 1, f"the files differ in length: {durations}"
    return wavs, host


def _tone_onset(wav: Wav, hz: float, start: float, *, step: float = 0.1) -> float | None:
    """The start of the first `step`-long window from `start` on in which
    `hz` carries most of the sound, or None."""
    t = start
    while t + step <= wav.duration:
        part = window(wav, t, t + step)
        if part.samples.any() and tone_levels(part, [hz], skip=0)[hz] >= 0.5:
            return t
        t += step
    return None


def _silent_stretch(wav: Wav, start: float, end: float, *, step: float = 0.25) -> float | None:
    """The start of the first `step`-long stretch without any sound between
    `start` and `end` seconds, or None."""
    t = start
    while t + step <= end:
        if not window(wav, t, t + step).samples.any():
            return t
        t += step
    return None


def test_others_holds_every_playback_stream_of_the_app(scene):
    # As a browser does when a page opens the microphone: a new stream
    # (tone D) takes over 2.5 s in, the first falls silent and closes 1.5 s
    # later. others carries both, with no silence between.
    wavs, _ = _record(scene, 6.0, app_extra=("--switch-after", "2.5", "--switch-hz", str(D)),
                      timed=True)
    others = wavs["others"]
    assert_tones(window(others, 0.3, 1.8), present=[B], absent=[A, C, D])
    # Where the new stream takes over: 2.5 s after the recording began at
    # the earliest, later by as long as the signal took to reach the app.
    switch = _tone_onset(others, D, 0.3)
    assert switch is not None and 2.4 <= switch <= others.duration - 1.0, switch
    assert_tones(window(others, switch + 0.3, -0.3), present=[D], absent=[A, B, C])
    assert _silent_stretch(others, 0.3, others.duration - 0.3) is None
    assert_tones(wavs["self"], present=[A], absent=[B, C, D])
    assert_tones(wavs["mixed"], present=[A, B, D], absent=[C])


def test_others_is_silence_until_the_app_plays(scene):
    # Another app (tone C) plays all along; the meeting app plays only 3 s
    # in. Until then others holds nothing at all: no stand-in.
    wavs, _ = _record(scene, 6.0, app_extra=("--play-after", "3"), timed=True)
    others = wavs["others"]
    assert not window(others, 0.0, 2.0).samples.any(), "sound in others before the app played"
    assert_tones(window(others, 4.0, -0.3), present=[B], absent=[A, C])
    assert_tones(wavs["mixed"], present=[A, B], absent=[C])


@pytest.mark.parametrize("browser, capture_name, meeting_name, music_name, music_in_others", [
    # Firefox names a tab's capture and playback streams after the page: a
    # music tab beside the meeting's is another page, not the meeting.
    ("firefox", "Meet - abc-defg-hij", "Meet - abc-defg-hij", "Lofi beats - YouTube", False),
    # Chromium names every stream alike: nothing tells its tabs apart, and
    # every stream of the browser is kept rather than the meeting lost.
    ("chromium", "RecordStream", "Playback", "Playback", True),
], ids=["firefox", "chromium"])
def test_others_holds_only_the_meeting_tab_where_the_browser_names_streams_by_tab(
        scene, browser, capture_name, meeting_name, music_name, music_in_others):
    host = scene.host("--record-on-detect", "--rate", "16000")
    scene.start_app(scene.srv, browser, capture=FAKE_MIC, play=B, title=capture_name,
                    extra=("--play-name", meeting_name, "--tab-hz", str(D),
                           "--tab-name", music_name))
    recording_started(host)
    host.settle(RECORD_SECONDS)
    host.stop()
    ready = host.wait_for("RecordingReady")
    others = read_wav(ready["others_path"])
    if music_in_others:
        assert_tones(others, present=[B, D], absent=[A, C])
    else:
        assert_tones(others, present=[B], absent=[A, C, D])
    assert_tones(read_wav(ready["self_path"]), present=[A], absent=[B, C, D])


def _index_of(srv, kind: str, pid: int) -> str:
    """The index of the fake app's (pid's) sink input or source output."""
    text = srv.pactl("list", kind)
    for block in re.split(r"\n(?=\S)", text):
        match = re.match(r"\w[\w ]*#(\d+)", block)
        if match and f'application.process.id = "{pid}"' in block:
            return match.group(1)
    pytest.fail(f"no {kind} of pid {pid}:\n{text}")


def _move(srv, kind: str, index: str, target: str) -> None:
    """pactl move-<kind> until the server shows the stream on `target`.
    PipeWire 0.3.65 at times accepts a move and leaves the stream where it
    was; the move is then asked again."""
    devices = "sinks" if kind == "sink-input" else "sources"
    target_index = next(line.split()[0] for line in srv.pactl("list", "short", devices).splitlines()
                        if line.split()[1] == target)
    deadline = time.monotonic() + TIMEOUT
    while True:
        srv.pactl(f"move-{kind}", index, target)
        time.sleep(0.1)
        streams = srv.pactl("list", "short", f"{kind}s").splitlines()
        if any(line.split()[:2] == [index, target_index] for line in streams):
            return
        assert time.monotonic() < deadline, f"the server never moved {kind} {index} to {target}"


def _rms(wav: Wav, start: float, end: float) -> float:
    return float(np.sqrt(np.mean(window(wav, start, end).samples.astype(np.float64) ** 2)))


def test_others_follows_the_apps_stream_to_another_sink(own_scene):
    # 3 s in, the app's stream moves to headphones. others holds the app's
    # tone at its level again within a moment (the new capture's start) and
    # from then on, in every stretch: not a fraction of it, not in patches.
    srv = own_scene.srv
    srv.load_module("module-null-sink", "sink_name=headphones")
    host = own_scene.host("--record-on-detect", "--rate", "16000")
    app = own_scene.meeting()
    recording_started(host)
    host.settle(3.0)
    _move(srv, "sink-input", _index_of(srv, "sink-inputs", app.pid), "headphones")
    # Where the move lies in the file, give or take how late the host heard
    # of the start: the margin below covers it.
    moved = time.monotonic() - host.wait_for("RecordingStarted")["time"]
    host.settle(4.0)
    host.stop()
    paths = recorded_files(check_recording_events(host), own_scene.out)
    others = read_wav(paths["others"])
    assert_tones(window(others, 0.5, 2.5), present=[B], absent=[A, C])
    # After the move (and the time a new capture takes to deliver), others
    # holds the app again, on the new sink, at the level it had before.
    after = moved + 1.0
    assert others.duration - after > 2.0, (moved, others.duration)
    assert_tones(window(others, after, -0.3), present=[B], absent=[A, C])
    before = _rms(others, 0.5, 2.5)
    # The last moments are left out: a recording's end cuts its captures at
    # once, so the end of a file may hold less than a full block.
    levels = [_rms(others, t, t + 0.25) / before
              for t in np.arange(after, others.duration - 0.75, 0.25)]
    # The fault this guards against left a fifth of the level (0.17 to 0.21
    # over 3.5 s). A machine loaded beyond its cores stalls the loop that
    # reads the captures now and then, and blocks that come too late are
    # dropped (seen: single quarter seconds at 0.1 to 0.4 of the level,
    # means of 0.67 and more at a load of 15 on 2 cores): the bound is on
    # the mean.
    shown = f"others after the move, as shares of before: {np.round(levels, 2)}"
    assert np.mean(levels) > 0.5, shown
    assert _silent_stretch(others, after, others.duration - 0.3) is None


def test_self_follows_the_apps_capture_to_another_source(own_scene, start_app):
    srv = own_scene.srv
    srv.load_module("module-null-sink", "sink_name=mic_feed2")
    # PipeWire makes a source a moment after it answers the load; a move to a
    # source not made yet is accepted there and does nothing. load_module
    # waits for it.
    srv.load_module("module-remap-source", "source_name=fake_mic2", "master=mic_feed2.monitor")
    start_app(srv, "mic-feed2", capture=None, play=E, sink="mic_feed2")
    host = own_scene.host("--record-on-detect", "--rate", "16000")
    app = own_scene.meeting()
    recording_started(host)
    host.settle(2.0)
    _move(srv, "source-output", _index_of(srv, "source-outputs", app.pid), "fake_mic2")
    host.settle(3.0)
    host.stop()
    paths = recorded_files(check_recording_events(host), own_scene.out)
    self_wav = read_wav(paths["self"])
    assert_tones(window(self_wav, 0.3, 1.8), present=[A], absent=[B, E])
    assert_tones(window(self_wav, -2.0, -0.3), present=[E], absent=[A, B])


class QuantumScene(NamedTuple):
    srv: SoundServer
    frames: int | None
    microphone: str  # what the app captures
    echo_sink: str  # where its echo plays, to reach that microphone
    speakers: str | None  # where it plays (None: the default sink)


@pytest.fixture
def quantum(request, server) -> Iterator[QuantumScene]:
    """The size of the blocks the meeting app's sound moves in, in frames
    (None: the server's own choice), and the server and microphone to play it
    on. PulseAudio has no graph quantum: there the meeting app asks for
    buffers of that size, as a client saving power does. PipeWire's graph is
    forced to it, on a server of the test's own whose microphone has no hop
    (SoundServer.duplex_microphone). The scene's fake_mic cannot serve there:
    it is two graph hops behind the app's stream (the echo plays into
    mic_feed, whose monitor the remap source's loopback reads), pipewire-pulse
    reports neither (source_usec 0), and under a forced quantum they delayed
    the microphone by up to 2.2 s with both cores busy."""
    frames = request.param
    if frames is None or server.kind == "pulseaudio":
        yield QuantumScene(server, frames, FAKE_MIC, MIC_FEED, None)
        return
    srv = request.getfixturevalue("own_server")
    microphone = srv.duplex_microphone("duplex_mic", "group_speakers")
    srv.force_quantum(frames)
    yield QuantumScene(srv, frames, microphone, "duplex_mic", "group_speakers")


def _record_an_onset(start_app, start_host, out: Path, quantum: QuantumScene):
    """One recording of the onset scene: the onsets of the three files, and
    the files."""
    srv = quantum.srv
    out.mkdir(exist_ok=True)
    host = start_host(srv, "--output-dir", str(out), "--record-on-detect", "--rate", "48000")
    buffers = () if quantum.frames is None or srv.kind == "pipewire" else (
        "--buffer-frames", str(quantum.frames))
    app = start_app(srv, "zoom", capture=quantum.microphone, play=B, sink=quantum.speakers,
                    extra=("--onset", "2", "--echo-sink", quantum.echo_sink, "--amplitude", "0.3",
                           *buffers))
    recording_started(host)
    host.settle(4.0)
    host.stop()
    app.exit()
    wavs = {t: read_wav(p) for t, p in recorded_files(check_recording_events(host), out).items()}
    return {t: onset(w) for t, w in wavs.items()}, wavs


@pytest.mark.parametrize("quantum", [None, 2048, 8192], indirect=True)
def test_an_onset_lines_up_across_the_three_files_and_nothing_clips(start_app, start_host, out,
                                                                     quantum):
    # The app's tone starts 2 s in and reaches the microphone too (an echo
    # stream into the microphone's feed, which is also the app's, so others
    # sums both: 0.6 of full scale): the same onset in self and others,
    # placed by the server's timing, whatever the size of the blocks the
    # server delivers (8192 frames are 171 ms); mixed holds both at -6 dB,
    # unclipped where a plain sum would reach 0.9.
    srv = quantum.srv
    # PipeWire's remap source, the scene's microphone, reports no latency of
    # its own (source_usec 0) while its loopback holds the sound for up to
    # one graph cycle (1024 frames at 48 kHz, 21 ms; measured: self 13 ms
    # late on a quiet machine): there the bound is the same 20 ms plus that
    # cycle. With both cores busy the hops have held it 3 to 100 ms.
    # Under a forced quantum the microphone has no hop, but the server itself
    # hands its onset to a plain client a quantum after the app's stream at
    # times, unreported: at 2048 frames self 43 to 58 ms late in 9 of 24
    # runs with both cores busy, on 1.6.9 (0.3 to 5 ms otherwise); at 8192
    # frames, on 0.3.65 with the machine loaded, self a whole quantum (171
    # ms) late in 2 of 12 runs of the three rows side by side, with every
    # capture's first block placed by a fresh snapshot of the server's
    # timing at the same age (the previous release did the same, 2 of 12).
    # The bound is 30 ms plus one 2048-frame quantum, and a forced row whose
    # onsets are further apart records once more: a first block misplaced by
    # the library is so in every recording (the fault this row was written
    # for put the onsets 150 to 200 ms apart in every run), the server's
    # late cycle is not.
    # On PulseAudio the bound is 30 ms: its two null sinks render on timers
    # of their own, and with both cores busy the echo's reached the
    # microphone 24 ms after the app's sound (15 ms at most in 30 runs of a
    # lighter load); a misplaced block is 43 ms off at 2048 frames, more at
    # larger ones, and still fails.
    if srv.kind == "pulseaudio":
        bound = 0.030
    elif quantum.frames is None:
        bound = 0.020 + 1024 / 48000
    else:
        bound = 0.030 + 2048 / 48000
    attempts = 2 if srv.kind == "pipewire" and quantum.frames is not None else 1
    tried = []
    for attempt in range(attempts):
        onsets, wavs = _record_an_onset(start_app, start_host, out / f"take{attempt}", quantum)
        assert None not in onsets.values(), onsets
        tried.append(onsets)
        if max(onsets.values()) - min(onsets.values()) <= bound:
            break
    else:
        pytest.fail(f"onsets more than {bound * 1000:.0f} ms apart in every recording: {tried}")
    for track in ("self", "others"):
        assert clipped(wavs[track]) == 0, track
    assert clipped(wavs["mixed"]) == 0
    # mixed is the two tracks at -6 dB, sample for sample. (Not a share of
    # the tone in mixed: the same tone in both tracks, half a period apart
    # and at one level, sums to nothing.)
    summed = wavs["self"].samples.astype(np.int32) + wavs["others"].samples.astype(np.int32)
    assert np.array_equal(wavs["mixed"].samples, np.trunc(summed / 2).astype(np.int16))


def _clients_of_capture(srv, media_name: str) -> list[str]:
    """The clients of the recorder's own captures named `media_name`: a
    closed one may still be listed for a moment beside the new one."""
    clients = []
    for block in re.split(r"\n(?=\S)", srv.pactl("list", "source-outputs")):
        client = re.search(r"^\s*Client: (\d+)", block, re.MULTILINE)
        if client and f'media.name = "{media_name}"' in block:
            clients.append(client.group(1))
    return clients


@pytest.mark.parametrize("capture, track, tone", [
    ("quorvel: microphone", "self", A),
    ("quorvel: meeting playback", "others", B),
])
def test_a_capture_whose_connection_the_server_closes_is_made_again(server, start_app, start_host,
                                                                     out, capture, track, tone):
    # Each capture has a connection of its own. 1.5 s in the server closes
    # one (as a mixer's "kill" does): the capture is made again on a new
    # connection, its track holds its sound again within a moment, and the
    # recording goes on without an error.
    start_app(server, "mic-feed", capture=None, play=A, sink=MIC_FEED)
    host = start_host(server, "--output-dir", str(out), "--record-on-detect")
    start_app(server, "zoom", capture=FAKE_MIC, play=B)
    recording_started(host)
    host.settle(1.5)
    clients = _clients_of_capture(server, capture)
    assert len(clients) == 1, f"captures named {capture}: {clients}"
    killed = clients[0]
    server.kill_client(killed)
    deadline = time.monotonic() + TIMEOUT
    while not set(_clients_of_capture(server, capture)) - {killed}:
        if time.monotonic() > deadline:
            pytest.fail(f"{capture} was not made again; events: {host.kinds()}\n"
                        f"{server.pactl('list', 'source-outputs')}\n{server.pactl('list', 'clients')}")
        time.sleep(0.05)
    host.settle(2.5)
    host.stop()
    wav = read_wav(recorded_files(check_recording_events(host), out)[track])
    assert_tones(window(wav, -1.5, -0.3), present=[tone])
    # The gap is the time to notice and connect again: 0 to 0.14 s measured
    # with both cores busy, where waiting for news of the model, as for a
    # lost stream, left 1.0 to 1.2 s.
    assert longest_silence(window(wav, 0.5, wav.duration - 0.3)) < 0.5, track


def test_loud_sound_keeps_its_level_in_every_track_without_clipping(server, start_app,
                                                                  start_host, out):
    # A microphone and an app each at -2 dBFS, mono into stereo devices: each
    # track holds its sound at that level. A mono capture would clip both on
    # PipeWire, whose stereo-to-mono downmix is 3 dB louder than the signal
    # (0.8 becomes 1.13 of full scale there).
    level = 0.8
    start_app(server, "mic-feed", capture=None, play=A, sink=MIC_FEED,
              extra=("--amplitude", str(level)))
    host = start_host(server, "--output-dir", str(out), "--record-on-detect")
    start_app(server, "zoom", capture=FAKE_MIC, play=B, extra=("--amplitude", str(level)))
    recording_started(host)
    host.settle(RECORD_SECONDS)
    host.stop()
    wavs = {t: read_wav(p) for t, p in recorded_files(check_recording_events(host), out).items()}
    for track in TRACKS:
        assert clipped(wavs[track]) == 0, track
    for track, tone in (("self", A), ("others", B)):
        steady = window(wavs[track], 0.5, wavs[track].duration - 0.3).samples
        # The tone's level is its 99th percentile of magnitude (a sine's is
        # within 0.02 % of its peak), not its single highest sample: on a
        # starved machine (load 13 to 33) single peaks stood out by up to 9 %,
        # with the previous release as well, which says nothing of the track's
        # level. A track 3 dB too loud moves every sample, and clips.
        level_found = np.percentile(np.abs(steady.astype(np.int32)), 99) / 32768
        assert abs(level_found - level) < 0.05, \
            f"{track}: level {level_found:.3f} of full scale, played {level}"
        assert_tones(wavs[track], present=[tone])


def test_a_recording_stopped_before_any_sound_leaves_nothing(own_scene, tmp_path):
    # A microphone that delivers nothing (a pipe no one writes to), and an
    # app that never plays: the recording never receives sound. It reports
    # RecordingEnded alone and leaves no file. PipeWire's pipe source plays
    # silence while no one writes: there the recording receives that and
    # ends as any other, with silent files.
    srv = own_scene.srv
    fifo = tmp_path / "silent.fifo"  # made by the module
    srv.load_module("module-pipe-source", "source_name=mute_mic", f"file={fifo}",
                    "format=s16le", "rate=16000", "channels=1")
    keep_open = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # no end of file, no data
    try:
        host = own_scene.host("--record-on-detect")
        app = own_scene.start_app(srv, "zoom", capture="mute_mic", play=None)
        host.wait_for("MeetingDetected")
        host.settle(1.5)
        app.exit()  # the meeting's end stops the recording
        host.wait_for("RecordingEnded", timeout=GRACE + TIMEOUT)
        host.settle(0.5)
        host.stop()
    finally:
        os.close(keep_open)
    kinds = [k for k in host.kinds() if not k.startswith("Meeting") and not k.startswith("Permission")]
    if srv.kind == "pipewire":
        paths = recorded_files(check_recording_events(host), own_scene.out)
        assert not any(read_wav(p).samples.any() for p in paths.values())
        return
    assert kinds == ["RecordingEnded"], kinds
    assert wav_files(own_scene.out) == []


def test_ready_names_the_files_where_they_are_after_the_directory_moved(scene, tmp_path):
    host = scene.host("--record-on-detect")
    scene.meeting()
    recording_started(host)
    host.settle(1.0)
    moved = tmp_path / "moved"
    scene.out.rename(moved)
    (tmp_path / "elsewhere").mkdir()
    scene.out.symlink_to(tmp_path / "elsewhere")  # the old path now leads elsewhere
    host.settle(1.0)
    host.stop()
    ready = check_recording_events(host)
    for track in TRACKS:
        path = Path(ready[f"{track}_path"])
        assert path.parent == moved.resolve(), path
        assert path.is_file() and read_wav(path).duration > 1.0, path
    assert wav_files(tmp_path / "elsewhere") == []


def _feed_in_bursts(fifo: Path, stop: threading.Event, *, hz: float, rate: int,
                    block: float) -> None:
    """Writes tone `hz` into `fifo` in blocks of `block` seconds, each at
    once when its time has come, as a device that delivers in bursts."""
    fd = os.open(fifo, os.O_WRONLY)
    try:
        n = int(block * rate)
        t0 = time.monotonic()
        k = 0
        while not stop.is_set():
            i = np.arange(k * n, (k + 1) * n)
            samples = (0.3 * 32767 * np.sin(2 * np.pi * hz * i / rate)).astype("<i2")
            os.write(fd, samples.tobytes())
            k += 1
            stop.wait(max(0.0, t0 + k * block - time.monotonic()))
    finally:
        os.close(fd)


def test_a_microphone_in_bursts_keeps_wall_time_and_no_gaps(own_scene, tmp_path):
    # The microphone delivers 200 ms at once (a pipe written in bursts). The
    # files still cover the recording's wall time, and self holds the tone
    # throughout, without silence spliced in.
    srv = own_scene.srv
    fifo = tmp_path / "bursty.fifo"  # made by the module
    srv.load_module("module-pipe-source", "source_name=bursty_mic", f"file={fifo}",
                    "format=s16le", "rate=16000", "channels=1")
    stop = threading.Event()
    feeder = threading.Thread(target=_feed_in_bursts, args=(fifo, stop),
                              kwargs={"hz": A, "rate": 16000, "block": 0.2}, daemon=True)
    feeder.start()
    try:
        host = own_scene.host("--record-on-detect", "--rate", "16000")
        own_scene.start_app(srv, "zoom", capture="bursty_mic", play=B)
        detected = host.wait_for("MeetingDetected")
        recording_started(host)
        host.settle(8.0)
        asked = time.monotonic()
        host.stop()
    finally:
        stop.set()
        feeder.join(timeout=TIMEOUT)
    ready = check_recording_events(host)
    ended = host.wait_for("RecordingEnded")
    wavs = {t: read_wav(p) for t, p in recorded_files(ready, own_scene.out).items()}
    assert len({len(w.samples) for w in wavs.values()}) == 1
    # The recording began between MeetingDetected (whose handler asked for
    # it) and its first sound (RecordingStarted), and ended between the stop
    # and RecordingEnded: its files cover that wall time, within 0.5 %.
    duration = wavs["self"].duration
    started = host.wait_for("RecordingStarted")
    low, high = asked - started["time"], ended["time"] - detected["time"]
    assert low * 0.995 <= duration <= high * 1.005, (low, duration, high)
    assert _silent_stretch(wavs["self"], 0.5, duration - 0.5) is None
    assert_tones(wavs["self"], present=[A], absent=[B, C])
    assert_tones(wavs["others"], present=[B], absent=[A, C])
