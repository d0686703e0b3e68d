#!/usr/bin/env bash
# The main job's set-up: what building and running the Python module needs
# on a fresh Debian machine, and no more. Installs the compiler and the
# libraries the module builds against from apt, and makes a CPython 3.12
# virtual environment in .venv with the build tools of requirements.txt.
# Safe to run again; when nothing is missing it takes a fraction of a second.
# The test tools come from scripts/setup-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/provision.sh

# Only a C++ compiler: the Linux platform layer declares what it uses of the
# sound server's client library itself and loads libpulse.so.0 at run time.
apt_ensure g++
venv_ensure .venv 3.12 requirements.txt
