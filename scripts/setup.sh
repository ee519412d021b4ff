#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Safe to run again: it installs only what is missing.
# Then provides a current Vulkan userland when the machine's own glslc and
# headers cannot build every shader module (scripts/vulkan-userland.sh) and
# writes its folder to standard output (nothing when the machine's own
# serves); messages go to standard error.
set -euo pipefail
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

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

bash scripts/vulkan-userland.sh
