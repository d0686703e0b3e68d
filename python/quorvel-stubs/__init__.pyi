"""Type information for the quorvel extension module.

Besides the module's real names, this stub defines names that exist only for
type checkers (import them under ``typing.TYPE_CHECKING``): one TypedDict per
event kind, and ``Event``, their union, which handlers receive. Narrowing on
``event["kind"]`` selects the kind's keys::

    def handler(event: Event) -> None:
        if event["kind"] == "MeetingDetected":
            pid: int = event["pid"]

A handler may also take the event as a plain ``dict[str, Any]`` (or a
``Mapping[str, object]``), without the per-kind keys.
"""

from os import PathLike
from types import TracebackType
from typing import (
    Any,
    Callable,
    Final,
    Literal,
    Self,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    final,
    overload,
)

__all__ = ["Listener", "__version__"]

__version__: Final = "0.2.1"

# Events, one TypedDict per kind (type checkers only).

class PermissionStatusEvent(TypedDict):
    kind: Literal["PermissionStatus"]
    permission: Literal["Microphone", "ScreenCapture", "Accessibility"]
    status: Literal["Granted", "NotRequested", "Denied"]

class PermissionsGrantedEvent(TypedDict):
    kind: Literal["PermissionsGranted"]

class MeetingDetectedEvent(TypedDict):
    kind: Literal["MeetingDetected"]
    app: str
    pid: int

class MeetingUpdatedEvent(TypedDict):
    kind: Literal["MeetingUpdated"]
    app: str
    title: str

class MeetingEndedEvent(TypedDict):
    kind: Literal["MeetingEnded"]
    app: str

class RecordingStartedEvent(TypedDict):
    kind: Literal["RecordingStarted"]
    app: str

class RecordingEndedEvent(TypedDict):
    kind: Literal["RecordingEnded"]
    app: str

class RecordingReadyEvent(TypedDict):
    kind: Literal["RecordingReady"]
    app: str
    mixed_path: str
    others_path: str
    self_path: str

class CaptureStatusEvent(TypedDict):
    kind: Literal["CaptureStatus"]
    capture_kind: Literal["Audio", "Video"]
    capturing: bool

class ErrorEvent(TypedDict):
    kind: Literal["Error"]
    message: str

class SpeakerChangedEvent(TypedDict):
    kind: Literal["SpeakerChanged"]
    app: str
    speakers: list[str]

Event: TypeAlias = (
    PermissionStatusEvent
    | PermissionsGrantedEvent
    | MeetingDetectedEvent
    | MeetingUpdatedEvent
    | MeetingEndedEvent
    | RecordingStartedEvent
    | RecordingEndedEvent
    | RecordingReadyEvent
    | CaptureStatusEvent
    | ErrorEvent
    | SpeakerChangedEvent
)

@final
class Listener:
    """Detect Teams / Zoom / Google Meet meetings and emit lifecycle events."""

    def __new__(cls) -> Self: ...
    @overload
    def on(self, callback: Callable[[Event], object]) -> None:
        """Register an event handler; returns None, also when used as a decorator."""
    @overload
    def on(self, callback: Callable[[dict[str, Any]], object]) -> None: ...
    def auto_record(self) -> None: ...
    def record(self) -> None: ...
    def request_permissions(self) -> None: ...
    def set_sample_rate(self, hz: SupportsIndex) -> None: ...
    def set_output_dir(self, path: str | PathLike[str]) -> None: ...
    def start(self) -> None:
        """Start monitoring and emit PermissionsGranted; while started, stop first.

        Raises RuntimeError if monitoring cannot start.
        """
    def stop(self) -> None:
        """Stop monitoring, emit MeetingEnded for the current meeting, and end a recording.

        Returns once the recording's files are finished and its end events
        delivered, waiting at most 5 s; called from a handler on the monitor
        thread, returns at once.
        """
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
