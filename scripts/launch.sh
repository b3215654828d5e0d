#!/usr/bin/env bash
# Sets up, builds and runs the launcher with the words given, for example:
#   bash scripts/launch.sh ENV TERM=xterm -- /bin/sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target launcher >/dev/null
exec "$root/build/launcher/launcher" "$@"
