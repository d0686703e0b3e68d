#!/usr/bin/env bash
# Tests the Python face on one CPython version (run scripts/setup-test.sh
# first; it makes .venv and .venv-3.13; scripts/distro.sh makes .venv-3.14 in
# its chroot):
#  1. builds the extension module with its test seam and runs pytest over
#     tests/python against it, then over tests/pulse (the Linux layer
#     against private sound servers, through the Python face);
#  2. builds a wheel with `pip wheel .`, shows it to auditwheel, repairs it
#     for the most widely installable manylinux policy it satisfies, installs
#     the repaired wheel into a fresh venv, and checks there that `import
#     quorvel` works under -W error and that the module's attributes and
#     exported symbols are exactly the shipped ones;
#  3. runs mypy --strict over examples/listen.py, a typing sample and the
#     README's Python quick start against that installed wheel, and stubtest
#     (under the same version) with only the type-only names allowlisted.
# Usage: scripts/test-python.sh [3.12|3.13|3.14|system] [--quick|--wheel]   (default 3.12;
# system: python3's version)
# --quick runs step 1 only (scripts/test.sh --quick); --wheel runs steps 2
# and 3 only (scripts/distro.sh, after a failure in step 1, so that a
# version's packaging is still checked).
# Exits non-zero on the first failure. Build directories go under
# $QUORVEL_PY_BUILD_DIR/pyX.Y (default build/python/pyX.Y) and are reused.
set -euo pipefail
python_version=${1:-3.12}
quick=false
suites=true
case ${2:-} in
  --quick) quick=true ;;
  --wheel) suites=false ;;
  "") ;;
  *) echo "usage: $0 [3.12|3.13|3.14|system] [--quick|--wheel]" >&2; exit 2 ;;
esac
source "$(dirname "$0")/venv.sh"

build=${QUORVEL_PY_BUILD_DIR:-$root/build/python}/py$python_version
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-python.XXXXXX")
trap 'rm -rf "$work"' EXIT

if $suites; then
  step "module with test seam ($build/seam)"
  cmake -S . -B "$build/seam" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_TESTS=OFF -DQUORVEL_C_LIBRARY=OFF -DQUORVEL_TEST_SEAM=ON \
    -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$build/seam" --target quorvel

  # -rs: each skipped case says why, so that a skip is read, not counted.
  step "pytest tests/python"
  QUORVEL_TEST_MODULE_DIR=$build/seam/python "$py" -m pytest tests/python -q -rs -p no:cacheprovider

  step "pytest tests/pulse (the Linux layer on private PulseAudio and PipeWire servers)"
  # In parallel: the cases mostly wait on sound, and each worker starts its own
  # servers. QUORVEL_PULSE_WORKERS sets how many (default 4). The real
  # browsers' cases (test_people.py) run under 3.12 only: the library's code
  # is the same under either version.
  browsers=0
  [ "$python_version" = 3.12 ] && browsers=1
  QUORVEL_TEST_MODULE_DIR=$build/seam/python QUORVEL_TEST_FACES=python \
    QUORVEL_TEST_BROWSERS=${QUORVEL_TEST_BROWSERS:-$browsers} \
    "$py" -m pytest tests/pulse -q -rs -p no:cacheprovider -n "${QUORVEL_PULSE_WORKERS:-4}"
fi

if $quick; then
  step "python $python_version: the suites passed (--quick: no wheel, mypy or stubtest)"
  exit 0
fi

step "wheel (Python $python_version): auditwheel, installed into a fresh venv"
"$py" -m pip wheel . -q --no-build-isolation --no-deps -w "$work/built" \
  -Cbuild-dir="$build/wheel"
"$py" -m auditwheel show "$work"/built/quorvel-*.whl
# A glibc newer than the newest manylinux policy auditwheel knows (Debian
# testing's 2.43 against its manylinux_2_41) stamps every wheel built on it
# with symbol versions that no policy allows: no manylinux wheel can be made
# there, and the plain wheel is checked instead.
beyond_policies=$("$py" - <<'PY'
import json, os, pathlib
import auditwheel
path = pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json"
newest = max(tuple(int(n) for n in p["name"].split("_")[1:3])
             for p in json.loads(path.read_text()) if p["name"].startswith("manylinux_"))
glibc = tuple(int(n) for n in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
if glibc > newest:
    print(f"glibc {glibc[0]}.{glibc[1]} is newer than manylinux_{newest[0]}_{newest[1]}")
PY
)
if [ -n "$beyond_policies" ]; then
  echo "test-python: $beyond_policies, the newest policy auditwheel knows: no repair;" \
    "the plain wheel is installed and checked"
  wheel=$(echo "$work"/built/quorvel-*.whl)
else
  # Without --plat, repair picks the oldest (most widely installable) policy
  # that the wheel satisfies, and fails if there is none.
  "$py" -m auditwheel repair -w "$work/wheelhouse" "$work"/built/quorvel-*.whl
  wheel=$(echo "$work"/wheelhouse/quorvel-*.whl)
  echo "repaired: $(basename "$wheel")"
  case $wheel in
    *manylinux*) ;;
    *) echo "test-python: the repaired wheel has no manylinux tag" >&2; exit 1 ;;
  esac
fi
base_python=$("$py" -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv "$work/venv"
venv_py=$work/venv/bin/python
"$venv_py" -m pip install -q --no-index --no-deps "$wheel"
# From the temp dir, so that nothing in the work tree can be imported instead.
(cd "$work" && "$venv_py" -W error -c 'import quorvel')
(cd "$work" && "$venv_py" -W error "$root/tests/python/check_installed.py")
echo "installed wheel: ok"

step "mypy --strict against the installed wheel"
# The README's first Python block, as a newcomer would copy it.
awk '/^```python$/ {inside = 1; next} /^```$/ && inside {exit} inside' README.md \
  >"$work/readme_quickstart.py"
# examples/listen.py imports the command's module from the clone, which
# MYPYPATH shows mypy too.
MYPYPATH=$root/python "$py" -m mypy --strict --python-executable "$venv_py" \
  --cache-dir "$work/mypy-cache" \
  examples/listen.py python/quorvel_cli.py tests/python/typing_events.py \
  "$work/readme_quickstart.py"

step "stubtest"
site=$("$venv_py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
printf '[mypy]\npython_executable = %s\ncache_dir = %s\n' "$venv_py" "$work/stubtest-cache" \
  >"$work/stubtest.ini"
(cd "$work" && PYTHONPATH=$site "$py" -m mypy.stubtest quorvel \
  --mypy-config-file "$work/stubtest.ini" \
  --allowlist "$root/tests/python/stubtest-allowlist.txt")

step "python $python_version: all passed"
