#!/usr/bin/env bash
# The welcome screen's switch to the main screen after an import, as the window itself shows it, with each
# renderer of the web engine (bench/screen_switch.mjs). QV_BENCH_ROUNDS, QV_BENCH_RENDERERS, QV_BENCH_WATCH_MS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target quorvatide qv_host qv_host_xray qv_sni_watcher qv_window_picture -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p build/bench-screen-switch
exec bash tests/e2e/namespace.sh "$root/build/bench-screen-switch" xvfb node bench/screen_switch.mjs
