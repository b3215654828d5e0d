#!/bin/sh
# Checks that an outside project can use the library in both supported ways:
#   1. find_package(didorar_udazar) against an install of <build-dir> into a temporary prefix;
#   2. add_subdirectory of this source tree.
# Usage: tests/packaging/check.sh <build-dir>   (a configured build of this source tree)
# Exits non-zero when either way fails.
set -eu

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
    echo "usage: $0 <configured-build-dir>" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
jobs=${JOBS:-8}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/didorar_udazar_packaging.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
build_type=$(cache_value CMAKE_BUILD_TYPE)
# A sanitized library links only into a sanitized program.
extra_flags=
if [ "$(cache_value DIDORAR_UDAZAR_SANITIZE)" = "ON" ]; then
    extra_flags="-fsanitize=address,undefined"
fi

step() { echo "== $*"; }

step "building the installed targets in $build"
cmake --build "$build" -j"$jobs" --target didorar_udazar launcher

step "installing into $tmp/prefix"
cmake --install "$build" --prefix "$tmp/prefix"

# The package must stand on its own: no text file of it may point back into the source or
# build tree (binaries keep such paths in their debug information, which is harmless).
if grep -rIl -e "$src/didorar_udazar" -e "$build" "$tmp/prefix" >"$tmp/leaks"; then
    echo "installed files refer to the source or build tree:" >&2
    cat "$tmp/leaks" >&2
    exit 1
fi

step "consumer through find_package"
cmake -S "$here" -B "$tmp/installed" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_CXX_FLAGS="$extra_flags"
cmake --build "$tmp/installed" -j"$jobs"
"$tmp/installed/consumer"

step "consumer through add_subdirectory"
cmake -S "$here" -B "$tmp/subdir" -DCMAKE_BUILD_TYPE="$build_type" \
    -DDIDORAR_UDAZAR_SOURCE_DIR="$src" -DCMAKE_CXX_FLAGS="$extra_flags"
cmake --build "$tmp/subdir" -j"$jobs" --target consumer
"$tmp/subdir/consumer"

step "installed launcher"
set +e
out=$("$tmp/prefix/bin/launcher" </dev/null 2>&1)
rc=$?
set -e
if [ "$rc" -ne 1 ] || [ "$out" != "No program specified" ]; then
    echo "installed launcher without words: status $rc, output '$out'" >&2
    exit 1
fi

echo "packaging: both ways work"
