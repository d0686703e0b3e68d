"""Runs examples/listen.c (argv[1], built) and examples/listen.py (with the
module from the directory argv[2]) with the same flags and checks that they
agree: the same exit status for every case; for a run, the same notices on
stderr and stdout that starts with the start's event (meetings that a
platform layer reports may follow it), one JSON object per line; for a
refused flag, nothing on stdout and an error on stderr."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "listen.py"
GRANTED = '{"kind": "PermissionsGranted"}\n'
NOTICES = "listen: quorvel 0.2.1 listening; Ctrl-C stops\nlisten: stopped\n"


def cases(work: str) -> list[tuple[list[str], int]]:
    a_file = os.path.join(work, "file")
    Path(a_file).touch()
    return [
        # flags, expected status
        (["--seconds", "0.2"], 0),
        (["--seconds=0"], 0),
        (["--seconds", "0.1", "--auto-record", "--output-dir", work, "--sample-rate", "48000"], 0),
        (["--seconds", "0", "--sample-rate=4294967295", "--output-dir=."], 0),
        (["--seconds", "nan"], 2),
        (["--seconds", "-1"], 2),
        (["--seconds", "x"], 2),
        (["--seconds", "0x10"], 2),
        (["--seconds"], 2),
        (["--sample-rate", "0"], 2),
        (["--sample-rate", "-1"], 2),
        (["--sample-rate", "4294967296"], 2),
        (["--sample-rate", "16000.0"], 2),
        (["--output-dir", os.path.join(work, "missing")], 2),
        (["--output-dir", a_file], 2),
        (["--sec", "1"], 2),
        (["--bogus"], 2),
    ]


def run(command: list[str], env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


def main() -> int:
    listen_c, module_dir = sys.argv[1], sys.argv[2]
    env = dict(os.environ, PYTHONPATH=module_dir)
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for flags, status in cases(work):
            c = run([listen_c, *flags], env)
            py = run([sys.executable, str(EXAMPLE), *flags], env)
            for name, result in (("listen.c", c), ("listen.py", py)):
                ok = result.returncode == status
                if status == 0:
                    ok = ok and result.stdout.startswith(GRANTED) and result.stderr == NOTICES
                    ok = ok and all("kind" in json.loads(line) for line in result.stdout.splitlines())
                else:
                    ok = ok and result.stdout == "" and "listen: error:" in result.stderr
                if not ok:
                    print(f"{name} {flags}: status {result.returncode}\n"
                          f"stdout: {result.stdout!r}\nstderr: {result.stderr!r}", file=sys.stderr)
                    failures += 1
        for flags in (["--help"], ["-h"]):
            for command in ([listen_c, *flags], [sys.executable, str(EXAMPLE), *flags]):
                result = run(command, env)
                if result.returncode != 0 or "--seconds" not in result.stdout:
                    print(f"{command}: {result}", file=sys.stderr)
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
