"""The `quorvel` command: `quorvel listen`, `quorvel doctor`, `quorvel --version`.

    quorvel listen [--auto-record] [--output-dir DIR] [--sample-rate HZ] [--seconds N]
        Print every meeting event as one JSON line (as examples/listen.py,
        which runs the same code).
    quorvel doctor
        Say in plain sentences whether meetings can be detected here, and
        if not, why: libpulse, the sound server, the default source, and
        each app capturing sound now. Exits with 1 when detection cannot
        work, 0 when it can.
    quorvel --version

The extension module `quorvel` is imported only once the flags are read,
so that --help and a mistake answer even where it cannot load.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pwd
import select
import signal
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, Mapping, TextIO

if TYPE_CHECKING:
    from quorvel import Event

MAX_SAMPLE_RATE = 0xFFFFFFFF
# The longest single wait; longer runs wait in turns (a single wait beyond
# threading.TIMEOUT_MAX fails).
WAIT_TURN = 3600.0
# How long a stopped listener may take to finish the files of a recording.
FINISH_SECONDS = 10.0
# How long a stopped listener waits for a slow reader of stdout to take the
# last event lines.
DRAIN_SECONDS = 2.0
# Where logind gives each logged-in user a runtime directory; a sound server
# of a desktop session listens in <dir>/<uid>/pulse/native.
RUN_USER = Path("/run/user")
# How long `quorvel doctor` waits for the sound server's answers.
DOCTOR_TIMEOUT = 5.0


# ---------------------------------------------------------------------------
# listen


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


def add_listen_flags(parser: argparse.ArgumentParser) -> None:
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
        "--sample-rate",
        metavar="HZ",
        type=sample_rate_flag,
        help="PCM sample rate (default: 16000)",
    )
    parser.add_argument(
        "--seconds",
        metavar="N",
        type=seconds_flag,
        default=math.inf,
        help="stop after N seconds (default: inf, run until Ctrl-C or SIGTERM)",
    )


LISTEN_DESCRIPTION = "Print every meeting event as one JSON line."


def parse_listen_args(argv: list[str] | None = None, prog: str = "listen") -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=prog,
        description=LISTEN_DESCRIPTION,
        allow_abbrev=False,  # as examples/listen.c: whole flag names only
    )
    add_listen_flags(parser)
    return parser.parse_args(argv)


def notice(prog: str, text: str) -> None:
    # One write: the library's own log lines go to the same stream from
    # other threads, and print() writes the text and its newline apart.
    sys.stderr.write(f"{prog}: {text}\n")
    sys.stderr.flush()


class EventPrinter:
    """A handler that writes each event as a JSON line.

    Handlers may run on any thread (meeting reports arrive on the platform
    layer's), and this one never waits on the reader of stdout: a reader that
    stops reading would hold up the library's thread that calls it, and the
    stop that SIGTERM asks for. A call only queues its line; a thread of the
    printer's own writes the lines, in order, to stdout's file, and is the
    only one that waits there. (Events are few, so a queue that a stalled
    reader leaves unread stays small.) If stdout goes away (the reader of a
    pipe quit), it asks the main loop to stop. It also counts the recordings
    whose files are not finished yet, for wait_for_recordings().
    """

    def __init__(self, stop: threading.Event, prog: str = "listen") -> None:
        self._lock = threading.Condition()
        self._stop = stop
        self._prog = prog
        self._open_recordings = 0
        self._lines: deque[bytes] = deque()  # the first is being written
        self._gone = False  # stdout went away: lines are dropped
        self._encoding = "utf-8"
        self._fd = -1  # without a file (a StringIO in its place), through sys.stdout
        try:
            self._encoding = sys.stdout.encoding or self._encoding
            sys.stdout.flush()
            self._fd = sys.stdout.fileno()
        except (AttributeError, OSError, ValueError):  # stdout closed, None, or no file
            pass
        threading.Thread(target=self._write_lines, name="listen-printer", daemon=True).start()

    def wait_for_recordings(self, timeout: float) -> bool:
        """After stop(): waits until every started recording is Ready."""
        with self._lock:
            return self._lock.wait_for(lambda: self._open_recordings == 0, timeout)

    def drain(self, timeout: float) -> int:
        """Waits until every line is written; the number of lines left."""
        with self._lock:
            self._lock.wait_for(lambda: not self._lines, timeout)
            return len(self._lines)

    def encode(self, event: Event) -> bytes:
        line = json.dumps(event, ensure_ascii=False)
        try:
            return f"{line}\n".encode(self._encoding)
        except UnicodeEncodeError:
            # A text stdout's encoding cannot hold ("Weekly sync 会議" under
            # latin-1) is no reason to stop: the same JSON with \u escapes,
            # which any encoding of ASCII holds.
            return f"{json.dumps(event)}\n".encode(self._encoding, "backslashreplace")

    def __call__(self, event: Event) -> None:
        data = self.encode(event)
        with self._lock:
            if event["kind"] == "RecordingStarted":
                self._open_recordings += 1
            elif event["kind"] == "RecordingReady" and self._open_recordings > 0:
                self._open_recordings -= 1
            if not self._gone:
                self._lines.append(data)
            self._lock.notify_all()

    def _put(self, data: bytes) -> None:
        if self._fd < 0:
            sys.stdout.write(data.decode(self._encoding))
            sys.stdout.flush()
            return
        while data:
            try:
                data = data[os.write(self._fd, data):]
            except BlockingIOError:  # a stdout its opener made non-blocking
                select.select([], [self._fd], [])

    def _write_lines(self) -> None:
        while True:
            with self._lock:
                self._lock.wait_for(lambda: bool(self._lines))
                data = self._lines[0]
            try:
                self._put(data)
            except (OSError, ValueError, AttributeError) as error:
                if not isinstance(error, (BrokenPipeError, ValueError, AttributeError)):
                    notice(self._prog, f"cannot write to stdout: {error}")
                # No one reads any more: point stdout at /dev/null so that the
                # interpreter's final flush has nowhere to fail, and stop.
                if self._fd >= 0:
                    devnull = os.open(os.devnull, os.O_WRONLY)
                    os.dup2(devnull, self._fd)
                    os.close(devnull)
                with self._lock:
                    self._gone = True
                    self._lines.clear()
                    self._lock.notify_all()
                self._stop.set()
                return
            with self._lock:
                self._lines.popleft()
                self._lock.notify_all()


def wait(stop: threading.Event, seconds: float) -> None:
    deadline = time.monotonic() + seconds  # inf stays inf
    while not stop.is_set():
        left = deadline - time.monotonic()
        if left <= 0:
            return
        stop.wait(min(left, WAIT_TURN))


def listen(args: argparse.Namespace, prog: str = "listen") -> int:
    """Runs a listener with the flags of parse_listen_args until stopped."""
    import quorvel

    stop = threading.Event()

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()

    # Installed before start, so that a signal never interrupts the listener
    # half-way; Ctrl-C then ends the run like SIGTERM instead of raising, and
    # either lets a recording finish its files.
    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    listener = quorvel.Listener()
    printer = EventPrinter(stop, prog)
    listener.on(printer)
    if args.auto_record:
        listener.auto_record()
    if args.output_dir is not None:
        listener.set_output_dir(Path(args.output_dir))
    if args.sample_rate is not None:
        listener.set_sample_rate(args.sample_rate)

    try:
        listener.start()
    except RuntimeError as error:
        notice(prog, f"could not start monitoring: {error}")
        return 1
    try:
        notice(prog, f"quorvel {quorvel.__version__} listening; Ctrl-C stops")
        # The wait wakes for signals: their handlers run on this thread.
        wait(stop, args.seconds)
    finally:
        listener.stop()
    # stop() returns once a recording's files are finished, but waits at most
    # 5 s; past that the monitor thread finishes them after stop() returns,
    # and exiting before it has would cut them short.
    if not printer.wait_for_recordings(FINISH_SECONDS):
        notice(prog, f"a recording was not finished within {FINISH_SECONDS:g} s")
    # A reader that stopped reading keeps the last lines; it must not keep
    # the process.
    unwritten = printer.drain(DRAIN_SECONDS)
    if unwritten:
        notice(prog, f"stdout is not being read: {unwritten} event line(s) not written")
    notice(prog, "stopped")
    return 0


# ---------------------------------------------------------------------------
# doctor


@dataclass
class Report:
    lines: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)

    def say(self, text: str) -> None:
        self.lines.append(text)

    def problem(self, text: str) -> None:
        self.problems.append(text)


def socket_of(env: Mapping[str, str]) -> Path | None:
    """The local socket libpulse tries first, when it is one."""
    server = env.get("PULSE_SERVER", "")
    if server:
        first = server.split()[0]
        if first.startswith("{"):  # "{machine-id}unix:..." limits an entry to one host
            first = first.partition("}")[2]
        if first.startswith("unix:"):
            return Path(first[len("unix:"):])
        return Path(first) if first.startswith("/") else None
    runtime = env.get("XDG_RUNTIME_DIR", "")
    return Path(runtime) / "pulse" / "native" if runtime else None


def sessions_of_others(run_user: Path, uid: int) -> list[tuple[str, int, Path]]:
    """(user, uid, socket) of every session sound server another user owns."""
    found = []
    for socket in sorted(run_user.glob("*/pulse/native")):
        try:
            owner = socket.stat().st_uid
        except OSError:
            continue
        if owner == uid:
            continue
        try:
            name = pwd.getpwuid(owner).pw_name
        except KeyError:
            name = f"uid {owner}"
        found.append((name, owner, socket))
    return found


# The longest path a local socket can have (sockaddr_un's sun_path, less the
# terminating NUL).
MOST_SOCKET_PATH_BYTES = 107


def owner_of_nearest(path: Path) -> tuple[Path, int] | None:
    """The nearest of `path` and its parents that can be looked at, and its owner."""
    for candidate in (path, *path.parents):
        try:
            return candidate, candidate.stat().st_uid
        except OSError:
            continue
    return None


def not_reached_hints(report: Report, error: str, env: Mapping[str, str]) -> None:
    socket = socket_of(env)
    if not env.get("PULSE_SERVER") and not env.get("XDG_RUNTIME_DIR"):
        report.say(
            "XDG_RUNTIME_DIR is not set (as under `sudo -u`, `su` or cron), so libpulse cannot "
            "find the session's sound server. Set it for the desktop user: "
            "export XDG_RUNTIME_DIR=/run/user/$(id -u)"
        )
        return
    if socket is None:
        return
    # Every way a look at the path can fail is a sentence, never a traceback.
    try:
        socket.stat()
        looked: OSError | None = None
    except OSError as failure:
        looked = failure
    if len(os.fsencode(socket)) > MOST_SOCKET_PATH_BYTES:
        report.say(
            f"The socket path {socket} is {len(os.fsencode(socket))} bytes long; a local "
            f"socket's path can be at most {MOST_SOCKET_PATH_BYTES}, so no program can connect "
            "to it. Point PULSE_SERVER (or XDG_RUNTIME_DIR) at a shorter path."
        )
    elif isinstance(looked, PermissionError) or (
        looked is None and ("denied" in error.lower() or not os.access(socket, os.R_OK | os.W_OK))
    ):
        nearest = owner_of_nearest(socket)
        whose = f" ({nearest[0]} belongs to uid {nearest[1]})" if nearest else ""
        report.say(
            f"Permission denied on {socket}{whose}: run as the user whose session it is."
        )
    elif isinstance(looked, (FileNotFoundError, NotADirectoryError)):
        report.say(
            f"There is no socket at {socket}: no sound server runs for this user there. Start "
            "one (systemctl --user start pipewire-pulse.socket, or pulseaudio --start), or "
            "point PULSE_SERVER at the one that runs."
        )
    elif looked is not None:
        report.say(f"The socket path {socket} cannot be looked at: {looked.strerror}.")


def own_command() -> str:
    """This command as another user can start it: sudo resets PATH (secure_path),
    so a `quorvel` in a virtual environment is found only by its full path."""
    script = Path(sys.argv[0]).absolute() if sys.argv and sys.argv[0] else None
    if script is not None and script.name == "quorvel" and os.access(script, os.X_OK):
        return str(script)
    return f"{sys.executable} -m quorvel_cli"


def root_hint(report: Report, run_user: Path, reached: str | None) -> None:
    if os.geteuid() != 0:
        return
    for name, uid, socket in sessions_of_others(run_user, 0):
        if reached is not None and str(socket) in reached:
            continue
        report.say(
            f"You are running as root, while user {name} (uid {uid}) has a sound server at "
            f"{socket}: a meeting in that user's session is seen only by a program running as "
            f"that user, e.g. sudo -u {name} XDG_RUNTIME_DIR={socket.parent.parent} "
            f"{own_command()} doctor (a path that user can read)"
        )


WHY_NOT = {
    "not a known app": "not counted: not a known meeting app "
                       "(see the app table in docs/identity.md)",
    "an electron app not known": "not counted: an electron app not known (a shared Electron "
                                 "runtime running an app folder that is not in the app table, "
                                 "or that cannot be read)",
    "a monitor source": "not counted: it captures a monitor source (what a sink plays), "
                        "not a microphone",
    "the library's own stream": "not counted: it is the library's own stream",
    "source not known yet": "not counted yet: its source is not known yet",
}


def describe_capture(capture: Mapping[str, Any]) -> str:
    """One capture stream as the monitor judges it: the names that identified
    its app (docs/identity.md gives their order) and the verdict."""
    who = capture["name"] or capture["binary"] or "a client without a name"
    details = []
    if capture["binary"]:
        details.append(f"binary {capture['binary']}")
    if capture["pid"]:
        details.append(f"pid {capture['pid']}")
    if capture["main_pid"] and capture["main_pid"] != capture["pid"]:
        details.append(f"main process {capture['main_pid']}")
    if capture["flatpak_id"]:
        details.append(f"Flatpak {capture['flatpak_id']}")
    if capture["snap"]:
        details.append(f"snap {capture['snap']}")
    if capture["electron_app"]:
        details.append(f"app folder {capture['electron_app']}")
    source = capture["source"] or "a source not listed"
    if capture["meeting"]:
        verdict = f"counts as a meeting ({capture['app']})"
    else:
        verdict = WHY_NOT.get(capture["verdict"], f"not counted: {capture['verdict']}")
        if capture["app"] and capture["verdict"] != "not a known app":
            verdict += f" (the app is {capture['app']})"
    detail = f" ({', '.join(details)})" if details else ""
    return f"  {who}{detail}, capturing from {source}: {verdict}."


def doctor_report(diagnosis: Mapping[str, Any], env: Mapping[str, str],
                  run_user: Path | None = None) -> Report:
    """The sentences and the problems for a diagnosis from quorvel._diagnose()."""
    run_user = RUN_USER if run_user is None else run_user
    report = Report()
    if not diagnosis["libpulse"]:
        report.say(
            "libpulse (libpulse.so.0) could not be loaded. Install it: apt install libpulse0 "
            "(Debian, Ubuntu) or dnf install pulseaudio-libs (Fedora)."
        )
        report.problem("libpulse is missing")
        return report
    report.say("libpulse: loaded.")
    if not diagnosis["connected"]:
        report.say(f"Sound server: not reached at {diagnosis['address']}: {diagnosis['error']}.")
        not_reached_hints(report, diagnosis["error"], env)
        root_hint(report, run_user, None)
        report.problem("no sound server reached")
        return report
    report.say(
        f"Sound server: {diagnosis['server_name']} {diagnosis['server_version']}, "
        f"reached at {diagnosis['address']}."
    )
    root_hint(report, run_user, diagnosis["address"])
    source = diagnosis["default_source"]
    if not source:
        report.say("The server names no default source: there is no microphone to capture.")
        report.problem("no microphone")
    elif diagnosis["default_source_is_monitor"]:
        report.say(
            f"The default source {source} is a monitor (it carries what a sink plays), not a "
            "microphone: an app capturing it is not in a meeting. Connect or enable a "
            "microphone, or make one the default: pactl set-default-source NAME "
            "(pactl list short sources lists them)."
        )
        report.problem("the default source is a monitor, not a microphone")
    elif diagnosis["default_source_is_monitor"] is None:
        report.say(f"The default source {source} is not among the server's sources.")
    else:
        report.say(f"Default source: {source}, a real source (a microphone).")
    captures = diagnosis["captures"]
    if not captures:
        report.say(
            "No app captures sound now; a meeting app shows here once it opens the microphone."
        )
    else:
        report.say("Apps capturing sound now:")
        report.lines.extend(describe_capture(capture) for capture in captures)
    if not diagnosis["complete"]:
        report.say("The server did not answer every question in time; the list may be incomplete.")
    accessibility_lines(report, diagnosis.get("accessibility"), captures)
    return report


TURN_ACCESSIBILITY_ON = (
    "To have speakers (from a meeting's captions) and Wayland window titles, turn the desktop's "
    "accessibility on with 'gsettings set org.gnome.desktop.interface toolkit-accessibility "
    "true', then restart the browser or meeting app. It stays on for every app started "
    "afterwards, each of which then builds its accessibility tree: more memory and CPU in each "
    "(Electron warns that it can significantly affect an app's performance). quorvel never "
    "turns it on itself."
)


def accessibility_lines(report: Report, bus: Mapping[str, Any] | None,
                        captures: list[Mapping[str, Any]]) -> None:
    """What the accessibility bus gives: speakers and titles, never detection."""
    if bus is None:  # a build without the accessibility source: nothing to say
        return
    if not bus["library"]:
        report.say("Accessibility bus: libdbus-1 is not installed; speakers are not read.")
        return
    if not bus["session"] or not bus["reachable"]:
        report.say("Accessibility bus: not running in this session; speakers are not read.")
        report.say(TURN_ACCESSIBILITY_ON)
        return
    state = {True: "on", False: "off", None: "unknown"}[bus["enabled"]]
    names = ", ".join(f"{app['name'] or '?'} (pid {app['pid']})" for app in bus["apps"])
    report.say(f"Accessibility bus: running, accessibility {state}; apps on it: {names or 'none'}.")
    on_bus = {app["pid"] for app in bus["apps"]}
    for capture in captures:
        if not capture["meeting"]:
            continue
        pid = capture["main_pid"] or capture["pid"]
        if pid in on_bus:
            report.say(f"  {capture['app']} is on the bus: its captions give the speakers.")
        else:
            report.say(f"  {capture['app']} is not on the bus: no speakers from it.")
    if bus["enabled"] is not True:
        report.say(TURN_ACCESSIBILITY_ON)


def doctor(out: TextIO, timeout: float = DOCTOR_TIMEOUT) -> int:
    try:
        import quorvel
    except ImportError as error:
        print(f"The quorvel module cannot be imported: {error}", file=out)
        print("Meetings cannot be detected here.", file=out)
        return 1
    print(f"quorvel {quorvel.__version__} on Python {sys.version.split()[0]}.", file=out)
    diagnosis = quorvel._diagnose(timeout)  # type: ignore[attr-defined]
    report = doctor_report(diagnosis, os.environ)
    for line in report.lines:
        print(line, file=out)
    if report.problems:
        print(f"Meetings cannot be detected here: {'; '.join(report.problems)}.", file=out)
        return 1
    print("Meetings can be detected here. QUORVEL_LOG=debug shows each decision as it is taken.",
          file=out)
    return 0


# ---------------------------------------------------------------------------
# the command


def version() -> str:
    try:
        import quorvel

        return str(quorvel.__version__)
    except ImportError:
        from importlib.metadata import version as installed_version

        return installed_version("quorvel")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="quorvel",
        description="Detect online meetings through the desktop's sound server.",
        allow_abbrev=False,
    )
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    listen_parser = commands.add_parser(
        "listen", help=LISTEN_DESCRIPTION, description=LISTEN_DESCRIPTION, allow_abbrev=False
    )
    add_listen_flags(listen_parser)
    commands.add_parser(
        "doctor",
        help="say whether meetings can be detected here, and why not",
        description="Say whether meetings can be detected here, and why not; exit status 1 "
        "when they cannot.",
    )
    args = parser.parse_args(argv)
    if args.version:
        print(f"quorvel {version()}")
        return 0
    if args.command == "listen":
        return listen(args, prog="quorvel listen")
    if args.command == "doctor":
        return doctor(sys.stdout)
    parser.print_help(sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
