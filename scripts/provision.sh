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

# venv_ensure DIR X.Y REQUIREMENTS: a virtual environment in DIR on CPython
# X.Y with REQUIREMENTS installed. A stamp per requirements file (the hash of
# the files it reads) skips pip when nothing changed since it last ran.
venv_ensure() {
  local dir=$1 version=$2 requirements=$3 py
  if ! grep -qs "^version = $version\." "$dir/pyvenv.cfg" || [ ! -x "$dir/bin/python" ]; then
    py=$(find_python "$version")
    if [ -z "$py" ]; then
      echo "setup: CPython $version not found (looked in pyenv's versions and on PATH)" >&2
      return 1
    fi
    echo "setup: making $dir with $py" >&2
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
