#!/usr/bin/env bash
# Start-up figures of the real program (bench/startup.mjs): process start to the window in the page's colour,
# to first draw and to the first screen in the window, the light flash before the page's colour, and resident
# memory of the program and its web view processes when idle, over five starts (QV_BENCH_STARTS to change).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target quorvatide qv_host qv_host_xray qv_sni_watcher qv_window_picture -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p build/bench-startup
exec bash tests/e2e/namespace.sh "$root/build/bench-startup" xvfb node bench/startup.mjs
