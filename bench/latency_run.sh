#!/usr/bin/env bash
# The web process's CPU time in the real program's latency run over ten thousand servers where every probe
# fails, per form of the busy spinners, beside the native probes' own time (bench/latency_run.mjs).
# QV_BENCH_N servers, QV_BENCH_ROUNDS rounds, QV_BENCH_FORMS the forms; QV_E2E_PROGRAM names another build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target quorvatide quorvatide-cmd qv_host qv_host_xray qv_sni_watcher \
  -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p build/bench-latency
exec bash tests/e2e/namespace.sh "$root/build/bench-latency" xvfb node bench/latency_run.mjs
