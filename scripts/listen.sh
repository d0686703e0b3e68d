#!/usr/bin/env bash
# Sets everything up, installs the package into .venv and runs the example
# listener, which prints every event as one JSON line until Ctrl-C.
# Arguments go to examples/listen.py (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q .
exec .venv/bin/python examples/listen.py "$@"
