#!/usr/bin/env bash
# Runs the listen example until it has printed its first event, sends it a
# signal, and expects a clean exit (status 0, "stopped") within ten seconds.
#   listen_signal.sh path/to/listen_c INT|TERM
set -uo pipefail
listen=$1 signal=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$listen" --seconds 60 >"$out" 2>&1 &
pid=$!

waited=0
until grep -qxF '{"kind": "PermissionsGranted"}' "$out"; do
  if ((waited >= 1000)) || ! kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    echo "listen printed no PermissionsGranted line:"; cat "$out"
    exit 1
  fi
  sleep 0.01
  ((waited += 1))
done

kill "-$signal" "$pid"
waited=0
while kill -0 "$pid" 2>/dev/null; do
  if ((waited >= 1000)); then
    kill -KILL "$pid"
    echo "listen did not stop on SIG$signal"
    exit 1
  fi
  sleep 0.01
  ((waited += 1))
done
wait "$pid"
status=$?
cat "$out"
if ((status != 0)); then
  echo "listen exited with status $status on SIG$signal"
  exit 1
fi
grep -q '^listen: stopped$' "$out" || { echo "no 'stopped' line"; exit 1; }
