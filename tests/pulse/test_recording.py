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
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

from conftest import FAKE_MIC, GRACE, MIC_FEED, SPEAKERS, TIMEOUT
from wav_check import Wav, assert_tones, read_wav

# Recording through the sound server is wired into the platform layer after
# the pieces it uses; until then these cases are expected to fail. This is
# the one switch to turn them into ordinary tests.
RECORDING_INTEGRATED = True

pytestmark = pytest.mark.xfail(
    not RECORDING_INTEGRATED, strict=False,
    reason="recording is not yet wired into the sound-server layer")

A, B, C = 440.0, 1000.0, 2500.0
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
def out(tmp_path: Path) -> Path:
    directory = tmp_path / "out"
    directory.mkdir()
    return directory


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
            # Every file keeps a valid header over what reached the disk.
            for track in TRACKS:
                wav = read_wav(ready[f"{track}_path"])
                assert wav.duration > 0.1, track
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
    host.settle(1.0)
    host.stop()
    ready = check_recording_events(host)
    paths = recorded_files(ready, scene.out)
    for track, path in paths.items():
        assert path.name.endswith(f"_2-{track}.wav"), path.name
    for path, content in taken.items():
        assert path.read_bytes() == content, f"{path.name} was overwritten"
    check_contents(paths, 16000, min_seconds=0.5)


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
