# shellcheck shell=bash
# Sourced by headless-run.sh after the screenshot ($shot, $log set): the screenshot holds the page's screen,
# not the window's background colour alone.
colours=$(convert "$shot" -format %k info:)
if ((colours <= 50)); then
  echo "screenshot: $shot has $colours colours: the page is not in it" >&2
  cat "$log" >&2
  exit 1
fi
