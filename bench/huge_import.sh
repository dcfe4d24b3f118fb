#!/usr/bin/env bash
# How long the real window goes unanswered while it imports one subscription line of 10 MB
# (bench/huge_import.mjs). QV_BENCH_ROUNDS, QV_BENCH_RENDERERS, QV_BENCH_LINE_MB.
exec bash "$(dirname "$0")/in_namespace.sh" bench-huge-import bench/huge_import.mjs \
  quorvatide qv_host qv_host_xray qv_sni_watcher
