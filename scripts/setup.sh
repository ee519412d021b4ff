#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Safe to run again: it installs only what is missing.
# Then provides a current Vulkan userland when the machine's own glslc and
# headers cannot build every shader module (scripts/vulkan-userland.sh) and
# writes its folder to standard output (nothing when the machine's own
# serves); messages go to standard error.
# While another package manager holds the package locks it says so and waits:
# VELOTUNE_APT_LOCK_WAIT sets the seconds in all, from 0 to 999999 (default 600).
set -euo pipefail
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
refuse() { echo "$0: $1 (--help lists the options)" >&2; exit 2; }
# --help prints the usage wherever it stands among the options.
for a in "$@"; do case "$a" in -h|--help) usage; exit 0 ;; esac; done
case "${1:-}" in
  "") ;;
  -h|--help) usage; exit 0 ;;
  *) refuse "takes no options: $1" ;;
esac
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build pkg-config git
      libgtest-dev libgmock-dev libbenchmark-dev
      libvulkan-dev glslc mesa-vulkan-drivers vulkan-validationlayers spirv-tools patchelf
      nlohmann-json3-dev libcpp-httplib-dev libssl-dev
      python3 python3-numpy python3-scipy python3-jsonschema python3-jinja2 python3-regex
      libopenblas-dev libdnnl-dev)  # benchmark only: the CPU benchmarks compare against them when present
if [ "${VELOTUNE_WINDOWS:-0}" = 1 ]; then
  # The Windows pass: the cross compiler, wine to run its programs (a display
  # server for wine's Vulkan) and the tools that fetch and build its OpenSSL.
  pkgs+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 xvfb xauth dpkg-dev perl)
fi
if [ "${VELOTUNE_WIDE_EMULATED:-0}" = 1 ]; then
  # The wide-kernel emulation pass: SIMDe's portable AVX-512 and VNNI headers.
  pkgs+=(libsimde-dev)
fi
if [ "${VELOTUNE_FUZZ:-0}" = 1 ]; then
  pkgs+=(clang libclang-rt-14-dev)
fi

# Another package manager (the updates a fresh machine runs at boot, say) may
# hold the package locks. apt waits for the dpkg lock itself
# (DPkg::Lock::Timeout); the package lists' and the archives' locks it does not
# wait for, so a command that fails on a lock is run again until the time is up.
# Whole seconds only: another text would fail the arithmetic below, and the
# install would be skipped.
. scripts/whole-number.sh
lock_wait=600
if [ -n "${VELOTUNE_APT_LOCK_WAIT:-}" ] && ! whole_number lock_wait 0 999999 "$VELOTUNE_APT_LOCK_WAIT"; then
  echo "setup: VELOTUNE_APT_LOCK_WAIT=$VELOTUNE_APT_LOCK_WAIT is not a whole number of seconds from 0 to 999999; nothing was installed" >&2
  exit 2
fi

# The process holding a lock file's POSIX lock, as "process PID (NAME)", from
# /proc/locks (read only: the lock is never taken); nothing when none holds it.
lock_holder() {
  local file=$1 dev ino pid
  dev=$(stat -L -c %d "$file" 2>/dev/null) || return 0
  ino=$(stat -L -c %i "$file")
  local id
  id=$(printf '%02x:%02x:%s' $(( (dev >> 8) & 0xfff )) $(( (dev & 0xff) | ((dev >> 12) & 0xfff00) )) "$ino")
  pid=$(awk -v id="$id" '$2 == "POSIX" && $6 == id { print $5; exit }' /proc/locks 2>/dev/null)
  [ -n "$pid" ] || return 0
  printf 'process %s (%s)' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)"
}

# apt-get with its arguments, waiting for the locks until lock_deadline (in
# SECONDS), which the commands share.
apt_get_waiting() {
  local log status lock holder left announced=0
  log=$(mktemp)
  # Said only when a lock is held: first by the locks' holders, else by apt's refusal.
  for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    holder=$(lock_holder "$lock")
    if [ -n "$holder" ]; then
      echo "setup: $lock is held by $holder; waiting up to $lock_wait s for it" >&2
      announced=1
    fi
  done
  while :; do
    left=$(( lock_deadline - SECONDS ))
    [ "$left" -gt 0 ] || left=0
    status=0
    $sudo apt-get -o "DPkg::Lock::Timeout=$left" "$@" 2>"$log" >&2 || status=$?
    cat "$log" >&2
    if [ "$status" -eq 0 ]; then
      rm -f "$log"
      return 0
    fi
    lock=$(sed -n 's/.*Could not get lock \([^ ]*[^ .]\).*/\1/p' "$log" | head -n 1)
    if [ -z "$lock" ]; then
      rm -f "$log"
      return "$status"
    fi
    left=$(( lock_deadline - SECONDS ))
    if [ "$left" -le 0 ]; then
      holder=$(lock_holder "$lock")
      echo "setup: gave up after waiting $lock_wait s for the package lock $lock, held by ${holder:-a process that has let it go since}; run setup again once that package manager has finished (VELOTUNE_APT_LOCK_WAIT sets the wait in seconds)" >&2
      rm -f "$log"
      return "$status"
    fi
    if [ "$announced" = 0 ]; then
      holder=$(lock_holder "$lock")
      echo "setup: $lock is held by ${holder:-another process}; waiting up to $lock_wait s for it" >&2
      announced=1
    fi
    sleep $(( left < 5 ? left : 5 ))
  done
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  lock_deadline=$(( SECONDS + lock_wait ))
  apt_get_waiting update -q
  DEBIAN_FRONTEND=noninteractive apt_get_waiting install -y -q --no-install-recommends "${missing[@]}"
fi

bash scripts/vulkan-userland.sh
