#!/usr/bin/env bash
# The project's test command: sets everything up, then builds and runs every
# test. C and C++ tests run in three builds: g++, clang with AddressSanitizer
# and UBSan, and clang with ThreadSanitizer (the clang builds also check the
# lock annotations with -Wthread-safety); the g++ build's C host and lifetime
# test also run under valgrind, and the AddressSanitizer build runs each fuzz
# target for a bounded time (the CMake setting QUORVEL_FUZZ_SECONDS, default
# 20). Then, for CPython 3.12 and 3.13 each, the Python suite, the repaired
# wheel, mypy and stubtest, and the Python suite against sanitized modules.
# The Linux sound-server layer's cases start private PulseAudio and PipeWire
# servers: through the C face in each of the three builds (ctest
# pulse.servers.*), through the Python face in the Python runs.
# Longer fuzz, stress and exit runs: scripts/long-run.sh.
#
# --quick: the g++ build with its ctest (the C face against both servers
# included), then the CPython 3.12 suite with the server-backed cases
# (scripts/test-python.sh 3.12 --quick): a few minutes rather than half an
# hour, for iterating. CI runs the whole.
#
# --distros [trixie|testing]...: the distro matrix in debootstrap chroots of
# Debian 13 and testing, with their PipeWire and CPython 3.13 / 3.14
# (scripts/distro.sh); run before a release, not by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=false
case ${1:-} in
  --quick) quick=true ;;
  # Before a release: the distro matrix, in chroots (scripts/distro.sh).
  --distros) shift; exec bash scripts/distro.sh "$@" ;;
  "") ;;
  *) echo "usage: $0 [--quick | --distros [trixie|testing]...]" >&2; exit 2 ;;
esac

bash scripts/setup-test.sh
py=$root/.venv/bin/python
export PATH=$root/.venv/bin:$PATH

jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$py" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: ctest"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build_and_test build/gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc

if $quick; then
  bash scripts/test-python.sh 3.12 --quick
  echo "== quick tests passed (the full run: bash scripts/test.sh)"
  exit 0
fi

# Memcheck over a C host and over the lifetime test, shortened (valgrind runs
# threads one at a time, and a full round overlaps a thousand of them): no
# memory error and nothing definitely lost. Threads still polling at exit
# hold their stacks, which valgrind counts as possibly lost, not as a leak.
echo "== valgrind: C host, lifetime test"
memcheck=(valgrind -q --error-exitcode=99 --max-threads=1000 --leak-check=full
  --show-leak-kinds=definite --errors-for-leak-kinds=definite)
"${memcheck[@]}" build/gcc/tests/ffi/ffi_c_host_test >/dev/null
QUORVEL_LIFETIME_CYCLES=50 "${memcheck[@]}" build/gcc/tests/stress/stress_test \
  --gtest_filter='Lifetime.*' --gtest_brief=1

# halt_on_error: a report fails the run instead of scrolling past.
# intercept_tls_get_addr=0: this runtime (clang 14) takes a dynamic TLS block
# whose start happens to sit at a certain offset in its page for one with a
# pre-2.25 glibc header, and the leak check at exit then scans a bogus range
# and dies ("Tracer caught signal 11"), now and then and reporting no leak.
# Without the interception dynamic TLS is not scanned for pointers, which can
# only add leak reports, never hide one. libpulse, loaded at run time, has
# such blocks.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_and_test build/asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_FUZZ=ON

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
build_and_test build/tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORVEL_SANITIZE=thread

for version in 3.12 3.13; do
  bash scripts/test-python.sh "$version"
  # The Python suite again, with AddressSanitizer + UBSan + LeakSanitizer and
  # with ThreadSanitizer in the module (the recipe is in the script).
  bash scripts/test-python-sanitized.sh all "$version"
done
echo "== all tests passed"
