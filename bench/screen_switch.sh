#!/usr/bin/env bash
# The welcome screen's switch to the main screen after an import, as the window itself shows it, with each
# renderer of the web engine (bench/screen_switch.mjs). QV_BENCH_ROUNDS, QV_BENCH_RENDERERS, QV_BENCH_WATCH_MS.
exec bash "$(dirname "$0")/in_namespace.sh" bench-screen-switch bench/screen_switch.mjs \
  quorvatide qv_host qv_host_xray qv_sni_watcher qv_window_picture
