#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: once in the main build (RelWithDebInfo, GCC),
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang, so that
# every run builds and passes with both compilers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh"

CC=gcc CXX=g++ cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$jobs"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 300)
if [ -f "$root/tests/packaging/check.sh" ]; then
  bash "$root/tests/packaging/check.sh" "$root/build"
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDIDORAR_UDAZAR_SANITIZE=ON -DDIDORAR_UDAZAR_BENCH=OFF
cmake --build "$root/build-sanitize" -j "$jobs"
(cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 300)
