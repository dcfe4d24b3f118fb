# Sourced by headless-run.sh once the page is up and the screenshot is taken ($pid, $wid, $log set).
fail() { echo "smoke: $*" >&2; cat "$log" >&2; exit 1; }

# A command round trip through the bridge (get_platform, plugin:app|version) reached the page.
grep -q "qv: ready platform=windows version=3.0.5" "$log" || fail "no round trip"
# shellcheck source=tests/shell/shot_check.sh
source "$(dirname "${BASH_SOURCE[0]}")/shot_check.sh"
# The link given as the only argument reached the page as an event.
wait_for "qv: deep link import" "the deep-link event"

# The window: 1240 x 820, at least 420 x 640, no frame, the program icon.
geo=$(xwininfo -id "$wid")
grep -q "Width: 1240" <<<"$geo" || fail "width: $geo"
grep -q "Height: 820" <<<"$geo" || fail "height: $geo"
hints=$(xprop -id "$wid" WM_NORMAL_HINTS _MOTIF_WM_HINTS)
grep -q "minimum size: 420 by 640" <<<"$hints" || fail "size hints: $hints"
grep -q "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0" <<<"$hints" || fail "frame: $hints"
# (into a variable first: grep -q would end the pipe early and fail it under pipefail)
icon=$(xprop -id "$wid" _NET_WM_ICON)
grep -q "Icon (128 x 128)" <<<"$icon" || fail "icon"

# The page's close button hides the window, and the page sees itself hidden; the program lives on.
eval "$(xdotool getwindowgeometry --shell "$wid")"
hidden=no
for ((try = 0; try < 3; try++)); do
  # A click that lands before the page's button is ready is simply made again.
  xdotool mousemove "$((X + WIDTH - 23))" "$((Y + 18))" click 1
  for ((i = 0; i < 100; i++)); do
    if grep -q "qv: visibility hidden" "$log"; then hidden=yes; break 2; fi
    sleep 0.1
  done
done
[[ $hidden == yes ]] || fail "the page did not see itself hidden"
state=$(xwininfo -id "$wid")
grep -q "IsUnMapped" <<<"$state" || fail "the window is still shown"
kill -0 "$pid" || fail "the program ended on close"
echo "smoke: ok"
