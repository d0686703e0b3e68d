"""The dict that handlers receive, for every event kind."""

from __future__ import annotations

from typing import Any

import pytest

import quorvel
from conftest import DETECTED, ENDED, SPEAKERS, UPDATED, Seam, collect

# Kind numbers.
(PERMISSION_STATUS, PERMISSIONS_GRANTED, MEETING_DETECTED, MEETING_UPDATED, MEETING_ENDED,
 RECORDING_STARTED, RECORDING_ENDED, RECORDING_READY, CAPTURE_STATUS, ERROR, SPEAKER_CHANGED) = range(11)

NOT_UTF8 = b"/tmp/\xff\xfe.wav"

# (kind, payload fields in order, the expected dict as a list of items in key order)
CASES = [
    (PERMISSION_STATUS, (0, 0), [("kind", "PermissionStatus"), ("permission", "Microphone"), ("status", "Granted")]),
    (PERMISSION_STATUS, (1, 1), [("kind", "PermissionStatus"), ("permission", "ScreenCapture"), ("status", "NotRequested")]),
    (PERMISSION_STATUS, (2, 2), [("kind", "PermissionStatus"), ("permission", "Accessibility"), ("status", "Denied")]),
    (PERMISSIONS_GRANTED, (), [("kind", "PermissionsGranted")]),
    (MEETING_DETECTED, ("zoom.us", 4294967295), [("kind", "MeetingDetected"), ("app", "zoom.us"), ("pid", 4294967295)]),
    (MEETING_DETECTED, ("", 0), [("kind", "MeetingDetected"), ("app", ""), ("pid", 0)]),
    (MEETING_UPDATED, ("Teams", "Stand-up ☕"), [("kind", "MeetingUpdated"), ("app", "Teams"), ("title", "Stand-up ☕")]),
    (MEETING_UPDATED, ("Teams", ""), [("kind", "MeetingUpdated"), ("app", "Teams"), ("title", "")]),
    (MEETING_ENDED, ("Meet",), [("kind", "MeetingEnded"), ("app", "Meet")]),
    (RECORDING_STARTED, ("Meet",), [("kind", "RecordingStarted"), ("app", "Meet")]),
    (RECORDING_ENDED, ("Meet",), [("kind", "RecordingEnded"), ("app", "Meet")]),
    (
        RECORDING_READY,
        ("Zoom", "/r/mixed.wav", "/r/others.wav", "/r/self.wav"),
        [("kind", "RecordingReady"), ("app", "Zoom"), ("mixed_path", "/r/mixed.wav"),
         ("others_path", "/r/others.wav"), ("self_path", "/r/self.wav")],
    ),
    (
        RECORDING_READY,
        ("Zoom", "/r/mixed.wav", "/r/others.wav", NOT_UTF8),
        [("kind", "RecordingReady"), ("app", "Zoom"), ("mixed_path", "/r/mixed.wav"),
         ("others_path", "/r/others.wav"), ("self_path", "")],
    ),
    (
        RECORDING_READY,
        ("Zoom", NOT_UTF8, "/r/é.wav", ""),
        [("kind", "RecordingReady"), ("app", "Zoom"), ("mixed_path", ""),
         ("others_path", "/r/é.wav"), ("self_path", "")],
    ),
    (CAPTURE_STATUS, (1, False), [("kind", "CaptureStatus"), ("capture_kind", "Video"), ("capturing", False)]),
    (CAPTURE_STATUS, (0, True), [("kind", "CaptureStatus"), ("capture_kind", "Audio"), ("capturing", True)]),
    (ERROR, ("disk full",), [("kind", "Error"), ("message", "disk full")]),
    (SPEAKER_CHANGED, ("Zoom", []), [("kind", "SpeakerChanged"), ("app", "Zoom"), ("speakers", [])]),
    (SPEAKER_CHANGED, ("Zoom", ["B", "A"]), [("kind", "SpeakerChanged"), ("app", "Zoom"), ("speakers", ["B", "A"])]),
]


def assert_exactly(actual: dict[str, Any], items: list[tuple[str, Any]]) -> None:
    """Same keys in the same order, and values of exactly the same type."""
    assert list(actual.items()) == items
    for (key, value), expected in zip(actual.items(), items):
        assert type(value) is type(expected[1]), key
        if isinstance(value, bool):
            assert value is expected[1], key


@pytest.mark.parametrize("kind, fields, expected", CASES)
def test_every_kind(seam: Seam, kind: int, fields: tuple[Any, ...], expected: list[tuple[str, Any]]) -> None:
    assert_exactly(seam.event_dict(kind, fields), expected)


def test_each_conversion_makes_new_objects(seam: Seam) -> None:
    first = seam.event_dict(SPEAKER_CHANGED, ("Zoom", ["A"]))
    second = seam.event_dict(SPEAKER_CHANGED, ("Zoom", ["A"]))
    assert first is not second
    assert first["speakers"] is not second["speakers"]


# Events that operations really raise, end to end.


def test_permissions_granted_from_start_and_request(listener: quorvel.Listener) -> None:
    events = collect(listener)
    listener.request_permissions()
    listener.start()
    listener.stop()
    for event in events:
        assert_exactly(event, [("kind", "PermissionsGranted")])
    assert len(events) == 2


def test_error_from_record_in_a_meeting(seam: Seam, listener: quorvel.Listener) -> None:
    events = collect(listener)
    listener.on(lambda event: event["kind"] == "MeetingDetected" and listener.record())
    seam.finish(seam.deliver(listener, DETECTED, app="zoom.us", pid=77))
    assert len(events) == 2
    assert_exactly(events[0], [("kind", "MeetingDetected"), ("app", "zoom.us"), ("pid", 77)])
    assert_exactly(
        events[1],
        [("kind", "Error"), ("message", "system audio tap not yet implemented on this platform")],
    )


@pytest.mark.parametrize(
    "kind, report, expected",
    [
        (DETECTED, {"app": "Zoom", "pid": 4294967295}, [("kind", "MeetingDetected"), ("app", "Zoom"), ("pid", 4294967295)]),
        (UPDATED, {"app": "Zoom", "title": "Retro"}, [("kind", "MeetingUpdated"), ("app", "Zoom"), ("title", "Retro")]),
        (UPDATED, {"app": "Zoom", "title": None}, None),
        (ENDED, {"app": "Zoom"}, [("kind", "MeetingEnded"), ("app", "Zoom")]),
        (SPEAKERS, {"app": "Zoom", "speakers": ["Bo", "Al"]}, [("kind", "SpeakerChanged"), ("app", "Zoom"), ("speakers", ["Bo", "Al"])]),
    ],
)
def test_meeting_reports(
    seam: Seam, listener: quorvel.Listener, kind: int, report: dict[str, Any], expected: list[tuple[str, Any]] | None
) -> None:
    events = collect(listener)
    seam.finish(seam.deliver(listener, kind, **report))
    if expected is None:
        assert events == []
    else:
        assert len(events) == 1
        assert_exactly(events[0], expected)


def test_auto_record_answers_with_error(seam: Seam, listener: quorvel.Listener) -> None:
    events = collect(listener)
    listener.auto_record()
    seam.finish(seam.deliver(listener, DETECTED, app="Teams", pid=1))
    assert [e["kind"] for e in events] == ["MeetingDetected", "Error"]
