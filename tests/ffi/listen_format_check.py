"""Runs tests/ffi/listen_format (argv[1]) and checks each line it prints
against what examples/listen.py prints for the same event: json.dumps of the
event's dict, ensure_ascii=False. The C record has no pid, so the C example's
MeetingDetected has no "pid" key; bytes that are not UTF-8 come out as
U+FFFD."""

import json
import subprocess
import sys

EXPECTED = [
    {"kind": "PermissionStatus", "permission": "ScreenCapture", "status": "Denied"},
    {"kind": "PermissionsGranted"},
    {"kind": "MeetingDetected", "app": "zoom.us"},
    {
        "kind": "MeetingUpdated",
        "app": "Microsoft Teams",
        "title": '"Weekly" \\ sync\n\r\t\b\f\x01\x1f\x7f café 会 😀',
    },
    {"kind": "MeetingEnded", "app": ""},
    {"kind": "RecordingStarted", "app": "Google Chrome"},
    {"kind": "RecordingEnded", "app": "Google Chrome"},
    {
        "kind": "RecordingReady",
        "app": "zoom.us",
        "mixed_path": "/tmp/out/mixed.wav",
        "others_path": "/tmp/out/others.wav",
        "self_path": "",
    },
    {"kind": "CaptureStatus", "capture_kind": "Video", "capturing": True},
    {"kind": "CaptureStatus", "capture_kind": "Audio", "capturing": False},
    {"kind": "Error", "message": "system audio tap not yet implemented on this platform"},
    {"kind": "SpeakerChanged", "app": "zoom.us", "speakers": ["Ann", 'Bob "B"', "Éva"]},
    {"kind": "SpeakerChanged", "app": "zoom.us", "speakers": []},
    {"kind": "SpeakerChanged", "app": "zoom.us", "speakers": ["", ""]},
    {"kind": "Error", "message": "a\ufffdb\ufffd"},
    {"kind": "Error", "message": "\ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd"},
]


def main() -> int:
    out = subprocess.run([sys.argv[1]], capture_output=True, check=True).stdout
    lines = out.decode("utf-8").split("\n")  # strict: every line must be UTF-8
    if lines[-1] != "":
        print("the output does not end with a line feed", file=sys.stderr)
        return 1
    lines.pop()
    failures = 0
    if len(lines) != len(EXPECTED):
        print(f"{len(lines)} lines for {len(EXPECTED)} events", file=sys.stderr)
        failures += 1
    for line, event in zip(lines, EXPECTED):
        want = json.dumps(event, ensure_ascii=False)
        if line != want or json.loads(line) != event:
            print(f"C example:      {line}\nPython example: {want}", file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
