# Sourced by the scripts that need the project's virtual environment: sets
# `root` and `py`, puts .venv/bin (cmake and ninja as requirements-dev.txt
# pins them) first on PATH, and defines `step`. Needs scripts/setup.sh to
# have run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
py=$root/.venv/bin/python
if [ ! -x "$py" ]; then
  echo "$(basename "$0"): $py is missing; run scripts/setup.sh first" >&2
  exit 1
fi
export PATH=$root/.venv/bin:$PATH
step() { printf '\n== %s\n' "$*"; }
