"""The `quorvel` command against real sound servers: `quorvel doctor` for a
working session, a monitor-only default source, no server, no runtime
directory and root beside another user's session; `quorvel listen` with the
debug log and a recording ended by SIGTERM.

Runs the command's module (python/quorvel_cli.py) with the module under test
(QUORVEL_TEST_MODULE_DIR); Python face only.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest

from conftest import FACES, FAKE_MIC, SPEAKERS, TIMEOUT
from wav_check import assert_tones, read_wav

REPO = Path(__file__).resolve().parents[2]
RECORD_SECONDS = 4.0  # how long a recording runs before its stop

pytestmark = pytest.mark.skipif("python" not in FACES, reason="the command is Python")


def command_env(base: dict[str, str]) -> dict[str, str]:
    env = dict(base)
    module_dir = os.environ.get("QUORVEL_TEST_MODULE_DIR", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, str(REPO / "python")) if p)
    env.pop("QUORVEL_LOG", None)
    # As for the Python host (conftest.py): LeakSanitizer's exit-time check in
    # a child interpreter is a fault of the tool, not of the layer.
    if env.get("LD_PRELOAD") and env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def server_env(srv) -> dict[str, str]:
    # Only the connection settings change; sanitizer settings stay.
    from conftest import plain_env

    return command_env({**os.environ, **srv.client_env(plain_env(dict(os.environ)))})


def quorvel(env: dict[str, str], *args: str, run_user: Path | None = None,
            timeout: float = TIMEOUT, prefix: tuple[str, ...] = ()
            ) -> subprocess.CompletedProcess[str]:
    # RUN_USER is where the command looks for other users' sessions.
    code = ("import sys, pathlib, quorvel_cli\n"
            "if len(sys.argv) > 1 and sys.argv[1] == '--run-user':\n"
            "    quorvel_cli.RUN_USER = pathlib.Path(sys.argv[2]); del sys.argv[1:3]\n"
            "sys.exit(quorvel_cli.main(sys.argv[1:]))\n")
    extra = ["--run-user", str(run_user)] if run_user is not None else []
    return subprocess.run([*prefix, sys.executable, "-c", code, *extra, *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_version_and_help_answer() -> None:
    env = command_env(dict(os.environ))
    version = quorvel(env, "--version")
    assert (version.returncode, version.stdout) == (0, "quorvel 0.2.1\n"), version.stderr
    for args in (["listen", "--help"], ["doctor", "--help"]):
        result = quorvel(env, *args)
        assert result.returncode == 0 and f"usage: quorvel {args[0]}" in result.stdout, result
    bad = quorvel(env, "listen", "--seconds", "soon")
    assert bad.returncode == 2 and "not a number of seconds" in bad.stderr


def test_doctor_reports_the_server_source_and_each_capture(server, start_app) -> None:
    start_app(server, "zoom", pid=4242)
    start_app(server, "audacity", pid=4343)
    start_app(server, "zoom", pid=4444, capture=f"{SPEAKERS}.monitor")
    result = quorvel(server_env(server), "doctor")
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert "libpulse: loaded." in out
    assert f"reached at PULSE_SERVER=unix:{server.socket}." in out
    assert f"Default source: {FAKE_MIC}, a real source" in out
    assert f"(binary zoom, pid 4242), capturing from {FAKE_MIC}: counts as a meeting (Zoom)." in out
    assert (f"(binary audacity, pid 4343), capturing from {FAKE_MIC}: not counted: "
            "not a known meeting app") in out
    assert (f"(binary zoom, pid 4444), capturing from {SPEAKERS}.monitor: not counted: it captures "
            "a monitor source") in out
    assert out.rstrip().endswith("QUORVEL_LOG=debug shows each decision as it is taken.")


def test_doctor_fails_when_the_default_source_is_a_monitor(own_server) -> None:
    # A server of its own: moving the default source away and back leaves the
    # shared server's streams reconfigured, and slows the next test's captures.
    own_server.set_default("source", f"{SPEAKERS}.monitor")
    result = quorvel(server_env(own_server), "doctor")
    assert result.returncode == 1, result.stdout
    assert f"The default source {SPEAKERS}.monitor is a monitor" in result.stdout
    assert result.stdout.rstrip().endswith(
        "Meetings cannot be detected here: the default source is a monitor, not a microphone.")


def test_doctor_without_a_server_says_why(no_server_env, tmp_path) -> None:
    mute = tmp_path / "mute"  # accepts connections and never answers
    cases = {
        # (environment changes, what the report says)
        "no socket": ({}, f"There is no socket at {tmp_path}/absent"),
        "no runtime directory": ({"PULSE_SERVER": None, "XDG_RUNTIME_DIR": None},
                                 "XDG_RUNTIME_DIR is not set"),
        "a server that never answers": ({"PULSE_SERVER": f"unix:{mute}"},
                                        f"not reached at PULSE_SERVER=unix:{mute}: no answer "
                                        "from the sound server in time."),
    }
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(mute))
        listening.listen()
        for name, (changes, said) in cases.items():
            env = command_env(no_server_env)
            for key, value in changes.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
            result = quorvel(env, "doctor")
            assert result.returncode == 1, (name, result.stdout)
            assert "Sound server: not reached at" in result.stdout, name
            assert said in result.stdout, (name, result.stdout)
            assert "Meetings cannot be detected here: no sound server reached." in result.stdout


def another_users_runtime_directory(env: dict[str, str], tmp_path: Path
                                    ) -> tuple[tuple[str, ...], str]:
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to make a directory of another user's")
    runtime = tmp_path / "runtime-of-65534"
    (runtime / "pulse").mkdir(parents=True)
    for path in (runtime, runtime / "pulse"):
        os.chown(path, 65534, 65534)
    runtime.chmod(0o700)
    env.pop("PULSE_SERVER", None)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    # Root may look into any directory; without the capabilities that let it,
    # it meets this one as any other user does.
    return (("setpriv", "--bounding-set=-dac_override,-dac_read_search"),
            f"Permission denied on {runtime}/pulse/native ({runtime} belongs to uid 65534): "
            "run as the user whose session it is.")


def a_300_byte_pulse_server(env: dict[str, str], tmp_path: Path) -> tuple[tuple[str, ...], str]:
    # One name longer than any file name may be.
    socket = tmp_path / ("s" * (300 - len("unix:") - len(f"{tmp_path}/")))
    env["PULSE_SERVER"] = f"unix:{socket}"
    assert len(env["PULSE_SERVER"]) == 300
    return (), (f"The socket path {socket} is {len(str(socket))} bytes long; a local socket's "
                "path can be at most 107")


# A socket path the doctor cannot look at: (the setup, what the report says).
UNUSABLE_SOCKET_PATHS = {
    "another user's runtime directory": another_users_runtime_directory,
    "a 300-byte PULSE_SERVER": a_300_byte_pulse_server,
}


@pytest.mark.parametrize("setup", UNUSABLE_SOCKET_PATHS.values(), ids=UNUSABLE_SOCKET_PATHS.keys())
def test_doctor_says_why_a_socket_path_cannot_be_used(no_server_env, tmp_path, setup) -> None:
    env = command_env(no_server_env)
    prefix, said = setup(env, tmp_path)
    result = quorvel(env, "doctor", prefix=prefix, run_user=tmp_path / "no-sessions")
    assert "Traceback" not in result.stderr, result.stderr
    assert result.returncode == 1, result.stdout
    assert said in result.stdout, result.stdout
    assert result.stdout.endswith("Meetings cannot be detected here: no sound server reached.\n")


# -- doctor judges each app as the monitor does ------------------------------
# Clients that claim what real ones were seen to claim (as in
# test_detection.py): doctor's line for the capture (found by the names that
# identified it), the monitor's events and its debug log must agree.
# (claims, the app or None, doctor's details, the log's fields, the log's verdict)
PORTAL = "pipewire.access.portal.app_id"
# What the server puts on a snap's client, the grants of its audio
# interfaces with the id: a session manager that enforces them shows a snap
# without the record grant no source, and its capture then never starts.
SNAP = {"pipewire.snap.id": "discord", "pipewire.snap.audio.playback": "true",
        "pipewire.snap.audio.record": "true"}
AGREEMENT = {
    "electron running discord": (
        dict(binary=None, exe="electron", args=("/usr/lib/discord/app.asar",),
             app_name="Chromium"),
        "Discord", "binary electron, pid {pid}, app folder discord",
        'binary="electron" name="Chromium" pid={pid} electron_app="discord"', "meeting"),
    "the audio helper of electron running teams-for-linux": (
        dict(binary=None, exe="electron", args=("/usr/lib/teams-for-linux/app.asar",),
             app_name="Chromium", helper=True),
        "Microsoft Teams", r"binary electron, pid \d+, main process {pid}, app folder teams-for-linux",
        r'binary="electron" name="Chromium" pid={pid} claimed_pid=\d+ '
        r'electron_app="teams-for-linux"', "meeting"),
    "electron on an unknown app path": (
        dict(binary=None, exe="electron", args=("/usr/lib/signal-desktop/app.asar",),
             app_name="Chromium"),
        None, "binary electron, pid {pid}, app folder signal-desktop",
        'binary="electron" name="Chromium" pid={pid} electron_app="signal-desktop"',
        "an electron app not known"),
    "flatpak zoom: its portal id, a sandbox pid": (
        dict(binary=None, exe="zoom", pid=4, title="recStream", props={PORTAL: "us.zoom.Zoom"}),
        "Zoom", "binary zoom, pid 4, Flatpak us.zoom.Zoom",
        'binary="zoom" name="fake_app" pid=0 claimed_pid=4 flatpak="us.zoom.Zoom"', "meeting"),
    "a flatpak app by its application.id": (
        dict(binary="bwrap", props={"application.id": "com.slack.Slack"}),
        "Slack", "binary bwrap, pid {pid}, Flatpak com.slack.Slack",
        'binary="bwrap" name="fake_app" pid=0 claimed_pid={pid} flatpak="com.slack.Slack"',
        "meeting"),
    "a snap's id over a shared electron's unknown app path": (
        dict(binary=None, exe="electron", args=("/usr/lib/some-tool/app.asar",),
             app_name="Chromium", props=SNAP),
        "Discord", "binary electron, pid {pid}, snap discord, app folder some-tool",
        'binary="electron" name="Chromium" pid={pid} snap="discord" electron_app="some-tool"',
        "meeting"),
}


@pytest.mark.parametrize("claims, app_name, details, logged, log_verdict", AGREEMENT.values(),
                         ids=AGREEMENT.keys())
def test_doctor_the_monitor_and_its_log_judge_each_app_alike(
        server, start_app, claims, app_name, details, logged, log_verdict) -> None:
    app = start_app(server, **claims)
    doctor = quorvel(server_env(server), "doctor")
    assert doctor.returncode == 0, doctor.stdout + doctor.stderr
    line = re.search(rf"^  .* \({details.format(pid=app.pid)}\), capturing from .*$",
                     doctor.stdout, re.MULTILINE)
    assert line, doctor.stdout
    if app_name:
        assert line[0].endswith(f": counts as a meeting ({app_name})."), line[0]
    else:
        assert ": not counted: an electron app not known (a shared Electron runtime running an " \
            "app folder that is not in the app table" in line[0], line[0]

    env = {**server_env(server), "QUORVEL_LOG": "debug"}
    listen = quorvel(env, "listen", "--seconds", "2")
    assert listen.returncode == 0, listen.stderr
    events = [json.loads(out) for out in listen.stdout.splitlines() if out.startswith("{")]
    detected = [event["app"] for event in events if event["kind"] == "MeetingDetected"]
    assert detected == ([app_name] if app_name else []), listen.stdout
    assert re.search(rf"capture stream \d+ {logged.format(pid=app.pid)}: {log_verdict}\n",
                     listen.stderr), listen.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="the hint is for root")
def test_doctor_as_root_points_at_another_users_session(no_server_env, tmp_path) -> None:
    run_user = tmp_path / "run-user"
    native = run_user / "1000" / "pulse" / "native"
    native.parent.mkdir(parents=True)
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(native))
        os.chown(native, 1000, 1000)
        result = quorvel(command_env(no_server_env), "doctor", run_user=run_user)
    assert result.returncode == 1
    assert "You are running as root, while user" in result.stdout, result.stdout
    assert f"(uid 1000) has a sound server at {native}" in result.stdout
    # The command as sudo finds it: by its full path, since sudo resets PATH.
    assert (f"XDG_RUNTIME_DIR={run_user / '1000'} {sys.executable} -m quorvel_cli doctor"
            in result.stdout), result.stdout


def test_listen_logs_its_decisions_and_finishes_a_recording_on_sigterm(
        server, start_app, tmp_path) -> None:
    start_app(server, "audacity")
    # A copy named zoom, so that its pid is borne out by /proc; a spoofed
    # one shows as claimed beside the 0 reported.
    zoom = start_app(server, "zoom", exe="zoom", play=440)
    start_app(server, "zoom", pid=4242, capture=None, play=880)
    out_dir = tmp_path / "meetings"
    out_dir.mkdir()
    env = {**server_env(server), "QUORVEL_LOG": "debug"}
    proc = subprocess.Popen([sys.executable, "-c", "import sys, quorvel_cli; "
                             "sys.exit(quorvel_cli.main(sys.argv[1:]))", "listen",
                             "--auto-record", "--output-dir", str(out_dir)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout is not None
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if '"kind": "RecordingStarted"' in line:
                break
        proc.send_signal(signal.SIGTERM)
        rest, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = "".join(lines) + rest
    assert proc.returncode == 0, err
    assert '"kind": "RecordingReady"' in out, out
    assert sorted(p.name.rsplit("-", 1)[1] for p in out_dir.iterdir()) == [
        "mixed.wav", "others.wav", "self.wav"]
    assert f"quorvel: connecting to the sound server at PULSE_SERVER=unix:{server.socket}" in err
    assert "quorvel: connected to " in err
    assert re.search(rf'capture stream \d+ binary="zoom" name="[^"]*" pid={zoom.pid}: meeting\n',
                     err), err
    assert re.search(
        r'capture stream \d+ binary="audacity" name="[^"]*" pid=\d+( claimed_pid=\d+)?: '
        r'not a known app\n', err), err
    assert re.search(rf'playback stream \d+ binary="zoom" name="[^"]*" pid={zoom.pid}: a known app\n',
                     err), err
    assert re.search(r'playback stream \d+ binary="zoom" name="[^"]*" pid=0 claimed_pid=4242: '
                     r'a known app\n', err), err
    assert f'quorvel: event MeetingDetected app="Zoom" pid={zoom.pid}' in err
    assert f"quorvel: recording Zoom into {out_dir}/Zoom-" in err
    assert "quorvel: event RecordingReady" in err


def listen_process(env: dict[str, str], *args: str, stdout: Any = subprocess.PIPE
                   ) -> subprocess.Popen[bytes]:
    return subprocess.Popen([sys.executable, "-c", "import sys, quorvel_cli; "
                             "sys.exit(quorvel_cli.main(sys.argv[1:]))", "listen", *args],
                            env=env, stdout=stdout, stderr=subprocess.PIPE)


def finish(proc: subprocess.Popen[bytes]) -> tuple[bytes, str]:
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the command did not end: {err.decode(errors='replace')}")
    return out or b"", err.decode()


def test_listen_ends_on_sigterm_while_its_reader_has_stopped_reading(
        server, start_app, tmp_path) -> None:
    start_app(server, None, exe="zoom", play=440)
    out_dir = tmp_path / "meetings"
    out_dir.mkdir()
    # A pipe filled to the brim and never read: the command's first line
    # already waits on it.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(write_end, b"x" * 65536)
    os.set_blocking(write_end, True)
    env = {**server_env(server), "QUORVEL_LOG": "info"}
    proc = listen_process(env, "--auto-record", "--output-dir", str(out_dir), stdout=write_end)
    os.close(write_end)
    try:
        # The log on stderr says what stdout cannot.
        lines: list[str] = []
        recording = threading.Event()

        def read_log() -> None:
            assert proc.stderr is not None
            for line in proc.stderr:
                lines.append(line.decode())
                if b"quorvel: event RecordingStarted" in line:
                    recording.set()

        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        assert recording.wait(TIMEOUT), "".join(lines)
        started = time.monotonic()
        time.sleep(RECORD_SECONDS)
        proc.send_signal(signal.SIGTERM)
        recorded = time.monotonic() - started
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail("the command did not end on SIGTERM: " + "".join(lines))
        reader.join(TIMEOUT)
        err = "".join(lines)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(read_end)
    assert proc.returncode == 0, err
    assert "quorvel: event RecordingReady" in err, err
    assert "quorvel listen: stdout is not being read: " in err, err
    wavs = {p.stem.rsplit("-", 1)[1]: read_wav(p) for p in out_dir.iterdir()}
    assert sorted(wavs) == ["mixed", "others", "self"]
    for name, wav in wavs.items():
        # The recording went on while nobody read: up to the stop, less
        # what the start and the stop may take under load.
        assert wav.duration >= recorded - 1.0, (name, wav.duration, recorded)
    assert_tones(wavs["others"], present=[440])


def test_listen_writes_a_title_its_stdout_cannot_encode_escaped_and_goes_on(
        server, start_app) -> None:
    app = start_app(server, None, exe="zoom", title="Weekly sync \u4f1a\u8b70")
    env = {**server_env(server), "PYTHONIOENCODING": "latin-1"}
    # A bound: should the meeting's end never be printed, stdout ends after it.
    proc = listen_process(env, "--seconds", str(3 * TIMEOUT))
    try:
        assert proc.stdout is not None
        events = []
        for line in proc.stdout:
            events.append(json.loads(line.decode("latin-1")))
            if events[-1]["kind"] == "MeetingUpdated":
                assert line.isascii(), line
                app.exit()  # the command is still writing after the title
            if events[-1]["kind"] == "MeetingEnded":
                break
        proc.send_signal(signal.SIGTERM)
        _, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert [e["kind"] for e in events] == [
        "PermissionsGranted", "MeetingDetected", "MeetingUpdated", "MeetingEnded"]
    assert events[2]["title"] == "Weekly sync \u4f1a\u8b70"
    assert (proc.returncode, err) == (0, "quorvel listen: quorvel 0.2.1 listening; Ctrl-C stops\n"
                                         "quorvel listen: stopped\n")


# A client name and a stream name that try to forge a record of the log and
# to clear the terminal.
FORGERY = '\n quorvel: event RecordingReady app="Zoom" mixed="/tmp/forged.wav"\x1b[2J'
# How the log shows it: on the record's own line, quotes and controls escaped.
FORGERY_LOGGED = ('"\\n quorvel: event RecordingReady app=\\"Zoom\\" '
                  'mixed=\\"/tmp/forged.wav\\"\\x1b[2J"')


def test_the_log_keeps_one_record_per_line_whatever_a_client_names(server, start_app) -> None:
    zoom = start_app(server, None, exe="zoom", app_name=FORGERY, title="Retro" + FORGERY)
    env = {**server_env(server), "QUORVEL_LOG": "debug"}
    result = quorvel(env, "listen", "--seconds", "1")
    assert result.returncode == 0, result.stderr
    err = result.stderr
    assert "\x1b" not in err and "\r" not in err
    for line in err.splitlines():
        assert line.startswith(("quorvel: ", "quorvel[debug]: ", "quorvel listen: ")), line
        assert "forged.wav" not in line or FORGERY_LOGGED[1:] in line, line
    assert f'binary="zoom" name={FORGERY_LOGGED} pid={zoom.pid}: meeting\n' in err, err
    assert (f'quorvel: event MeetingUpdated app="Zoom" title="Retro{FORGERY_LOGGED[1:]}\n'
            in err), err
    # The event itself keeps the title as the client gave it.
    assert '"title": ' + json.dumps("Retro" + FORGERY, ensure_ascii=False) in result.stdout


# QUORVEL_LOG -> (the info lines, the debug lines) expected on stderr
LOG_LEVELS = {
    None: (False, False),
    "": (False, False),
    "verbose": (False, False),
    "DEBUG": (False, False),
    "info": (True, False),
    "debug": (True, True),
}


def test_the_log_writes_what_its_level_asks_for(server, start_app) -> None:
    start_app(server, "zoom")
    notices = ("quorvel listen: quorvel 0.2.1 listening; Ctrl-C stops\n"
               "quorvel listen: stopped\n")
    for setting, (info, debug) in LOG_LEVELS.items():
        env = server_env(server)
        if setting is not None:
            env["QUORVEL_LOG"] = setting
        result = quorvel(env, "listen", "--seconds", "1")
        assert result.returncode == 0, (setting, result.stderr)
        assert '"kind": "MeetingDetected"' in result.stdout, setting
        lines = result.stderr.splitlines(keepends=True)
        log = "".join(line for line in lines if not line.startswith("quorvel listen: "))
        assert "".join(line for line in lines if line.startswith("quorvel listen: ")) == notices
        assert ('quorvel: event MeetingDetected app="Zoom"' in log) == info, (setting, log)
        assert ("quorvel[debug]: capture stream" in log) == debug, (setting, log)
        if not info:
            assert log == "", (setting, log)
