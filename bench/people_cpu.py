"""CPU of the library during a meeting whose captions it reads from the
accessibility bus, against the same meeting with the bus off; and the time
from a caption's first word to the SpeakerChanged that names its speaker.

Starts a private PulseAudio server, Xvfb, session bus with at-spi2-core's
launcher and home (as tests/pulse/test_people.py does), then for each state
a Python host (tests/pulse/py_host.py) and Chromium with accessibility on,
on the tests' captions page: TURNS turns, one every PERIOD ms, each growing
by a word every 300 ms. The host's CPU time (its threads' schedstat) is
taken over the turns.
  bus on    the host reads the bus (DBUS_SESSION_BUS_ADDRESS set);
  bus off   the same meeting, the host without a session bus.

Usage: QUORVEL_TEST_MODULE_DIR=... python bench/people_cpu.py [TURNS] [PERIOD_MS]
"""

from __future__ import annotations

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "pulse"))
from conftest import Host, plain_env  # noqa: E402
from servers import SoundServer  # noqa: E402
from test_people import BROWSERS, Session, built_with_accessibility, page_url  # noqa: E402

NAMES = ["Alice", "Zoë Ünal", "中村"]


def cpu_seconds(pid: int) -> float:
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def one_state(server: SoundServer, session: Session, display: str, bus: bool, turns: int,
              period: int, work: Path) -> tuple[float, list[float]]:
    env = {**server.client_env(plain_env(dict(os.environ))), "DISPLAY": display}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = session.address
    host = Host([sys.executable, str(HERE.parent / "tests" / "pulse" / "py_host.py")], env)
    host.wait_for("PermissionsGranted")
    at_ms = int(time.time() * 1000) + 15000
    said = [(NAMES[i % len(NAMES)], "one two three four five") for i in range(turns)]
    url = page_url(turns="|".join(f"{n}:{t}" for n, t in said), at=str(at_ms),
                   period=str(period))
    profile = work / f"profile-{bus}"
    browser_env = {**server.client_env(session.env), "DISPLAY": display,
                   "DBUS_SESSION_BUS_ADDRESS": session.address, "HOME": str(session.home),
                   "XDG_RUNTIME_DIR": str(session.home / "runtime"),
                   "GSETTINGS_BACKEND": "memory", "ACCESSIBILITY_ENABLED": "1"}
    browser = subprocess.Popen([str(BROWSERS["chromium"]), "--no-sandbox", "--no-first-run",
                                "--disable-gpu", "--use-fake-ui-for-media-stream",
                                f"--user-data-dir={profile}", url], env=browser_env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        host.wait_for("MeetingDetected", timeout=60)
        offset = time.time() - time.monotonic()
        time.sleep(max(0.0, at_ms / 1000 - time.time()))
        cpu0 = cpu_seconds(host.proc.pid)
        host.settle(turns * period / 1000)
        cpu = cpu_seconds(host.proc.pid) - cpu0
        host.settle(2.0)
        latencies = []
        events = host.of("SpeakerChanged")
        for i, (name, _) in enumerate(said):
            first_word = (at_ms + i * period + 300) / 1000
            arrived = [e["time"] + offset for e in events
                       if e["speakers"][:1] == [name] and e["time"] + offset >= first_word - 0.2]
            if arrived:
                latencies.append(arrived[0] - first_word)
        host.stop()
        return cpu, latencies
    finally:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=30)


def main() -> int:
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    period = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    if not built_with_accessibility():
        print("the module is built without the accessibility source (QUORVEL_WITH_ATSPI=OFF): "
              "nothing to measure", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="qv-people-", dir="/tmp"))
    server = SoundServer("pulseaudio", work / "srv")
    (work / "srv").mkdir()
    server.base_env = plain_env(dict(os.environ))
    server.start()
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        display = ":" + numbers.readline().strip()
    session = Session(work / "home")
    try:
        results = {}
        for bus in (True, False):
            results[bus] = one_state(server, session, display, bus, turns, period, work)
        on_cpu, latencies = results[True]
        off_cpu, _ = results[False]
        seconds = turns * period / 1000
        print(f"host CPU over {seconds:.0f} s of captions: bus on {on_cpu * 1000:.1f} ms "
              f"({on_cpu / seconds * 100:.2f} %), bus off {off_cpu * 1000:.1f} ms "
              f"({off_cpu / seconds * 100:.2f} %), ratio {on_cpu / max(off_cpu, 1e-9):.2f}")
        if latencies:
            ms = sorted(x * 1000 for x in latencies)
            print(f"caption -> SpeakerChanged over {len(ms)} of {turns} turns: median "
                  f"{statistics.median(ms):.0f} ms, max {ms[-1]:.0f} ms, min {ms[0]:.0f} ms")
        else:
            print("no SpeakerChanged named a turn's speaker")
        return 0
    finally:
        session.close()
        xvfb.terminate()
        xvfb.wait()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
