#!/usr/bin/env bash
# Builds the Windows target's compiled dependencies from Debian's own source
# packages: OpenSSL (the download client's TLS and the file digests) and the
# HTTP client library, whose Debian build is a header plus a library.
#
# Sources come through a private apt configuration (its own source list with
# deb-src lines for the machine's mirrors and release, its own lists and
# cache), so the machine's apt sources stay untouched. Each build lands in
# ${XDG_CACHE_HOME:-~/.cache}/velotune/<name>-<version>-mingw64/ and is reused
# while the version matches. Only static libraries and headers are built: no
# tests, no programs.
#
# Standard output: one line "NAME=FOLDER" a dependency (OPENSSL, HTTPLIB).
# Messages go to standard error. A failing step stops the script naming it.
set -euo pipefail
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velotune
cross=x86_64-w64-mingw32
jobs=${VELOTUNE_JOBS:-$(nproc 2>/dev/null || echo 4)}

say() { echo "windows deps: $*" >&2; }
fail() { echo "windows deps: $1 failed${2:+: $2}" >&2; exit 1; }

. "$(dirname "$0")/private-apt.sh"

mkdir -p "$cache"
apt_dir=$cache/windows-apt
# Concurrent runs share the private apt state and the cache: one at a time.
exec 9> "$cache/windows-deps.lock"
flock 9 || fail "locking $cache/windows-deps.lock"
private_apt "$apt_dir" || fail "creating $apt_dir"
# The machine's own sources (deb822 files and one-line lists) as source lines.
rm -f "$apt_dir/etc/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/etc/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^deb \(.*\)/deb-src \1/p' "$f"
done > "$apt_dir/etc/sources.list"
lists_fresh() {
  [ -n "$(find "$apt_dir/state/lists" -maxdepth 1 -name '*Sources*' -mmin -720 2>/dev/null | head -1)" ]
}
if ! lists_fresh; then
  say "reading Debian's source lists"
  apt-get -q update >&2 || fail "apt-get update (private source lists)"
fi

# version PACKAGE: the newest source version the lists offer whose files the
# mirror serves (a security suite's lists may name files a mirror lacks).
version() {
  local ver probe
  for ver in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru); do
    probe=$(mktemp -d "$cache/probe-$1.XXXXXX")
    if (cd "$probe" && apt-get -q --download-only source "$1=$ver" >/dev/null 2>&1); then
      rm -rf "$probe"
      echo "$ver"
      return 0
    fi
    rm -rf "$probe"
  done
}

# unpack PACKAGE VERSION DEST: the Debian source tree with its patches applied.
unpack() {
  local pkg=$1 ver=$2 dest=$3 work
  work=$(mktemp -d "$cache/src-$pkg.XXXXXX")
  (cd "$work" && apt-get -q source "$pkg=$ver" >&2) || { rm -rf "$work"; fail "apt-get source $pkg=$ver"; }
  local tree
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
  [ -n "$tree" ] || { rm -rf "$work"; fail "unpacking $pkg" "no source tree"; }
  rm -rf "$dest"
  mv "$tree" "$dest"
  rm -rf "$work"
}

# ---- OpenSSL ----
ssl_ver=$(version openssl)
[ -n "$ssl_ver" ] || fail "finding the openssl source package"
ssl_dir=$cache/openssl-$ssl_ver-mingw64
if [ ! -f "$ssl_dir/.complete" ]; then
  say "building openssl $ssl_ver for $cross (static libraries only)"
  rm -rf "$ssl_dir"
  unpack openssl "$ssl_ver" "$ssl_dir.src"
  (
    cd "$ssl_dir.src"
    ./Configure mingw64 no-shared no-tests no-module no-engine no-dso no-legacy \
      --cross-compile-prefix= CC=$cross-gcc-posix AR=$cross-ar RANLIB=$cross-ranlib RC=$cross-windres \
      --prefix="$ssl_dir" --libdir=lib >&2
    make -s -j "$jobs" build_libs >&2
    make -s install_dev >&2
  ) || fail "building openssl $ssl_ver"
  rm -rf "$ssl_dir.src"
  touch "$ssl_dir/.complete"
fi
echo "OPENSSL=$ssl_dir"

# ---- the HTTP client library ----
http_ver=$(version cpp-httplib)
[ -n "$http_ver" ] || fail "finding the cpp-httplib source package"
# Built without interprocedural register allocation, as the tree is (see
# cmake/mingw-w64-x86_64.cmake); the folder names the flags as well as the
# version, so a change of either builds it again.
http_flags="-std=c++17 -O2 -fno-ipa-ra"
http_dir=$cache/cpp-httplib-$http_ver-mingw64-$(printf '%s' "$http_flags" | sha1sum | cut -c1-8)
if [ ! -f "$http_dir/.complete" ]; then
  say "building cpp-httplib $http_ver for $cross (with TLS, static library)"
  rm -rf "$http_dir"
  unpack cpp-httplib "$http_ver" "$http_dir.src"
  (
    cd "$http_dir.src"
    # The library form of the header: Debian's package splits it with the
    # upstream script into httplib.h and httplib.cc.
    mkdir -p split
    python3 ./split.py -o split >&2
    mkdir -p "$http_dir/include" "$http_dir/lib"
    $cross-g++-posix $http_flags -DCPPHTTPLIB_OPENSSL_SUPPORT -D_WIN32_WINNT=0x0A00 \
      -I split -I "$ssl_dir/include" -c split/httplib.cc -o httplib.o
    $cross-ar rcs "$http_dir/lib/libcpp-httplib.a" httplib.o
    cp split/httplib.h "$http_dir/include/"
  ) || fail "building cpp-httplib $http_ver"
  rm -rf "$http_dir.src"
  touch "$http_dir/.complete"
fi
echo "HTTPLIB=$http_dir"
