"""Meeting detection against real sound servers, through both faces.

Each test runs once per server kind and face (see conftest.py). Hosts and
fake apps are separate processes; the fake app announces itself with the
identity a meeting app's client would have.
"""

from __future__ import annotations

import time

import pytest

from conftest import FAKE_MIC, GRACE, MIC_FEED, SPEAKERS, TIMEOUT
from wav_check import assert_tones, read_wav

def test_detects_the_app_with_its_pid_and_title_then_ends_after_it_exits(
        server, start_host, start_app, face):
    host = start_host(server)
    app = start_app(server, None, exe="zoom", title="Weekly sync")
    detected = host.wait_for("MeetingDetected")
    assert detected["app"] == "Zoom"
    if face == "python":  # the C record has no pid
        assert detected["pid"] == app.pid
    assert detected["main_thread"] is False, "reports come on the platform thread"
    assert host.wait_for("MeetingUpdated")["title"] == "Weekly sync"

    app.exit()
    gone = time.monotonic()
    ended = host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    assert ended["app"] == "Zoom"
    assert ended["time"] - gone >= GRACE * 0.75, "the meeting ends only after the grace period"
    events = host.stop()
    assert [e["kind"] for e in events] == [
        "PermissionsGranted", "MeetingDetected", "MeetingUpdated", "MeetingEnded"]


# A stream name as any client may send it (with an application.name that is
# not UTF-8 either) -> the titles reported: libpulse hands out no property
# that is not UTF-8, so such a name reads as absent; a long one is cut where
# a character ends, at 1 KiB (341 characters of three bytes).
HOSTILE_STREAM_NAMES = {
    "byte 0xFF": ("Weekly sync \udcff", []),
    "3000 bytes": ("\u4f1a" * 1000, ["\u4f1a" * 341]),
}


@pytest.mark.parametrize("name, titles", HOSTILE_STREAM_NAMES.values(),
                         ids=HOSTILE_STREAM_NAMES.keys())
def test_a_hostile_stream_name_gives_a_valid_title_or_none(server, start_host, start_app,
                                                           name, titles):
    start_app(server, None, exe="zoom", app_name="Zoom \udcff\x1b[2J", title=name)
    host = start_host(server)
    assert host.wait_for("MeetingDetected")["app"] == "Zoom"
    if titles:
        host.wait_for("MeetingUpdated")
    host.settle(0.5)
    host.stop()
    assert [e["title"] for e in host.of("MeetingUpdated")] == titles
    assert not host.of("Error")


def test_a_killed_app_ends_its_meeting(server, start_host, start_app):
    host = start_host(server)
    app = start_app(server, "teams-for-linux")
    assert host.wait_for("MeetingDetected")["app"] == "Microsoft Teams"
    app.kill()
    assert host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)["app"] == "Microsoft Teams"
    host.stop()


def test_matches_on_the_application_name_when_the_binary_is_unknown(server, start_host, start_app):
    # Electron apps run as "electron"; their application.name identifies them.
    start_app(server, "electron", app_name="Slack", title="RecordStream")
    host = start_host(server)
    assert host.wait_for("MeetingDetected")["app"] == "Slack"
    host.settle(0.3)
    assert host.stop() and not host.of("MeetingUpdated"), "a generic stream name is no title"


# (binary, what it captures, what it plays): none of them is in a meeting.
NOT_MEETINGS = {
    "a non-meeting app capturing the microphone": ("audacity", FAKE_MIC, None),
    "a meeting app that only plays": ("zoom", None, 440),
    "a meeting app capturing a monitor source": ("zoom", f"{SPEAKERS}.monitor", None),
}


@pytest.mark.parametrize("binary, capture, play", NOT_MEETINGS.values(), ids=NOT_MEETINGS.keys())
def test_clients_that_are_not_meetings_report_nothing(server, start_host, start_app,
                                                      binary, capture, play):
    start_app(server, binary, capture=capture, play=play)
    host = start_host(server)
    host.settle(1.5)
    assert host.stop() and host.kinds() == ["PermissionsGranted"]


def test_two_meeting_apps_one_after_the_other(server, start_host, start_app):
    host = start_host(server)
    zoom = start_app(server, "zoom")
    assert host.wait_for("MeetingDetected")["app"] == "Zoom"
    # Slack joins while Zoom's meeting is current: it waits its turn.
    slack = start_app(server, "slack")
    host.settle(0.5)
    assert len(host.of("MeetingDetected")) == 1
    zoom.exit()
    assert host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)["app"] == "Zoom"
    assert host.wait_for("MeetingDetected", count=2)["app"] == "Slack"
    slack.exit()
    assert host.wait_for("MeetingEnded", count=2, timeout=GRACE + TIMEOUT)["app"] == "Slack"
    host.stop()
    assert host.kinds() == ["PermissionsGranted", "MeetingDetected", "MeetingEnded",
                            "MeetingDetected", "MeetingEnded"]


def test_a_stream_reopened_within_the_grace_period_keeps_one_meeting(server, start_host, start_app):
    host = start_host(server)
    first = start_app(server, "zoom")
    host.wait_for("MeetingDetected")
    first.exit()
    second = start_app(server, "zoom")  # back well within the grace period
    host.settle(GRACE + 0.5)
    assert host.kinds() == ["PermissionsGranted", "MeetingDetected"]
    second.exit()
    host.wait_for("MeetingEnded", timeout=GRACE + TIMEOUT)
    host.stop()
    assert host.kinds() == ["PermissionsGranted", "MeetingDetected", "MeetingEnded"]


def test_the_server_killed_mid_meeting_ends_it_and_a_restart_detects_again(
        own_server, start_host, start_app):
    host = start_host(own_server)
    start_app(own_server, "zoom")
    host.wait_for("MeetingDetected")
    killed = time.monotonic()
    own_server.kill()
    ended = host.wait_for("MeetingEnded")
    assert ended["time"] - killed < GRACE, "a lost connection ends the meeting at once"
    own_server.start()
    start_app(own_server, "zoom")
    # Reconnection is tried every two seconds.
    assert host.wait_for("MeetingDetected", count=2, timeout=TIMEOUT + 2)["app"] == "Zoom"
    host.stop()


def test_several_listeners_each_see_the_meeting(server, start_host, start_app):
    host = start_host(server, "--listeners", "3")
    app = start_app(server, "discord")
    for i in range(3):
        host.wait_for("MeetingDetected", listener=i, app="Discord")
    app.exit()
    for i in range(3):
        host.wait_for("MeetingEnded", listener=i, timeout=GRACE + TIMEOUT)
    host.stop()
    for i in range(3):
        assert host.kinds(i) == ["PermissionsGranted", "MeetingDetected", "MeetingEnded"]


# Without a server, or without a usable libpulse, the library behaves as a
# platform that detects nothing: PermissionsGranted and nothing else, though
# a meeting app is capturing.

def test_no_server_reports_nothing(server, start_host, start_app, no_server_env):
    start_app(server, "zoom")  # on another server, which this host cannot find
    host = start_host(None, env=no_server_env)
    host.settle(2.5)  # past a reconnection attempt
    assert host.stop() and host.kinds() == ["PermissionsGranted"]


def test_libpulse_not_loadable_reports_nothing(server, start_host, start_app, unloadable_libpulse):
    start_app(server, "zoom")
    host = start_host(server, "--auto-record",
                      extra_env={"LD_LIBRARY_PATH": str(unloadable_libpulse)})
    host.settle(1.5)
    assert host.stop() and host.kinds() == ["PermissionsGranted"]


# -- which app, which process --------------------------------------------------
# Each client below claims what real clients were seen to claim. The fake app
# runs as a copy named after the binary it stands for (`exe`), so that
# /proc/<pid>/exe says what a real app's would. "main" is the pid that must be
# reported: the fake app's own process, or 0 when no claimed pid holds.

TEAMS_ASAR, DISCORD_ASAR = "/usr/lib/teams-for-linux/app.asar", "/usr/lib/discord/app.asar"
IDENTITIES = {
    # Flatpak Zoom under PipeWire: a sandbox pid and Zoom's own stream name.
    "flatpak zoom": (dict(binary=None, exe="zoom", pid=4, title="recStream",
                          props={"pipewire.access.portal.app_id": "us.zoom.Zoom"}), "Zoom", 0),
    "electron running teams-for-linux": (
        dict(binary=None, exe="electron", args=(TEAMS_ASAR,), app_name="Chromium",
             title="Chromium input"), "Microsoft Teams", "main"),
    "electron running discord": (
        dict(binary=None, exe="electron", args=(DISCORD_ASAR,), app_name="Chromium"),
        "Discord", "main"),
    "the audio helper of electron running teams-for-linux": (
        dict(binary=None, exe="electron", args=(TEAMS_ASAR,), app_name="Chromium", helper=True),
        "Microsoft Teams", "main"),
    "chromium's audio helper": (
        dict(binary=None, exe="chromium", app_name="Chromium", helper=True), "Chromium", "main"),
    "a spoofed pid, as parec --property=application.process.id=1 claims": (
        dict(binary="zoom", pid=1), "Zoom", 0),
    "a claimed pipewire.sec.pid that runs something else": (
        dict(binary=None, exe="zoom", props={"pipewire.sec.pid": "1"}), "Zoom", "main"),
    "a libpulse-simple client naming its stream Microphone": (
        dict(binary=None, exe="slack", title="Microphone"), "Slack", "main"),
}


@pytest.mark.parametrize("identity, app_name, pid", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_the_app_and_its_main_process_from_what_clients_claim(
        server, start_host, start_app, face, identity, app_name, pid):
    host = start_host(server)
    app = start_app(server, **identity)
    detected = host.wait_for("MeetingDetected")
    assert detected["app"] == app_name
    if face == "python":
        assert detected["pid"] == (app.pid if pid == "main" else pid)
    host.settle(0.3)
    assert host.stop() and not host.of("MeetingUpdated"), "an app's own stream name is no title"


def test_a_vouched_pid_of_a_flatpak_app_is_reported(server, start_host, start_app, face):
    # A newer PipeWire vouches for the host pid of a sandboxed client in
    # pipewire.sec.pid; here a plain zoom process stands for the sandboxed one.
    sandboxed = start_app(server, None, exe="zoom", capture=None, wait=False)
    host = start_host(server)
    start_app(server, None, exe="zoom", pid=4,
              props={"pipewire.access.portal.app_id": "us.zoom.Zoom",
                     "pipewire.sec.pid": str(sandboxed.pid)})
    detected = host.wait_for("MeetingDetected")
    assert detected["app"] == "Zoom"
    if face == "python":
        assert detected["pid"] == sandboxed.pid
    host.stop()


def test_electron_on_an_unknown_app_path_is_no_meeting(server, start_host, start_app):
    start_app(server, None, exe="electron", args=("/usr/lib/signal-desktop/app.asar",),
              app_name="Chromium")
    host = start_host(server)
    host.settle(1.5)
    assert host.stop() and host.kinds() == ["PermissionsGranted"]


def test_a_namesake_player_is_not_recorded_as_the_meetings_sound(server, start_host, start_app,
                                                                  tmp_path):
    # Every Electron app plays as "Chromium". A player of that name, older
    # than the meeting (so first in the server's list), plays 880 Hz; the
    # meeting's app plays 440 Hz.
    start_app(server, "player", app_name="Chromium", capture=None, play=880, sink=SPEAKERS)
    host = start_host(server, "--output-dir", str(tmp_path), "--auto-record")
    start_app(server, None, exe="electron", args=(TEAMS_ASAR,), app_name="Chromium",
              play=440, sink=SPEAKERS)
    assert host.wait_for("MeetingDetected")["app"] == "Microsoft Teams"
    host.wait_for("RecordingStarted")
    host.settle(2.0)
    host.stop()
    ready = host.wait_for("RecordingReady")
    assert_tones(read_wav(ready["others_path"]), present=[440], absent=[880])
