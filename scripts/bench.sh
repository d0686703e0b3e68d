#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs them all, printing
# each figure beside its floor and the ratio; docs/performance.md holds a run.
#  1. c_face_bench (Google Benchmark): dispatch to C callbacks against the
#     floor, two dispatching threads against one, start+stop against a bare
#     detached thread, stop alone. Repetitions run in random interleaving;
#     bench/report.py prints their medians and the ratios.
#  2. idle_cpu: CPU time of an idle started handle over 10 s against a bare
#     300 ms poll.
#  3. bench/python_bench.py: the Listener's handler bridge against its floor
#     (the C extension bench/floor/floor.c) and its peers (the pure-Python
#     observer, pyee, blinker), the Listener against the observer for every
#     path, the C face through ctypes against the module, and an idle
#     Listener.
#  4. The Linux sound-server layer, on a private PulseAudio and then a private
#     PipeWire server (tests/pulse/servers.py, stopped by pid): pulse_bench
#     (detection latency against a bare subscriber; resident memory over
#     1,000 detect/end cycles; a recording at 48 kHz for 30 s and one at
#     16 kHz for QUORVEL_BENCH_RECORD_SECONDS, default 600) and idle_cpu with
#     the handle connected.
# Run scripts/setup-test.sh first (it makes .venv). Environment:
#   QUORVEL_BENCH_BUILD_DIR  build directory (default build/bench)
#   QUORVEL_BENCH_REPS       repetitions of each C++ benchmark (default 9)
#   QUORVEL_BENCH_ROUNDS     rounds of each Python pair (default 15)
set -euo pipefail
source "$(dirname "$0")/venv.sh"

build=${QUORVEL_BENCH_BUILD_DIR:-$root/build/bench}
reps=${QUORVEL_BENCH_REPS:-9}
rounds=${QUORVEL_BENCH_ROUNDS:-15}


step "build ($build, Release)"
# The module gets its test seam: the Python benchmarks inject meeting reports
# through it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
  -DQUORVEL_TESTS=OFF -DQUORVEL_TEST_SEAM=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" --target c_face_bench idle_cpu profile_emit quorvel pulse_bench _quorvel_floor

step "machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket)' || true
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
"$cxx" --version | head -1
"$py" -c 'import sys; print("Python", sys.version.split()[0])'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

step "C face and core (c_face_bench, $reps repetitions, medians)"
json=$build/c_face_bench.json
"$build/bench/c_face_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null
"$py" bench/report.py "$json"

step "idle handle (idle_cpu, 10 s)"
"$build/bench/idle_cpu" 10 | head -1

step "Python face (bench/python_bench.py, $rounds rounds, medians)"
"$py" bench/python_bench.py "$build/python" "$build/bench" --rounds "$rounds"

for server in pulseaudio pipewire; do
  step "Linux layer on a private $server server (pulse_bench, idle_cpu 30 s)"
  dir=$(mktemp -d /tmp/qv-bench.XXXXXX)
  "$py" tests/pulse/servers.py "$server" "$dir" >"$dir/out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q PULSE_SERVER "$dir/out" 2>/dev/null && break; sleep 0.1; done
  (
    export $(head -1 "$dir/out")
    "$build/bench/pulse_bench" latency 30
    "$build/bench/pulse_bench" cycles 1000
    "$build/bench/pulse_bench" record 30 48000
    "$build/bench/pulse_bench" record "${QUORVEL_BENCH_RECORD_SECONDS:-600}" 16000
    "$build/bench/idle_cpu" 30 | head -1
  ) || status=$?
  kill "$server_pid"
  wait "$server_pid" || true
  rm -rf "$dir"
  [ "${status:-0}" -eq 0 ] || exit "$status"
done
