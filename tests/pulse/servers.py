"""Private, headless sound servers for the tests of the Linux layer.

Each server lives in a directory of its own (runtime dir, state, config),
accepts clients on <dir>/native, and has two null sinks: "speakers", and
"mic_feed", whose monitor a remap source turns into the fake microphone
"fake_mic". Every process is started here and stopped by its pid; nothing
touches a system-wide server.

Usable as a module (SoundServer) or from the command line, for a manual try:
    python servers.py pulseaudio|pipewire DIR   (runs until Ctrl-C)
"""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

KINDS = ("pulseaudio", "pipewire")
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
SPEAKERS, MIC_FEED, FAKE_MIC = "speakers", "mic_feed", "fake_mic"
# How long the fixtures wait for a state of a server (a node made, a default
# taken): far beyond what a loaded 2-core machine takes, short of a hang.
STATE_TIMEOUT = 20.0


def _end_with_parent() -> None:
    """In a server's process before it runs: a test process that is killed
    (a timeout, a crashed worker) cannot stop its servers by pid, and they
    run in sessions of their own, so the kernel ends them instead."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _accepts(path: Path) -> bool:
    """Whether a process listens on the Unix socket at `path` (a file left by
    a killed server exists, but refuses)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(str(path))
        except OSError:
            return False
    return True


def _wait_for(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.01)


# A libpulse client that asks the server to close one client's connection.
_KILL_CLIENT = r"""
import ctypes, sys
pa = ctypes.CDLL("libpulse.so.0")
P, I = ctypes.c_void_p, ctypes.c_int
DONE = ctypes.CFUNCTYPE(None, P, I, P)
for name, restype, argtypes in (
        ("pa_mainloop_new", P, []), ("pa_mainloop_get_api", P, [P]),
        ("pa_mainloop_iterate", I, [P, I, P]), ("pa_context_new", P, [P, ctypes.c_char_p]),
        ("pa_context_connect", I, [P, ctypes.c_char_p, I, P]),
        ("pa_context_get_state", I, [P]),
        ("pa_context_kill_client", P, [P, ctypes.c_uint32, DONE, P]),
        ("pa_operation_get_state", I, [P])):
    function = getattr(pa, name)
    function.restype, function.argtypes = restype, argtypes
loop = pa.pa_mainloop_new()
context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), b"kill-client")
if pa.pa_context_connect(context, None, 1, None) < 0:  # PA_CONTEXT_NOAUTOSPAWN
    sys.exit("connect refused")
while pa.pa_context_get_state(context) not in (4, 5, 6):  # READY, FAILED, TERMINATED
    pa.pa_mainloop_iterate(loop, 1, None)
if pa.pa_context_get_state(context) != 4:
    sys.exit("connection failed")
answer = []
done = DONE(lambda _context, success, _data: answer.append(success))
operation = pa.pa_context_kill_client(context, int(sys.argv[1]), done, None)
while operation and pa.pa_operation_get_state(operation) == 0:  # RUNNING
    pa.pa_mainloop_iterate(loop, 1, None)
if answer != [1]:
    sys.exit("the server refused")
"""


class SoundServer:
    """One private server; start() it, hand client_env() to clients, stop() it."""

    def __init__(self, kind: str, directory: Path) -> None:
        if kind not in KINDS:
            raise ValueError(f"unknown server kind {kind!r}")
        self.kind = kind
        self.dir = Path(directory)
        self.socket = self.dir / "native"
        self.procs: list[subprocess.Popen[bytes]] = []
        self._log = None
        # The environment the server's own processes start from.
        self.base_env: dict[str, str] = dict(os.environ)
        # What the test's own tools (pactl, kill_client) use beside
        # client_env(): a test that stalls the clients' files points its
        # tools elsewhere.
        self.tool_env: dict[str, str] = {}

    # -- environment -------------------------------------------------------

    def client_env(self, base: dict[str, str] | None = None) -> dict[str, str]:
        """The environment of a client of this server (and only of it)."""
        env = dict(os.environ if base is None else base)
        for key in ("PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_PROP", "DISPLAY",
                    "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        env["PULSE_SERVER"] = f"unix:{self.socket}"
        env["PULSE_CLIENTCONFIG"] = str(self.dir / "client.conf")
        env["XDG_RUNTIME_DIR"] = str(self.dir / "client-runtime")
        env["PULSE_RUNTIME_PATH"] = str(self.dir / "client-runtime" / "pulse")
        env["XDG_CONFIG_HOME"] = str(self.dir / "client-config")
        env["HOME"] = str(self.dir / "client-home")
        return env

    def _tool_env(self) -> dict[str, str]:
        return {**self.client_env(self.base_env), **self.tool_env}

    def _server_env(self) -> dict[str, str]:
        env = self.client_env(self.base_env)
        for key in ("PULSE_SERVER", "PULSE_CLIENTCONFIG"):
            env.pop(key, None)
        env["XDG_RUNTIME_DIR"] = str(self.dir / "runtime")
        env["PULSE_RUNTIME_PATH"] = str(self.dir / "runtime" / "pulse")
        env["PULSE_STATE_PATH"] = str(self.dir / "state")
        env["XDG_STATE_HOME"] = str(self.dir / "state")
        env["XDG_CONFIG_HOME"] = str(self.dir / "config")
        env["PIPEWIRE_RUNTIME_DIR"] = str(self.dir / "runtime")
        return env

    def _prepare_dirs(self) -> None:
        for sub in ("runtime", "runtime/pulse", "state", "config", "client-runtime",
                    "client-config", "client-home"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True, mode=0o700)
        (self.dir / "client.conf").write_text("autospawn = no\n")

    def _spawn(self, argv: list[str], env: dict[str, str]) -> subprocess.Popen[bytes]:
        if self._log is None:
            self._log = open(self.dir / "server.log", "ab")
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self._log,
                                stderr=self._log, start_new_session=True,
                                preexec_fn=_end_with_parent)
        self.procs.append(proc)
        return proc

    def pactl(self, *args: str) -> str:
        out = subprocess.run(["pactl", *args], env=self._tool_env(), capture_output=True,
                             text=True, timeout=10)
        if out.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)}: {out.stderr.strip()}")
        return out.stdout

    def kill_client(self, index: str) -> None:
        """Closes client `index`'s connection, as a mixer's "kill" does
        (pactl has no such command; the protocol has)."""
        out = subprocess.run([sys.executable, "-c", _KILL_CLIENT, index],
                             env=self._tool_env(), capture_output=True, text=True,
                             timeout=10)
        if out.returncode != 0:
            raise RuntimeError(f"kill client {index}: {out.stderr.strip()}")

    def devices(self, kind: str) -> list[str]:
        """The names of the server's sinks or sources (`kind` "sink" or "source")."""
        lines = self.pactl("list", "short", f"{kind}s").splitlines()
        return [line.split("\t")[1] for line in lines if line.count("\t") >= 1]

    def load_module(self, module: str, *args: str) -> str:
        """Loads `module` and waits until the sink or source it makes
        (sink_name=, source_name=) exists: PipeWire answers a load before it
        has made the node. Returns the module's index."""
        index = self.pactl("load-module", module, *args).strip()
        for arg in args:
            key, _, name = arg.partition("=")
            if key in ("sink_name", "source_name"):
                kind = key.split("_")[0]
                _wait_for(lambda kind=kind, name=name: name in self.devices(kind), STATE_TIMEOUT,
                          f"the {kind} {name} of {module}")
        return index

    def default(self, kind: str) -> str:
        return self.pactl(f"get-default-{kind}").strip()

    def set_default(self, kind: str, name: str) -> None:
        """Makes `name` the default sink or source, and waits until the
        server says it is. PipeWire refuses ("Not supported") until its
        session manager has made the default-node metadata, and shows the
        new default only once the session manager has taken it."""
        deadline = time.monotonic() + STATE_TIMEOUT
        while True:
            try:
                self.pactl(f"set-default-{kind}", name)
                if self.default(kind) == name:
                    return
            except RuntimeError as e:
                refused = e
            else:
                refused = None
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out waiting for the default {kind} {name}: "
                                   f"{refused or self.default(kind)}")
            time.sleep(0.05)

    def duplex_microphone(self, name: str, speakers: str) -> str:
        """PipeWire only: a microphone with no hop, the null sink `name`
        made a sink and a source in one node (media.class Audio/Duplex):
        what plays into the sink is what a capture of the source reads, in
        the same graph cycle. It shares a node group with the new sink
        `speakers`, which drives the group, so that it runs in the graph of
        the app's playback and drives none of its own (as a duplex node
        driving alone delays what it passes by about two cycles, unreported).
        Returns the source's index: WirePlumber links a capture to such a
        node by its index only (by its name, the capture falls back to the
        default source)."""
        group = f"{name}-group"
        self.load_module("module-null-sink", f"sink_name={name}",
                         f"sink_properties=media.class=Audio/Duplex node.group={group}")
        self.load_module("module-null-sink", f"sink_name={speakers}",
                         f"sink_properties=node.group={group} priority.driver=30000")
        index: list[str] = []

        def listed() -> bool:
            for line in self.pactl("list", "short", "sources").splitlines():
                fields = line.split("\t")
                if len(fields) > 1 and fields[1] == name:
                    index[:] = [fields[0]]
            return bool(index)

        _wait_for(listed, STATE_TIMEOUT, f"the source side of {name}")
        return index[0]

    def force_quantum(self, frames: int) -> None:
        """PipeWire only: runs the graph in blocks of `frames` from now on
        (0: the server's own choice again), as a power-saving setup or a
        server with large fragments does, and waits until the server's
        settings hold it. The graph takes a setting on its next cycle."""
        if self.kind != "pipewire":
            raise ValueError("only PipeWire has a graph quantum")
        env = self._server_env()
        def run(*args: str) -> str:
            done = subprocess.run(["pw-metadata", "-n", "settings", *args], env=env,
                                  capture_output=True, text=True, timeout=10)
            if done.returncode != 0:
                raise RuntimeError(f"pw-metadata {' '.join(args)}: {done.stderr.strip()}")
            return done.stdout
        run("0", "clock.force-quantum", str(frames))
        _wait_for(lambda: f"key:'clock.force-quantum' value:'{frames}'" in run("0"),
                  STATE_TIMEOUT, f"the quantum {frames}")

    # -- lifecycle ----------------------------------------------------------

    def start(self) -> "SoundServer":
        self._prepare_dirs()
        if self.socket.exists():
            self.socket.unlink()
        if self.kind == "pulseaudio":
            self._start_pulseaudio()
        else:
            self._start_pipewire()
        return self

    def _start_pulseaudio(self) -> None:
        conf = self.dir / "default.pa"
        conf.write_text(
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            f"load-module module-null-sink sink_name={SPEAKERS}\n"
            f"load-module module-null-sink sink_name={MIC_FEED}\n"
            f"load-module module-remap-source source_name={FAKE_MIC} master={MIC_FEED}.monitor\n"
            f"set-default-sink {SPEAKERS}\n"
            f"set-default-source {FAKE_MIC}\n")
        self._spawn(["pulseaudio", "--daemonize=no", "--system=no", "-n", "-F", str(conf),
                     "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
                    self._server_env())
        self._wait_ready()
        # Idle null sinks render in 2 s blocks, so a new capture of their
        # monitors may see nothing for up to 2 s. A low-latency reader on each
        # monitor, and one suspend and resume, set them to small blocks.
        for sink in (SPEAKERS, MIC_FEED):
            self._spawn(["parec", "--latency-msec=10", "-d", f"{sink}.monitor",
                         "--raw", "/dev/null"], self.client_env(self.base_env))
        _wait_for(lambda: self.pactl("list", "short", "source-outputs").count("\n") >= 3,
                  STATE_TIMEOUT, "the monitor readers")
        for sink in (SPEAKERS, MIC_FEED):
            self.pactl("suspend-sink", sink, "1")
            self.pactl("suspend-sink", sink, "0")

    def _start_pipewire(self) -> None:
        env = self._server_env()
        # A killed instance leaves its sockets and locks behind. Its
        # pipewire-0 would pass for the new server's at once, and a
        # wireplumber started before the new PipeWire listens fails to
        # connect and exits with 69 (EX_UNAVAILABLE).
        runtime = self.dir / "runtime"
        for stale in [self.dir / "bus", *runtime.glob("pipewire-0*")]:
            stale.unlink(missing_ok=True)
        dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             f"--address=unix:path={self.dir}/bus"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.procs.append(dbus)
        assert dbus.stdout is not None
        env["DBUS_SESSION_BUS_ADDRESS"] = dbus.stdout.readline().decode().strip()
        # pipewire-pulse listens on the path given here instead of its default.
        conf_dir = self.dir / "config" / "pipewire" / "pipewire-pulse.conf.d"
        conf_dir.mkdir(parents=True, exist_ok=True)
        (conf_dir / "socket.conf").write_text(
            'pulse.properties = { server.address = [ "unix:%s" ] }\n' % self.socket)
        self._spawn(["pipewire"], env)
        _wait_for(lambda: _accepts(runtime / "pipewire-0"), STATE_TIMEOUT, "pipewire")
        self._spawn(["wireplumber"], env)
        self._spawn(["pipewire-pulse"], env)
        self._wait_ready()
        # Sinks load through the compatibility server, as a user's pactl
        # would. Each step waits for the state the next one needs: the
        # server makes the nodes a moment after it answers, and WirePlumber
        # makes the default-node metadata (which set-default-* writes) a
        # moment after it connects, later still under load.
        self.load_module("module-null-sink", f"sink_name={SPEAKERS}")
        self.load_module("module-null-sink", f"sink_name={MIC_FEED}")
        _wait_for(lambda: f"{MIC_FEED}.monitor" in self.devices("source"), STATE_TIMEOUT,
                  f"{MIC_FEED}.monitor")
        self.load_module("module-remap-source", f"source_name={FAKE_MIC}",
                         f"master={MIC_FEED}.monitor")
        self.set_default("sink", SPEAKERS)
        self.set_default("source", FAKE_MIC)

    def _wait_ready(self) -> None:
        def ready() -> bool:
            for proc in self.procs:
                if proc.poll() is not None:
                    raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}; "
                                       f"see {self.dir / 'server.log'}")
            if not self.socket.exists():
                return False
            return subprocess.run(["pactl", "info"], env=self.client_env(self.base_env),
                                  capture_output=True, timeout=10).returncode == 0
        _wait_for(ready, STATE_TIMEOUT, f"{self.kind} to accept clients")

    def kill(self) -> None:
        """Ends the server abruptly (SIGKILL), as a crash would."""
        self._stop(signal.SIGKILL)

    def stop(self) -> None:
        self._stop(signal.SIGTERM)

    def _stop(self, sig: int) -> None:
        # Newest first, so that the compatibility server goes before PipeWire.
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.kill(proc.pid, sig)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        self.procs.clear()
        if self._log is not None:
            self._log.close()
            self._log = None


def available(kind: str) -> bool:
    needed = {"pulseaudio": ["pulseaudio", "pactl"],
              "pipewire": ["pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"]}
    return all(shutil.which(tool) for tool in needed[kind])


if __name__ == "__main__":
    kind, directory = sys.argv[1], Path(sys.argv[2])
    # SIGTERM ends the run like Ctrl-C, so that the servers are stopped.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    server = SoundServer(kind, directory).start()
    print(f"PULSE_SERVER=unix:{server.socket} PULSE_CLIENTCONFIG={directory}/client.conf", flush=True)
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
