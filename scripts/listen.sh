#!/usr/bin/env bash
# The main job: runs examples/listen.py, which prints every event as one JSON
# line until Ctrl-C or SIGTERM; arguments go to it (try --help).
#
# The first run sets up what building the module needs (scripts/setup.sh: g++
# and a virtual environment on a CPython 3.12, 3.13 or 3.14; libpulse is
# loaded at run time),
# builds it and installs it into .venv. Later runs check that nothing is
# missing, and rebuild (incrementally, in build/listen) and reinstall only
# when a source of the module has changed, so they start in well under a
# second.
#
# It runs in the directory it was started from, so that relative paths in
# its flags (and the default output directory) mean what they say there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/provision.sh"

# The flags are read before anything is set up, so --help and a mistake
# answer at once even on the first run (listen.py imports the module only
# after reading them; any CPython 3 reads them).
if [ ! -x "$root/.venv/bin/python" ]; then
  reader=$(find_supported_python)
  reader=${reader#* }
  reader=${reader:-$(command -v python3 || true)}
  if [ -n "$reader" ]; then
    status=0
    # Exit status 0 for flags to run with, 2 for a mistake, 3 after --help.
    "$reader" - "$root/examples" "$@" <<'EOF' || status=$?
import sys
sys.path.insert(0, sys.argv.pop(1))
from listen import parse_args
try:
    parse_args(sys.argv[1:])
except SystemExit as done:
    sys.exit(done.code or 3)
EOF
    case $status in 0) ;; 3) exit 0 ;; *) exit "$status" ;; esac
  fi
fi

if [ ! -f "$root/.venv/.quorvel-installed.sha256" ]; then
  echo "listen: first run: installing what building needs (g++ through apt, and a virtual" \
    "environment in .venv on the first CPython 3.12, 3.13 or 3.14 found; no libpulse headers)," \
    "then building the quorvel module into .venv (a minute or two; later runs start at once)" >&2
fi
bash "$root/scripts/setup.sh"

# Everything the installed module is built from; its hash is kept in .venv
# once installed.
sources() {
  (cd "$root" && find CMakeLists.txt pyproject.toml cmake include src python -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum)
}
stamp=$root/.venv/.quorvel-installed.sha256
want=$(sources)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "listen: building and installing the quorvel module into .venv" >&2
  # Build tools from .venv, and a build directory kept between runs. The
  # compiler's progress lines ([3/40] ...; pip -v indents the backend's
  # output) are shown; the whole output goes to a log, shown in full only
  # when the build fails.
  mkdir -p "$root/build"
  log=$root/build/listen-install.log
  if ! (cd "$root" && PATH=$root/.venv/bin:$PATH .venv/bin/python -m pip install -v \
      --no-build-isolation -Cbuild-dir=build/listen . 2>&1 |
      tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; } |
      sed -u 's/^ */listen: /' >&2); then
    cat "$log" >&2
    echo "listen: the build failed; its output is above and in $log" >&2
    exit 1
  fi
  echo "$want" >"$stamp"
fi
exec "$root/.venv/bin/python" "$root/examples/listen.py" "$@"
