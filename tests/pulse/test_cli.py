"""The `quorvel` command against real sound servers: `quorvel doctor` for a
working session, a monitor-only default source, no server, no runtime
directory and root beside another user's session; `quorvel listen` with the
debug log and a recording ended by SIGTERM.

Runs the command's module (python/quorvel_cli.py) with the module under test
(QUORVEL_TEST_MODULE_DIR); Python face only.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import FACES, FAKE_MIC, SPEAKERS, TIMEOUT

REPO = Path(__file__).resolve().parents[2]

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
            timeout: float = TIMEOUT) -> subprocess.CompletedProcess[str]:
    # RUN_USER is where the command looks for other users' sessions.
    code = ("import sys, pathlib, quorvel_cli\n"
            "if len(sys.argv) > 1 and sys.argv[1] == '--run-user':\n"
            "    quorvel_cli.RUN_USER = pathlib.Path(sys.argv[2]); del sys.argv[1:3]\n"
            "sys.exit(quorvel_cli.main(sys.argv[1:]))\n")
    extra = ["--run-user", str(run_user)] if run_user is not None else []
    return subprocess.run([sys.executable, "-c", code, *extra, *args], env=env,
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
