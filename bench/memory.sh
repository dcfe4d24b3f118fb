#!/usr/bin/env bash
# Memory of the program with ten thousand servers beside a bare window showing the same list, and the web
# process's CPU time in latency runs where every probe fails (bench/memory.mjs). QV_BENCH_N servers,
# QV_BENCH_SETTLE_MS before each memory reading, QV_BENCH_RUNS latency runs; QV_E2E_PROGRAM names another
# build of the program.
exec bash "$(dirname "$0")/in_namespace.sh" bench-memory bench/memory.mjs \
  quorvatide quorvatide-cmd qv_host qv_host_xray qv_sni_watcher qv_bench_bare_window
