#!/usr/bin/env bash
# Runs the Python suite (tests/python) against sanitized builds of the
# extension module, loaded into the normal, uninstrumented interpreter of
# .venv or .venv-3.13 (run scripts/setup-test.sh first):
#   asan  clang, AddressSanitizer + UBSan, with LeakSanitizer on;
#   tsan  g++, ThreadSanitizer (see below for why g++ and not clang).
# Usage: scripts/test-python-sanitized.sh [asan|tsan|all] [3.12|3.13]
#   (defaults: all, 3.12)
# Build directories go under $QUORVEL_PY_BUILD_DIR/pyX.Y (default
# build/python/pyX.Y), next to the plain build of scripts/test-python.sh, and
# are reused.
#
# The recipe, for any run of the interpreter with a sanitized module:
#  - The module is built with the test seam and -fsanitize=...; a shared
#    library leaves the sanitizer runtime's entry points undefined, so the
#    runtime of the compiler that built the module is put into the process
#    first, with LD_PRELOAD. Child interpreters that the tests start inherit
#    the environment and so run sanitized too.
#  - PYTHONMALLOC=malloc: the interpreter's own small-object allocator hands
#    out pieces of big arenas, which a sanitizer cannot see into; with it off
#    every object is a malloc block of its own.
#  - The interpreter keeps much of its memory until exit by design, so leak
#    reports for its own allocations are suppressed (tests/lsan-python.supp,
#    which explains why that needs malloc_context_size=2). Leaks of the
#    module itself are still reported. To see a reported leak's whole stack,
#    run the failing test again with malloc_context_size=30 and without the
#    suppression file.
#  - Sanitized code is several times slower; QUORVEL_TEST_TIMEOUT_FACTOR
#    stretches the tests' hang timeouts to match.
set -euo pipefail
which=${1:-all}
python_version=${2:-3.12}
source "$(dirname "$0")/venv.sh"
build=${QUORVEL_PY_BUILD_DIR:-$root/build/python}/py$python_version


# build_module DIR C_COMPILER CXX_COMPILER SANITIZERS
build_module() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" -DQUORVEL_SANITIZE="$4" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_C_LIBRARY=OFF -DQUORVEL_TEST_SEAM=ON \
    -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$1" --target quorvel
}

# runtime COMPILER FILE: the compiler's copy of a sanitizer runtime.
runtime() {
  local path
  path=$(readlink -f "$("$1" -print-file-name="$2")")
  if [ ! -f "$path" ]; then
    echo "test-python-sanitized: $1 has no $2 (apt package libclang-rt-14-dev / libtsan2)" >&2
    exit 1
  fi
  echo "$path"
}

# sanitized_pytest MODULE_DIR RUNTIME [BROWSERS]: the whole suite, every
# report fatal; then the Linux layer's cases against private sound servers
# (whose own processes the fixtures start without the sanitizer settings),
# with the real browsers' cases (test_people.py) when BROWSERS is 1: they
# take minutes, and run in one sanitized pass only, AddressSanitizer's.
sanitized_pytest() {
  QUORVEL_TEST_MODULE_DIR=$1 LD_PRELOAD=$2 PYTHONMALLOC=malloc QUORVEL_TEST_TIMEOUT_FACTOR=3 \
    "$py" -m pytest tests/python -q -rs -p no:cacheprovider
  # The layer's own code is the same under either Python, and the Python
  # face's delivery from native threads is sanitized above on both; so the
  # server-backed cases, which take a minute or two sanitized, run so under
  # 3.12 only (and unsanitized under both, in scripts/test-python.sh).
  if [ "$python_version" = 3.12 ] || [ -n "${QUORVEL_SANITIZE_PULSE_ALL:-}" ]; then
    QUORVEL_TEST_MODULE_DIR=$1 LD_PRELOAD=$2 PYTHONMALLOC=malloc QUORVEL_TEST_TIMEOUT_FACTOR=3 \
      QUORVEL_TEST_BROWSERS=${QUORVEL_TEST_BROWSERS:-${3:-0}} \
      QUORVEL_TEST_FACES=python "$py" -m pytest tests/pulse -q -rs -p no:cacheprovider -n 3
  fi
}

if [ "$which" = asan ] || [ "$which" = all ]; then
  step "module with AddressSanitizer + UBSan ($build/asan)"
  build_module "$build/asan" clang clang++ address,undefined
  step "pytest tests/python, ASan + UBSan + LeakSanitizer"
  # intercept_tls_get_addr=0: see scripts/test.sh (the interpreter loads
  # the module and libpulse at run time, both with dynamic TLS).
  ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:halt_on_error=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0 \
  LSAN_OPTIONS=suppressions=$root/tests/lsan-python.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    sanitized_pytest "$build/asan/python" "$(runtime clang libclang_rt.asan-x86_64.so)" 1
fi

# ThreadSanitizer is built with g++, because clang's runtime cannot be
# preloaded here: Debian's clang 14 libclang_rt.tsan-x86_64.so lists
# libstdc++.so.6 as a needed library, so the dynamic loader runs libstdc++'s
# initialisers before the runtime's own. Those call __cxa_atexit, which the
# preloaded runtime intercepts, and its interceptor jumps through the pointer
# to the real function that only the runtime's initialiser fills in: a call
# to address 0, in every program (even /bin/true), whatever the address space
# layout (setarch -R), PYTHONMALLOC or vm.mmap_rnd_bits. GCC's libtsan.so.2
# needs no libstdc++ and preloads cleanly; and since instrumented code must
# be paired with its own compiler's runtime, g++ builds this module. The C++
# tests run under clang's ThreadSanitizer in scripts/test.sh, linked into the
# test programs, where the runtime starts first.
if [ "$which" = tsan ] || [ "$which" = all ]; then
  step "module with ThreadSanitizer ($build/tsan)"
  build_module "$build/tsan" gcc g++ thread
  step "pytest tests/python, ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan-python.supp" \
    sanitized_pytest "$build/tsan/python" "$(runtime g++ libtsan.so)"
fi

step "python $python_version, sanitized: all passed"
