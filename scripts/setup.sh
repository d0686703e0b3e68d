#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine: the
# compilers and test libraries from apt, and a Python 3.12 virtual
# environment in .venv with the Python tools. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev valgrind binutils
)
# The Linux sound-server layer: libpulse-dev to build at all (headers only;
# libpulse is loaded at run time); the servers and tools for its tests, which
# start private PulseAudio and PipeWire servers.
apt_packages+=(
  libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.12: the pyenv build if there is one, else whatever python3.12 is on PATH.
find_python312() {
  local root
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/3.12.*/bin/python3.12; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  command -v python3.12 || true
}
py=$(find_python312)
if [ -z "$py" ]; then
  echo "setup: CPython 3.12 not found (looked in pyenv's versions and on PATH)" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  rm -rf .venv
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
