"""CPU of the window-title polling during a meeting, against the same meeting
without a display and against an idle connected handle.

Starts a private server (tests/pulse/servers.py) and a private Xvfb, runs the
C host (tests/pulse/c_host.c, built as pulse_c_host) for SECONDS in each
state, and reads the host's CPU time (its threads' /proc/<pid>/task/*/schedstat)
after its first second, so that its start is left out:
  idle        connected, no meeting;
  meeting     a meeting (a fake app named zoom capturing), no display;
  titles      the same meeting with DISPLAY set: the app's window, renamed
              every second, and WINDOWS windows of another process.

Usage: python bench/title_poll_cpu.py C_HOST FAKE_APP X11_WINDOW
           [pulseaudio|pipewire] [SECONDS] [WINDOWS]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "pulse"))
from servers import FAKE_MIC, SoundServer  # noqa: E402


def cpu_seconds(pid: int) -> float:
    """The process's threads' time on the CPU, in ns resolution (schedstat)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def measure(c_host: str, env: dict[str, str], seconds: float, tick=None) -> float:
    host = subprocess.Popen([c_host], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    start = cpu_seconds(host.pid)
    end_at = time.monotonic() + seconds
    while (left := end_at - time.monotonic()) > 0:
        if tick:
            tick()
        time.sleep(min(1.0, left))
    used = cpu_seconds(host.pid) - start
    host.stdin.close()
    host.wait(timeout=30)
    return used


def main() -> int:
    c_host, fake_app, x11_window = sys.argv[1:4]
    kind = sys.argv[4] if len(sys.argv) > 4 else "pulseaudio"
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 30.0
    others = int(sys.argv[6]) if len(sys.argv) > 6 else 30
    work = Path(tempfile.mkdtemp(prefix="qv-tp-", dir="/tmp"))
    server = SoundServer(kind, work / "srv").start()
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    display = ":" + os.fdopen(read).readline().strip()
    procs: list[subprocess.Popen] = []
    try:
        env = server.client_env()
        env.pop("DISPLAY", None)
        idle = measure(c_host, env, seconds)
        named = work / "zoom"
        shutil.copy2(fake_app, named)
        app = subprocess.Popen([str(named), "--capture", FAKE_MIC], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(app)
        assert app.stdout.readline().strip() == "ready"
        meeting = measure(c_host, env, seconds)
        xenv = {**os.environ, "DISPLAY": display}
        window = subprocess.Popen([x11_window, str(app.pid)], env=xenv, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        procs.append(window)
        for _ in range(others):
            procs.append(subprocess.Popen([x11_window, str(os.getpid())], env=xenv,
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL))
        counter = iter(range(1_000_000))

        def rename() -> None:
            window.stdin.write(f"Meeting {next(counter)} - Zoom\n")
            window.stdin.flush()

        titles = measure(c_host, {**env, "DISPLAY": display}, seconds, tick=rename)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        xvfb.terminate()
        xvfb.wait()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    for name, used in (("idle", idle), ("meeting", meeting), ("titles", titles)):
        print(f"{kind} {name:8} {used * 1000:8.1f} ms over {seconds:.0f} s"
              f" ({used / seconds * 100:.3f} % of a core)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
