#!/usr/bin/env bash
# The window's first frame. The page's process is held before it can draw; the window, once mapped, shows
# one colour only: the page's dark background on a first start, the colour the page last told on a later
# one (here light), never the toolkit's light grey. Let go, the page draws, and "qv: first frame" comes once
# the window shows the page's screen; the page's colour is then recorded for the next start.
#   first_frame_check.sh <program> <work folder>
set -euo pipefail
program=$1 work=$2
log=""
fail() {
  echo "first frame: $*" >&2
  [[ -n $log ]] && cat "$log" >&2
  exit 1
}
# shellcheck source=tests/shell/wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"

pid=""
stop_program() {
  [[ -n $pid ]] || return 0
  local held
  mapfile -t held < <(descendants "$pid")
  if ((${#held[@]})); then kill -CONT "${held[@]}" 2>/dev/null || true; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
trap stop_program EXIT

descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    descendants "$p"
  done
}
web_process() {
  local p
  for p in $(descendants "$pid"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces* ]] && { echo "$p"; return 0; }
  done
  return 1
}
# The program's window, once mapped: up to 30 s. xdotool looks at every window on the screen and ends
# with an X error when one of them goes away while it looks (a start creates and drops short-lived
# windows), so a failed search is one more try, not an answer.
main_window() {
  local i wid
  for ((i = 0; i < 300; i++)); do
    wid=$(xdotool search --onlyvisible --name '^QUORVATIDE$' 2>/dev/null | head -1 || true)
    [[ -n $wid ]] && { echo "$wid"; return 0; }
    sleep 0.1
  done
  return 1
}
# "<number of colours> <the first pixel as RRGGBB>"
colours() { convert "$1" -depth 8 -format '%k %[hex:p{0,0}]' info:; }

# One start on the folders under $work/$1, the window's colour recorded as $2 (none when empty); the mapped
# window must show $3 (RRGGBB) alone while the page is held.
start() {
  local dir=$work/$1 record=$2 want=$3 try web wid held
  for ((try = 1; try <= 5; try++)); do
    rm -rf "$dir"
    mkdir -p "$dir"/{data,config,cache,tmp}
    export XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache TEMP=$dir/tmp
    if [[ -n $record ]]; then
      mkdir -p "$dir/data/com.quorvatide.app"
      chmod 700 "$dir/data/com.quorvatide.app"
      printf '%s' "$record" >"$dir/data/com.quorvatide.app/window-colour"
    fi
    log=$dir/program.log
    QV_WEBVIEW_CONSOLE=1 "$program" >"$log" 2>&1 &
    pid=$!
    web=""
    for ((i = 0; i < 3000; i++)); do
      web=$(web_process) && break
      kill -0 "$pid" 2>/dev/null || fail "the program ended"
    done
    [[ -n $web ]] || fail "no web process"
    kill -STOP "$web"
    wid=$(main_window) || fail "no window"
    import -window "$wid" "PNG24:$dir/held.png"
    held=$(colours "$dir/held.png")
    kill -CONT "$web"
    if [[ ${held%% *} == 1 ]]; then
      [[ ${held#* } == "$want" ]] || fail "$1: the window showed #${held#* } before the page drew, not #$want"
      wait_for "$log" "qv: first frame" "the page's first frame"
      import -window "$wid" "PNG24:$dir/page.png"
      local drawn
      drawn=$(colours "$dir/page.png")
      ((${drawn%% *} > 50)) || fail "$1: after the first frame the window shows ${drawn%% *} colours"
      return 0
    fi
    # The page got to draw before it was held: nothing to judge in this start.
    echo "first frame: $1: the page drew before it was held ($held), once more" >&2
    stop_program
  done
  fail "$1: the page drew before it could be held, five times"
}

start dark "" 0A0A12
stop_program
# A page that last told a light colour: the next start begins light.
start light "#f4f4f8" F4F4F8
# The page (dark) tells its colour; the shell keeps it for the next start.
wait_for "$work/light/data/com.quorvatide.app/window-colour" "#0a0a12" "the page's colour recorded"
echo "first frame: ok"
