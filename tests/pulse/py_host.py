"""py_host: the Python face under test, driven by the Linux layer's pytest
suite. The same command line and output as c_host.c, plus the pid of
MeetingDetected (the C record has none):

    python py_host.py [--listeners N] [--auto-record] [--record-on-detect]
                      [--record-on-end] [--stop-on-started]
                      [--output-dir DIR] [--rate HZ] [--wait-ready SECONDS]
                      [--sleep-on KIND:SECONDS] [--hold-gil-on KIND:SECONDS]
                      [--stop-other-on-detect]

Python only: --sleep-on makes listener 0's handler sleep after printing an
event of KIND; --hold-gil-on makes another thread of the host hold the
interpreter lock for SECONDS after an event of KIND (a tight loop that never
lets the lock go); --stop-other-on-detect has each listener's
MeetingDetected handler stop the next listener.

Each line on stdin is a command for every listener: start, stop, record, or
exit (leaves without stop(): the interpreter's exit ends the listeners);
"stop2" stops listener 0 from two threads at once. Each is answered with a
line of kind "Returned" once it returned (stop2: one per thread). At the end of
stdin, or on SIGINT or SIGTERM, the host stops its listeners, waits for open
recordings (up to --wait-ready) and exits 0.

Imports quorvel from QUORVEL_TEST_MODULE_DIR (scripts/test-python.sh sets it).
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.environ["QUORVEL_TEST_MODULE_DIR"])
import quorvel  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", type=int, default=1)
    parser.add_argument("--auto-record", action="store_true")
    parser.add_argument("--record-on-detect", action="store_true")
    parser.add_argument("--record-on-end", action="store_true")
    parser.add_argument("--stop-on-started", action="store_true")
    parser.add_argument("--output-dir")
    parser.add_argument("--rate", type=int)
    parser.add_argument("--wait-ready", type=float, default=10.0)
    parser.add_argument("--sleep-on", default="")
    parser.add_argument("--hold-gil-on", default="")
    parser.add_argument("--stop-other-on-detect", action="store_true")
    args = parser.parse_args()
    sleep_kind, _, sleep_seconds = args.sleep_on.partition(":")
    hold_kind, _, hold_seconds = args.hold_gil_on.partition(":")
    hold = threading.Event()

    def hold_gil() -> None:
        hold.wait()
        # No switch of threads is asked for while the loop runs: the lock is
        # this thread's until it ends, as in a long call into C.
        sys.setswitchinterval(1000.0)
        end = time.monotonic() + float(hold_seconds)
        while time.monotonic() < end:
            pass
        sys.setswitchinterval(0.005)

    if hold_kind:
        threading.Thread(target=hold_gil, daemon=True).start()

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
            if index == 0 and event["kind"] == hold_kind:
                hold.set()
            if args.record_on_detect and event["kind"] == "MeetingDetected":
                listener.record()
            if args.stop_other_on_detect and event["kind"] == "MeetingDetected":
                listeners[(index + 1) % len(listeners)].stop()
                say(f"stop-other {index}")
            if index == 0 and event["kind"] == sleep_kind:
                time.sleep(float(sleep_seconds))
            if args.record_on_end and event["kind"] == "MeetingEnded":
                time.sleep(0.05)  # lands while the meeting's end is being delivered
                listener.record()
            if args.stop_on_started and event["kind"] == "RecordingStarted":
                listener.stop()
        return on_event

    for i, listener in enumerate(listeners):
        listener.on(handler(i, listener))
        if args.auto_record:
            listener.auto_record()
        if args.output_dir is not None:
            listener.set_output_dir(args.output_dir)
        if args.rate is not None:
            listener.set_sample_rate(args.rate)
    def say(command: str) -> None:
        with cond:
            sys.stdout.write(json.dumps({"listener": 0, "main_thread": True, "kind": "Returned",
                                         "command": command}) + "\n")
            sys.stdout.flush()

    def interrupt(signo: int, frame: object) -> None:
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    # Also when started from a shell's background job, which ignores SIGINT
    # and would leave the interpreter's own handler uninstalled.
    signal.signal(signal.SIGINT, interrupt)
    for listener in listeners:
        listener.start()
    try:
        for line in sys.stdin:
            command = line.strip()
            if command == "exit":
                sys.exit(0)
            if command == "stop2":
                def stop_and_say() -> None:
                    listeners[0].stop()
                    say("stop2")
                both = [threading.Thread(target=stop_and_say) for _ in range(2)]
                for thread in both:
                    thread.start()
                for thread in both:
                    thread.join()
                continue
            for listener in listeners:
                getattr(listener, command)()
            say(command)
    except KeyboardInterrupt:
        pass
    for listener in listeners:
        listener.stop()
    say("stop")
    with cond:
        cond.wait_for(lambda: open_recordings[0] == 0, timeout=args.wait_ready)
    return 0


if __name__ == "__main__":
    sys.exit(main())
