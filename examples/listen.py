"""Listen for meetings and print every event as one JSON line.

    python examples/listen.py [--auto-record] [--output-dir DIR]
                              [--sample-rate HZ] [--seconds N]

Runs until Ctrl-C or SIGTERM (or for --seconds), then stops the listener
and exits with status 0. Events go to stdout, one JSON object per line, in
the order they arrive; nothing else is written there.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
from types import FrameType
from typing import TYPE_CHECKING

from quorvel import Listener

if TYPE_CHECKING:
    from quorvel import Event


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Print every meeting event as one JSON line.")
    parser.add_argument(
        "--auto-record", action="store_true", help="record every detected meeting automatically"
    )
    parser.add_argument("--output-dir", metavar="DIR", help="directory for WAV files (default: cwd)")
    parser.add_argument(
        "--sample-rate", metavar="HZ", type=int, help="PCM sample rate in Hz (default: 16000)"
    )
    parser.add_argument(
        "--seconds", metavar="N", type=float, help="stop after N seconds (default: run until stopped)"
    )
    args = parser.parse_args(argv)
    if args.sample_rate is not None and not 0 <= args.sample_rate <= 0xFFFFFFFF:
        parser.error("--sample-rate must be between 0 and 4294967295")
    if args.seconds is not None and args.seconds < 0:
        parser.error("--seconds must not be negative")
    return args


class EventPrinter:
    """A handler that writes each event as a JSON line.

    Handlers may run on any thread (meeting reports arrive on the platform
    layer's), so lines are written under a lock. If stdout goes away (the
    reader of a pipe quit), it asks the main loop to stop.
    """

    def __init__(self, stop: threading.Event) -> None:
        self._lock = threading.Lock()
        self._stop = stop

    def __call__(self, event: Event) -> None:
        line = json.dumps(event, ensure_ascii=False)
        with self._lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                # No one reads any more: point stdout at /dev/null so that the
                # interpreter's final flush has nowhere to fail, and stop.
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, sys.stdout.fileno())
                os.close(devnull)
                self._stop.set()


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    stop = threading.Event()

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()

    # Installed before start, so that a signal never interrupts the listener
    # half-way; Ctrl-C then ends the run like SIGTERM instead of raising.
    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    listener = Listener()
    listener.on(EventPrinter(stop))
    if args.auto_record:
        listener.auto_record()
    if args.output_dir is not None:
        listener.set_output_dir(args.output_dir)
    if args.sample_rate is not None:
        listener.set_sample_rate(args.sample_rate)

    with listener:  # start() now, stop() however the block is left
        # The wait wakes for signals: their handlers run on this thread.
        stop.wait(args.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
