#!/usr/bin/env bash
# Memory of the program with ten thousand servers beside a bare window showing the same list, and the web
# process's CPU time in a latency run where every probe fails (bench/memory.mjs). QV_BENCH_N servers,
# QV_BENCH_SETTLE_MS before each memory reading; QV_E2E_PROGRAM names another build of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target quorvatide quorvatide-cmd qv_host qv_host_xray qv_sni_watcher qv_window_picture qv_bench_bare_window \
  -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p build/bench-memory
exec bash tests/e2e/namespace.sh "$root/build/bench-memory" xvfb node bench/memory.mjs
