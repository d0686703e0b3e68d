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

The code is the `quorvel listen` command's (python/quorvel_cli.py, installed
with the module); from a clone, the clone's copy is used.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

# In a clone the command's module sits beside the extension's sources; an
# installed wheel has it in site-packages.
_clone = Path(__file__).resolve().parent.parent / "python"
if (_clone / "quorvel_cli.py").is_file():
    sys.path.insert(0, str(_clone))

from quorvel_cli import listen, parse_listen_args  # noqa: E402

PROG = "listen"


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    return parse_listen_args(argv, prog=PROG)


def main(argv: list[str] | None = None) -> int:
    # The flags are read before the extension is imported, so that --help and
    # a bad flag answer even where the module is not built yet.
    return listen(parse_args(argv), prog=PROG)


if __name__ == "__main__":
    sys.exit(main())
