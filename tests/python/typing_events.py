"""Type-checked with mypy --strict against the installed stubs, never run:
narrowing an Event on its "kind" gives each kind's keys their types, and a
handler may take an Event, a dict[str, Any] or a Mapping[str, object]."""

from __future__ import annotations

from types import TracebackType
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Literal, assert_type

from quorvel import Listener

if TYPE_CHECKING:
    from quorvel import Event


def handler(event: Event) -> None:
    kind = event["kind"]
    if event["kind"] == "MeetingDetected":
        assert_type(event["pid"], int)
        assert_type(event["app"], str)
    elif event["kind"] == "PermissionStatus":
        assert_type(event["permission"], Literal["Microphone", "ScreenCapture", "Accessibility"])
        assert_type(event["status"], Literal["Granted", "NotRequested", "Denied"])
    elif event["kind"] == "RecordingReady":
        assert_type(event["self_path"], str)
    elif event["kind"] == "CaptureStatus":
        assert_type(event["capturing"], bool)
        assert_type(event["capture_kind"], Literal["Audio", "Video"])
    elif event["kind"] == "SpeakerChanged":
        assert_type(event["speakers"], list[str])
    elif event["kind"] == "Error":
        assert_type(event["message"], str)
    print(kind)


def plain_handler(event: dict[str, Any]) -> None:
    print(event["kind"])


def mapping_handler(event: Mapping[str, object]) -> None:
    print(event["kind"])


def wrong_handler(event: int) -> None:
    print(event)


def use(listener: Listener) -> None:
    listener.on(handler)
    listener.on(plain_handler)
    listener.on(mapping_handler)
    listener.on(print)  # any callable taking one argument
    listener.on(lambda event: print(event["kind"]))
    listener.on(wrong_handler)  # type: ignore[arg-type]  # strict: must stay needed
    listener.set_sample_rate(16000)
    listener.set_output_dir("/tmp")
    with listener as bound:
        assert_type(bound, Listener)
    tb: TracebackType | None = None
    assert_type(listener.__exit__(None, None, tb), Literal[False])
