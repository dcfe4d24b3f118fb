#!/usr/bin/env bash
# Start-up figures of the real program (bench/startup.mjs): process start to the window in the page's colour,
# to first draw and to the first screen in the window, the light flash before the page's colour, and resident
# memory of the program and its web view processes when idle, over five starts (QV_BENCH_STARTS to change).
exec bash "$(dirname "$0")/in_namespace.sh" bench-startup bench/startup.mjs \
  quorvatide qv_host qv_host_xray qv_sni_watcher
