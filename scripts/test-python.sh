#!/usr/bin/env bash
# Tests the Python face (run scripts/setup.sh first; it makes .venv):
#  1. builds the extension module with its test seam and runs pytest over
#     tests/python against it, then over tests/pulse (the Linux layer
#     against private sound servers, through the Python face);
#  2. builds a wheel, installs it into a fresh Python 3.12 venv, and checks
#     there that `import quorvel` works under -W error and that the module's
#     attributes and exported symbols are exactly the shipped ones;
#  3. runs mypy --strict over examples/listen.py (and a typing sample)
#     against that installed wheel, and stubtest with only the type-only
#     names allowlisted.
# Exits non-zero on the first failure. Build directories go under
# $QUORVEL_PY_BUILD_DIR (default build/python) and are reused between runs.
set -euo pipefail
source "$(dirname "$0")/venv.sh"

build=${QUORVEL_PY_BUILD_DIR:-$root/build/python}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-python.XXXXXX")
trap 'rm -rf "$work"' EXIT


step "module with test seam ($build/seam)"
cmake -S . -B "$build/seam" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_TESTS=OFF -DQUORVEL_C_LIBRARY=OFF -DQUORVEL_TEST_SEAM=ON \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build/seam" --target quorvel

step "pytest tests/python"
QUORVEL_TEST_MODULE_DIR=$build/seam/python "$py" -m pytest tests/python -q -p no:cacheprovider

step "pytest tests/pulse (the Linux layer on private PulseAudio and PipeWire servers)"
QUORVEL_TEST_MODULE_DIR=$build/seam/python QUORVEL_TEST_FACES=python \
  "$py" -m pytest tests/pulse -q -p no:cacheprovider

step "wheel, installed into a fresh venv"
"$py" -m pip wheel . -q --no-build-isolation --no-deps -w "$work/wheelhouse" \
  -Cbuild-dir="$build/wheel"
base_python=$("$py" -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv "$work/venv"
venv_py=$work/venv/bin/python
"$venv_py" -m pip install -q --no-index --no-deps "$work"/wheelhouse/quorvel-*.whl
# From the temp dir, so that nothing in the work tree can be imported instead.
(cd "$work" && "$venv_py" -W error -c 'import quorvel')
(cd "$work" && "$venv_py" -W error "$root/tests/python/check_installed.py")
echo "installed wheel: ok"

step "mypy --strict against the installed wheel"
"$py" -m mypy --strict --python-executable "$venv_py" --cache-dir "$work/mypy-cache" \
  examples/listen.py tests/python/typing_events.py

step "stubtest"
site=$("$venv_py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
printf '[mypy]\npython_executable = %s\ncache_dir = %s\n' "$venv_py" "$work/stubtest-cache" \
  >"$work/stubtest.ini"
(cd "$work" && PYTHONPATH=$site "$py" -m mypy.stubtest quorvel \
  --mypy-config-file "$work/stubtest.ini" \
  --allowlist "$root/tests/python/stubtest-allowlist.txt")

step "python: all passed"
