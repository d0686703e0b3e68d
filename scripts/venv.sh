# Sourced by the scripts that need one of the project's virtual
# environments: sets `root`, `python_version` and `py`, puts the environment's
# bin (cmake and ninja as requirements.txt pins them) first on PATH, and
# defines `step`. The sourcing script may set python_version first: 3.12 (the
# default) means .venv, 3.13 means .venv-3.13, 3.14 means .venv-3.14, and
# system means the one for python3's version (in the distro chroots of
# scripts/distro.sh). Needs scripts/setup-test.sh (or, for .venv alone,
# scripts/setup.sh; in a chroot, scripts/distro.sh) to have run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
python_version=${python_version:-3.12}
if [ "$python_version" = system ]; then
  python_version=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
fi
case $python_version in
  3.12) venv=$root/.venv ;;
  3.13 | 3.14) venv=$root/.venv-$python_version ;;
  *) echo "$(basename "$0"): no environment for Python $python_version (3.12, 3.13, 3.14 or system)" >&2; exit 2 ;;
esac
py=$venv/bin/python
if [ ! -x "$py" ]; then
  echo "$(basename "$0"): $py is missing; run scripts/setup-test.sh first (it makes .venv and" \
    ".venv-3.13; the distro chroots of scripts/distro.sh have the system's own)" >&2
  exit 1
fi
export PATH=$venv/bin:$PATH
step() { printf '\n== %s\n' "$*"; }
