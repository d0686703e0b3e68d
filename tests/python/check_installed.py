"""Checks the quorvel module as a wheel installed it (run with that Python,
under -W error): exactly the module's attributes, exactly the library's
exported symbols (no test-only ones), and one listener round trip."""

from __future__ import annotations

import subprocess
import sys
import sysconfig
from pathlib import Path

import quorvel

C_FUNCTIONS = {
    "quorvel_new", "quorvel_free", "quorvel_on", "quorvel_auto_record", "quorvel_record",
    "quorvel_set_output_dir", "quorvel_set_sample_rate", "quorvel_start", "quorvel_stop",
    "quorvel_version",
}


def main() -> int:
    failures: list[str] = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            failures.append(what)

    path = Path(quorvel.__file__)
    site = Path(sysconfig.get_paths()["platlib"])
    check(path.parent == site, f"module installed at the top of site-packages (found {path})")
    check((site / "quorvel-stubs" / "__init__.pyi").is_file(), "stubs installed as quorvel-stubs")

    check(quorvel.__all__ == ["Listener", "__version__"], f"__all__ is {quorvel.__all__}")
    check(quorvel.__version__ == "0.2.1", "__version__")
    check(quorvel.__doc__ == "", "__doc__")
    names = {name for name in vars(quorvel) if not name.startswith("__")}
    check(names == {"Listener", "_diagnose"}, f"public names are {sorted(names)}")
    check((site / "quorvel_cli.py").is_file(), "the command's module installed beside it")
    command = Path(sys.executable).parent / "quorvel"
    version = subprocess.run([str(command), "--version"], capture_output=True, text=True)
    check(version.stdout == f"quorvel {quorvel.__version__}\n", f"quorvel --version: {version}")
    check(quorvel.Listener.__module__ == "quorvel", "Listener.__module__")

    nm = subprocess.run(
        ["nm", "-D", "--defined-only", "--format=posix", str(path)],
        capture_output=True, text=True, check=True,
    )
    exported = {line.split()[0] for line in nm.stdout.splitlines() if line.strip()}
    expected = {"PyInit_quorvel"} | C_FUNCTIONS
    check(exported == expected, f"exports differ: extra {sorted(exported - expected)}, missing {sorted(expected - exported)}")

    events: list[dict[str, object]] = []
    listener = quorvel.Listener()
    listener.on(events.append)
    with listener:
        pass
    check(events == [{"kind": "PermissionsGranted"}], f"events {events}")

    for failure in failures:
        print(f"check_installed: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
