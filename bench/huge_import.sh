#!/usr/bin/env bash
# How long the real window goes unanswered while it imports one subscription line of 10 MB
# (bench/huge_import.mjs). QV_BENCH_ROUNDS, QV_BENCH_RENDERERS, QV_BENCH_LINE_MB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target quorvatide qv_host qv_host_xray qv_sni_watcher -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p build/bench-huge-import
exec bash tests/e2e/namespace.sh "$root/build/bench-huge-import" xvfb node bench/huge_import.mjs
