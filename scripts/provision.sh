# Sourced by scripts/setup.sh and scripts/setup-test.sh: installing apt
# packages and making the Python virtual environments. Each step first checks
# whether there is anything to do, so a second run costs a few dpkg and file
# look-ups and touches no network.

# apt_ensure PACKAGE...: installs those not installed yet.
apt_ensure() {
  local missing=() sudo_cmd=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: apt-get install ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The CPython versions the module is built for, oldest first.
supported_pythons=(3.12 3.13 3.14)

# find_python X.Y: the pyenv build of CPython X.Y if there is one, else
# pythonX.Y on PATH; prints nothing if neither exists.
find_python() {
  local version=$1 p
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/"$version".*/bin/python"$version"; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  command -v "python$version" || true
}

# python_version_of PYTHON: its X.Y, or nothing if it does not run.
python_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# find_supported_python: any CPython the module is built for, as
# "X.Y PATH": a pyenv build first (the one a developer installed for this),
# then pythonX.Y on PATH, then python3 if it is one of them (Debian 13's
# 3.13, testing's 3.14). The oldest version wins at each step; prints
# nothing if there is none.
find_supported_python() {
  local version p
  if command -v pyenv >/dev/null 2>&1; then
    for version in "${supported_pythons[@]}"; do
      for p in "$(pyenv root)"/versions/"$version".*/bin/python"$version"; do
        [ -x "$p" ] && { echo "$version $p"; return; }
      done
    done
  fi
  for version in "${supported_pythons[@]}"; do
    p=$(command -v "python$version" || true)
    [ -n "$p" ] && { echo "$version $p"; return; }
  done
  p=$(command -v python3 || true)
  [ -n "$p" ] || return 0
  version=$(python_version_of "$p")
  for supported in "${supported_pythons[@]}"; do
    [ "$version" = "$supported" ] && { echo "$version $p"; return; }
  done
  return 0
}

# venv_ensure DIR X.Y|any REQUIREMENTS: a virtual environment in DIR on
# CPython X.Y (any: on whichever supported CPython find_supported_python
# finds, unless DIR already has one) with REQUIREMENTS installed. A stamp per
# requirements file (the hash of the files it reads) skips pip when nothing
# changed since it last ran.
venv_ensure() {
  local dir=$1 version=$2 requirements=$3 py have found
  have=$(sed -n 's/^version = \([0-9]*\.[0-9]*\)\..*/\1/p' "$dir/pyvenv.cfg" 2>/dev/null || true)
  if [ "$version" = any ]; then
    local supported
    for supported in "${supported_pythons[@]}"; do
      [ "$have" = "$supported" ] && version=$have
    done
  fi
  if [ "$have" != "$version" ] || [ ! -x "$dir/bin/python" ]; then
    if [ "$version" = any ]; then
      found=$(find_supported_python)
      # A system without any python3 (a container, a minimal install): the
      # distribution's own may be a supported one (Debian 13's 3.13).
      if [ -z "$found" ] && ! command -v python3 >/dev/null 2>&1; then
        apt_ensure python3
        found=$(find_supported_python)
      fi
      if [ -z "$found" ]; then
        local python3_is
        python3_is=$(python_version_of "$(command -v python3 || echo python3)")
        echo "setup: no supported CPython (${supported_pythons[*]}) found (looked in pyenv's" \
          "versions, for python3.X on PATH and at python3, which is ${python3_is:-missing})" >&2
        return 1
      fi
      version=${found%% *}
      py=${found#* }
    else
      py=$(find_python "$version")
      if [ -z "$py" ]; then
        echo "setup: CPython $version not found (looked in pyenv's versions and on PATH)" >&2
        return 1
      fi
    fi
    echo "setup: making $dir with CPython $version ($py)" >&2
    # A Debian CPython needs its venv module and, for building the module,
    # its headers, from packages of their own; a pyenv build has both.
    if dpkg-query -S "$(readlink -f "$py")" >/dev/null 2>&1; then
      apt_ensure "python$version-venv" "python$version-dev"
    fi
    rm -rf "$dir"
    "$py" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip
  fi
  local stamp=$dir/.requirements-$(basename "$requirements").sha256
  local want
  want=$(cat requirements*.txt | sha256sum)
  [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && return 0
  echo "setup: installing $requirements into $dir (pip)" >&2
  "$dir/bin/python" -m pip install -q -r "$requirements"
  echo "$want" >"$stamp"
}
