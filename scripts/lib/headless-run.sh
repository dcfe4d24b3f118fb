#!/usr/bin/env bash
# Runs the program on the current (virtual) display, waits for its page, saves a screenshot of its window
# and stops it. Used by scripts/run without a display and by the smoke test.
#   headless-run.sh <program> <screenshot.png> <log> [program arguments...]
# Environment: QV_HEADLESS_CHECK=<script> is sourced after the screenshot, with $pid, $wid and $log set.
set -euo pipefail
program=$1 shot=$2 log=$3
shift 3

wait_for() {  # wait_for <pattern> <what>: up to 60 s for a line in the log
  local i
  for ((i = 0; i < 600; i++)); do
    if grep -q -- "$1" "$log" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before $2" >&2; cat "$log" >&2; return 1; fi
    sleep 0.1
  done
  echo "timed out waiting for $2" >&2
  cat "$log" >&2
  return 1
}

mkdir -p "$(dirname "$shot")" "$(dirname "$log")"
[[ -n ${TEMP:-} ]] && mkdir -p "$TEMP"
QV_WEBVIEW_CONSOLE=1 "$program" "$@" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

wait_for "qv: ready " "the page"
# The shell says so once the window shows the page's first screen.
wait_for "qv: first frame" "the page's first frame"
wid=""
for ((i = 0; i < 100; i++)); do
  wid=$(xdotool search --onlyvisible --name '^QUORVATIDE$' 2>/dev/null | head -1 || true)
  [[ -n $wid ]] && break
  sleep 0.1
done
[[ -n $wid ]] || { echo "no window" >&2; exit 1; }
import -window "$wid" "$shot"

if [[ -n ${QV_HEADLESS_CHECK:-} ]]; then
  # shellcheck disable=SC1090
  source "$QV_HEADLESS_CHECK"
fi
