#!/usr/bin/env bash
# The main job's set-up: what building and running the Python module needs
# on a fresh Debian machine, and no more. Installs the compiler and the
# libraries the module builds against from apt, and makes a virtual
# environment in .venv with the build tools of requirements.txt, on the first
# supported CPython (3.12, 3.13 or 3.14) it finds: a pyenv build, then
# python3.X on PATH, then python3 (Debian 13's 3.13); it says which. An
# existing .venv on a supported version is kept.
# Safe to run again; when nothing is missing it takes a fraction of a second.
# The test tools come from scripts/setup-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/provision.sh

# Only a C++ compiler: the Linux platform layer declares what it uses of the
# sound server's client library itself and loads libpulse.so.0 at run time.
apt_ensure g++
venv_ensure .venv any requirements.txt
