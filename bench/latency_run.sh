#!/usr/bin/env bash
# The web process's CPU time in the real program's latency run over ten thousand servers where every probe
# fails, per form of the busy spinners, beside the native probes' own time; or several runs in a row in one
# program, each run's figures (bench/latency_run.mjs). QV_BENCH_N servers, QV_BENCH_ROUNDS rounds,
# QV_BENCH_FORMS the forms, QV_BENCH_SERIES runs in a row, QV_BENCH_RENDERER the web engine's renderer;
# QV_E2E_PROGRAM names another build.
exec bash "$(dirname "$0")/in_namespace.sh" bench-latency bench/latency_run.mjs \
  quorvatide quorvatide-cmd qv_host qv_host_xray qv_sni_watcher
