#!/usr/bin/env bash
# The distro matrix, run before a release (`bash scripts/test.sh --distros`
# runs this): the project's tests on newer Debian releases than the
# machine's, each in a minimal chroot made with debootstrap from the mirror
# this machine's apt uses:
#   trixie   Debian 13: PipeWire 1.4, PulseAudio 17, CPython 3.13
#   testing  Debian testing: PipeWire 1.6, CPython 3.14
# In each: the g++ build with its whole ctest (the C face against private
# PulseAudio and PipeWire servers included), then scripts/test-python.sh on
# the chroot's own python3 (its suite with the server-backed cases, the
# repaired wheel, mypy and stubtest).
#
# Usage: scripts/distro.sh [trixie|testing]...   (default: both, in turn)
# Needs root (debootstrap, chroot, bind mounts) and the network to Debian's
# mirror and PyPI. The chroots are kept under $QUORVEL_DISTRO_DIR (default
# build/distros, ignored by git) and reused: a second run only refreshes the
# copy of the work tree and rebuilds what changed. Remove a chroot's
# directory to make it anew. Exits non-zero if any step failed anywhere;
# the last lines are the matrix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# What the tests need in a chroot: the compiler, the headers that the
# layer's own declarations are checked against, gtest, the sound servers
# and their tools, sox, Xvfb, and the system's CPython with its headers and
# venv module (CMake and Ninja come from requirements.txt through pip).
chroot_packages=(
  g++ pkg-config libpulse-dev libgtest-dev libgmock-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus sox
  xvfb libxcb1-dev python3-dev python3-venv
)
# Where the work tree goes inside a chroot.
inside_dir=/src/quorvel

# ---------------------------------------------------------------------------
# Inside a chroot (the script runs itself there with --inside).

if [ "${1:-}" = --inside ]; then
  cd "$inside_dir"
  source scripts/provision.sh
  apt_ensure "${chroot_packages[@]}"
  version=$(python_version_of python3)
  case $version in
    3.12) venv=.venv ;;
    *) venv=.venv-$version ;;
  esac
  venv_ensure "$venv" "$version" requirements-dev.txt
  export PATH=$PWD/$venv/bin:$PATH
  jobs=$(nproc)
  failed=()

  echo "== $(. /etc/os-release && echo "$PRETTY_NAME"): versions"
  for p in pipewire wireplumber pulseaudio libpulse0 g++ cmake python3; do
    printf '%-12s %s\n' "$p" "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo -)"
  done
  printf '%-12s %s\n' "venv python" "$("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
  printf '%-12s %s\n' "cmake (pip)" "$(cmake --version | head -n 1)"

  echo "== build/gcc: configure and build"
  if cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$PWD/$venv/bin/python" \
      -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null &&
    cmake --build build/gcc -j "$jobs"; then
    echo "== build/gcc: ctest"
    ctest --test-dir build/gcc -j "$jobs" --output-on-failure --timeout 300 || failed+=(ctest)
  else
    failed+=(build)
  fi
  if ! bash scripts/test-python.sh "$version"; then
    failed+=("python-$version")
    # The suites stop at their first failure; the wheel, mypy and stubtest
    # still say whether this version's packaging holds.
    bash scripts/test-python.sh "$version" --wheel || failed+=("wheel-$version")
  fi
  if ((${#failed[@]})); then
    echo "== failed: ${failed[*]}"
    exit 1
  fi
  echo "== all passed"
  exit 0
fi

# ---------------------------------------------------------------------------
# On the machine.

source scripts/provision.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "distro: needs root (debootstrap, chroot and bind mounts)" >&2
  exit 1
fi
apt_ensure debootstrap

# The Debian mirror that apt already uses here (one-line or deb822 sources).
mirror=$({ cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } |
  sed -n -E 's,^(deb|URIs:)[[:space:]]+(\[[^]]*\][[:space:]]+)?([a-z]+://[^[:space:]]*/debian)/?([[:space:]].*)?$,\3,p' |
  head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
base=${QUORVEL_DISTRO_DIR:-$root/build/distros}

names=("$@")
((${#names[@]})) || names=(trixie testing)

# The mounts of the chroot being used, unmounted in reverse on every way
# out (a failure, Ctrl-C), so that no bind of /dev or /proc outlives a run.
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_into() {  # mount_into TARGET MOUNT-ARGS...
  local target=$1; shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# prepare NAME: the chroot for NAME, bootstrapped once.
prepare() {
  local name=$1 dir=$base/$1/root suite script=()
  case $name in
    trixie) suite=trixie ;;
    # testing has no script of its own in older debootstraps; sid's fits.
    testing) suite=testing; script=(/usr/share/debootstrap/scripts/sid) ;;
    *) echo "distro: unknown distro $name (trixie or testing)" >&2; return 2 ;;
  esac
  if [ ! -f "$base/$name/.bootstrapped" ]; then
    echo "== $name: debootstrap --variant=minbase $suite from $mirror"
    rm -rf "$dir"
    mkdir -p "$base/$name"
    debootstrap --variant=minbase "$suite" "$dir" "$mirror" "${script[@]}" \
      >"$base/$name/bootstrap.log" 2>&1 || {
      tail -n 20 "$base/$name/bootstrap.log" >&2
      return 1
    }
    touch "$base/$name/.bootstrapped"
  fi
  # A testing snapshot's Release may be past its Valid-Until; recommends
  # would pull in a desktop's worth; services are never started in here.
  cat >"$dir/etc/apt/apt.conf.d/99quorvel" <<'EOF'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
EOF
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod +x "$dir/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# run_in NAME: copies the work tree in and runs the tests there.
run_in() {
  local name=$1 dir=$base/$1/root status=0
  echo "== $name: the work tree into $dir$inside_dir"
  mkdir -p "$dir$inside_dir"
  # The chroot's own builds and environments stay; everything else is
  # replaced by the work tree as it is now (committed or not, less what git
  # ignores).
  find "$dir$inside_dir" -mindepth 1 -maxdepth 1 ! -name build ! -name '.venv*' \
    -exec rm -rf {} +
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$dir$inside_dir" || return 1

  # (Each checked: this runs where a failure does not end the script.)
  mount_into "$dir/proc" --bind /proc &&
    mount_into "$dir/sys" --bind /sys &&
    mount_into "$dir/dev" --bind /dev &&
    mount_into "$dir/dev/pts" --bind /dev/pts &&
    # Shared memory of its own (a bind of /dev does not carry /dev/shm along).
    mount_into "$dir/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs &&
    mount_into "$dir/tmp" -t tmpfs -o mode=1777,nosuid,nodev tmpfs || return 1

  # The machine's CA bundle, so that pip reaches PyPI through whatever this
  # machine trusts; a copy apart too, which the chroot's ca-certificates (if
  # a package pulls it in) cannot rewrite.
  local ca=/usr/local/share/quorvel-machine-ca.crt
  mkdir -p "$dir/etc/ssl/certs" "$dir/usr/local/share"
  cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/ca-certificates.crt"
  cp /etc/ssl/certs/ca-certificates.crt "$dir$ca"
  local env=(env -i HOME=/root LANG=C.UTF-8 TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    PIP_CERT=$ca SSL_CERT_FILE=$ca
    PIP_DISABLE_PIP_VERSION_CHECK=1 DEBIAN_FRONTEND=noninteractive)
  echo "== $name: tests (log: $base/$name/test.log)"
  chroot "$dir" "${env[@]}" bash "$inside_dir/scripts/distro.sh" --inside 2>&1 |
    tee "$base/$name/test.log" || status=$?
  unmount_all
  return "$status"
}

results=()
overall=0
for name in "${names[@]}"; do
  status=0
  { prepare "$name" && run_in "$name"; } || status=$?
  if ((status == 0)); then results+=("$name: passed"); else results+=("$name: FAILED"); overall=1; fi
done
echo "== distro matrix"
for name in "${names[@]}"; do
  log=$base/$name/test.log
  [ -f "$log" ] && sed -n '/: versions$/,/^cmake (pip)/p' "$log"
done
printf '%s\n' "${results[@]}"
exit "$overall"
