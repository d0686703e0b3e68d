#!/usr/bin/env bash
# The long versions of the bounded fuzz, stress, lifetime and exit runs that
# scripts/test.sh makes: for before a release, and after any change to the
# threads, the lifetimes or the event conversions. About an hour and a half on
# two cores with the defaults. Run scripts/setup-test.sh first.
#
# Knobs (environment):
#   QUORVEL_LONG_FUZZ_SECONDS  time per fuzz target           (default 1200)
#   QUORVEL_LONG_STRESS_REPEAT repetitions of the C++ stress  (default 20)
#   QUORVEL_STRESS_SCALE       work of the Python stress      (default 20)
#   QUORVEL_EXIT_REPEAT        child processes per exit case  (default 25)
#   QUORVEL_EXIT_FAULT_REPEAT  child processes per exit-fault case (default 20)
#   QUORVEL_LIFETIME_CYCLES    cycles per valgrind round      (default 1000)
# Build directories: build/long/*. New fuzz inputs stay in the build
# directory's corpus; copy an input into tests/fuzz/corpus/<target> only when
# it covers something the seeds do not and is small.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=$root/.venv/bin/python
export PATH=$root/.venv/bin:$PATH
jobs=$(nproc)
fuzz_seconds=${QUORVEL_LONG_FUZZ_SECONDS:-1200}
stress_repeat=${QUORVEL_LONG_STRESS_REPEAT:-20}
export QUORVEL_STRESS_SCALE=${QUORVEL_STRESS_SCALE:-20}
export QUORVEL_EXIT_REPEAT=${QUORVEL_EXIT_REPEAT:-25}
export QUORVEL_EXIT_FAULT_REPEAT=${QUORVEL_EXIT_FAULT_REPEAT:-20}
lifetime_cycles=${QUORVEL_LIFETIME_CYCLES:-1000}

step() { printf '\n== %s\n' "$*"; }

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$py" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "fuzz: every target for $fuzz_seconds s (build/long/asan)"
configure build/long/asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_SECONDS="$fuzz_seconds"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/long/asan -R '^fuzz\.' -j "$jobs" --output-on-failure

step "C++ stress, $stress_repeat times, ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:intercept_tls_get_addr=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/long/asan/tests/stress/stress_test --gtest_repeat="$stress_repeat" \
  --gtest_break_on_failure --gtest_brief=1

step "C++ stress, $stress_repeat times, ThreadSanitizer (build/long/tsan)"
configure build/long/tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORVEL_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  build/long/tsan/tests/stress/stress_test --gtest_repeat="$stress_repeat" \
  --gtest_break_on_failure --gtest_brief=1

step "valgrind: lifetime test with $lifetime_cycles cycles a round (build/long/gcc)"
configure build/long/gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
QUORVEL_LIFETIME_CYCLES=$lifetime_cycles valgrind -q --error-exitcode=99 --max-threads=3000 \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  build/long/gcc/tests/stress/stress_test --gtest_filter='Lifetime.*' --gtest_brief=1

step "Python: stress x$QUORVEL_STRESS_SCALE, exits x$QUORVEL_EXIT_REPEAT, plain module"
configure build/long/python/seam -DQUORVEL_TESTS=OFF -DQUORVEL_C_LIBRARY=OFF \
  -DQUORVEL_TEST_SEAM=ON
QUORVEL_TEST_MODULE_DIR=$root/build/long/python/seam/python \
  "$py" -m pytest tests/python -q -p no:cacheprovider

step "Python: the same, sanitized"
QUORVEL_PY_BUILD_DIR=$root/build/long/python bash scripts/test-python-sanitized.sh

step "long run: all passed"
