"""Listen for meetings and print every event as one JSON line.

    python examples/listen.py [--auto-record] [--output-dir DIR]
                              [--sample-rate HZ] [--seconds N]

Events go to stdout, one JSON object per line (the keys of the event's
dict, in its order), in the order they arrive; nothing else is written
there. Once listening, a notice goes to stderr, and another when stopped.
Runs until Ctrl-C or SIGTERM, or for N seconds (N may be fractional; "inf"
runs until stopped), then stops the listener and exits with status 0. A bad
flag exits with status 2 before anything starts, a failed start with 1.
examples/listen.c takes the same flags and prints the same lines.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import threading
import time
from types import FrameType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from quorvel import Event

PROG = "listen"
MAX_SAMPLE_RATE = 0xFFFFFFFF
# The longest single wait; longer runs wait in turns (a single wait beyond
# threading.TIMEOUT_MAX fails).
WAIT_TURN = 3600.0


def seconds_flag(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if math.isnan(seconds) or seconds < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, or inf: {text!r}")
    return seconds


def sample_rate_flag(text: str) -> int:
    # Decimal digits only, as examples/listen.c reads them.
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= MAX_SAMPLE_RATE:
        raise argparse.ArgumentTypeError(
            f"must be a whole number of Hz from 1 to {MAX_SAMPLE_RATE}: {text!r}"
        )
    return int(text)


def output_dir_flag(text: str) -> str:
    # The library takes any path and only uses it when it writes a
    # recording; a command-line tool should say at once that it cannot.
    if not os.path.exists(text):
        raise argparse.ArgumentTypeError(f"no such directory: {text!r}")
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"not a directory: {text!r}")
    return text


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print every meeting event as one JSON line.",
        allow_abbrev=False,  # as examples/listen.c: whole flag names only
    )
    parser.add_argument(
        "--auto-record", action="store_true", help="record every detected meeting automatically"
    )
    parser.add_argument(
        "--output-dir",
        metavar="DIR",
        type=output_dir_flag,
        help="existing directory for WAV files (default: the current one)",
    )
    parser.add_argument(
        "--sample-rate", metavar="HZ", type=sample_rate_flag, help="PCM sample rate (default: 16000)"
    )
    parser.add_argument(
        "--seconds",
        metavar="N",
        type=seconds_flag,
        default=math.inf,
        help="stop after N seconds (default: inf, run until Ctrl-C or SIGTERM)",
    )
    return parser.parse_args(argv)


def notice(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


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


def wait(stop: threading.Event, seconds: float) -> None:
    deadline = time.monotonic() + seconds  # inf stays inf
    while not stop.is_set():
        left = deadline - time.monotonic()
        if left <= 0:
            return
        stop.wait(min(left, WAIT_TURN))


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    # Imported after the flags are read, so that --help and a bad flag
    # answer even where the module is not built yet.
    import quorvel

    stop = threading.Event()

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()

    # Installed before start, so that a signal never interrupts the listener
    # half-way; Ctrl-C then ends the run like SIGTERM instead of raising.
    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    listener = quorvel.Listener()
    listener.on(EventPrinter(stop))
    if args.auto_record:
        listener.auto_record()
    if args.output_dir is not None:
        listener.set_output_dir(args.output_dir)
    if args.sample_rate is not None:
        listener.set_sample_rate(args.sample_rate)

    try:
        listener.start()
    except RuntimeError as error:
        notice(f"could not start monitoring: {error}")
        return 1
    try:
        notice(f"quorvel {quorvel.__version__} listening; Ctrl-C stops")
        # The wait wakes for signals: their handlers run on this thread.
        wait(stop, args.seconds)
    finally:
        listener.stop()
    notice("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
