"""py_host: the Python face under test, driven by the Linux layer's pytest
suite. The same command line and output as c_host.c, plus the pid of
MeetingDetected (the C record has none):

    python py_host.py [--listeners N] [--auto-record] [--record-on-detect]
                      [--output-dir DIR] [--rate HZ] [--wait-ready SECONDS]

Imports quorvel from QUORVEL_TEST_MODULE_DIR (scripts/test-python.sh sets it).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.environ["QUORVEL_TEST_MODULE_DIR"])
import quorvel  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", type=int, default=1)
    parser.add_argument("--auto-record", action="store_true")
    parser.add_argument("--record-on-detect", action="store_true")
    parser.add_argument("--output-dir")
    parser.add_argument("--rate", type=int)
    parser.add_argument("--wait-ready", type=float, default=10.0)
    args = parser.parse_args()

    main_thread = threading.get_ident()
    cond = threading.Condition()
    open_recordings = [0]
    listeners = [quorvel.Listener() for _ in range(args.listeners)]

    def handler(index: int, listener: quorvel.Listener):
        def on_event(event: dict) -> None:
            line = {"listener": index, "main_thread": threading.get_ident() == main_thread}
            for key, value in event.items():
                line[key] = os.fsdecode(value) if isinstance(value, os.PathLike) else value
            with cond:
                sys.stdout.write(json.dumps(line, default=str) + "\n")
                sys.stdout.flush()
                if event["kind"] == "RecordingStarted":
                    open_recordings[0] += 1
                elif event["kind"] == "RecordingReady" and open_recordings[0] > 0:
                    open_recordings[0] -= 1
                cond.notify_all()
            if args.record_on_detect and event["kind"] == "MeetingDetected":
                listener.record()
        return on_event

    for i, listener in enumerate(listeners):
        listener.on(handler(i, listener))
        if args.auto_record:
            listener.auto_record()
        if args.output_dir is not None:
            listener.set_output_dir(args.output_dir)
        if args.rate is not None:
            listener.set_sample_rate(args.rate)
    for listener in listeners:
        listener.start()
    for _ in sys.stdin:
        pass
    for listener in listeners:
        listener.stop()
    with cond:
        cond.wait_for(lambda: open_recordings[0] == 0, timeout=args.wait_ready)
    return 0


if __name__ == "__main__":
    sys.exit(main())
