# The tray under a session bus with a stand-in panel (qv_sni_watcher).
#   tray_check.sh <program> <watcher> <work folder>
set -euo pipefail
program=$1 watcher=$2 work=$3
mkdir -p "$work" "${TEMP:?}"
wlog=$work/watcher.log log=$work/quorvatide.log

fail() { echo "tray: $*" >&2; cat "$log" "$wlog" >&2 || true; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"

"$watcher" >"$wlog" 2>&1 &
wpid=$!
trap 'kill "$wpid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true' EXIT
wait_for "$wlog" "^ready" "the watcher"

QV_WEBVIEW_CONSOLE=1 "$program" >"$log" 2>&1 &
pid=$!
wait_for "$log" "qv: ready " "the page"
wait_for "$wlog" "^item " "the tray icon"
read -r _ sender path < <(grep '^item ' "$wlog")

item() { gdbus call --session --dest "$sender" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem "$1"; }
menu=$(item Menu)
menu=${menu#*\'}
menu=${menu%%\'*}
icon=$(item IconName)
[[ $icon == *quorvatide-tray.png* ]] || fail "icon: $icon"

# The eight entries in the table's order, the display lines disabled. The page sends its own texts as soon as
# it starts, so these are the page's: no server, not connected.
want=$'⚪  НЕ ПОДКЛЮЧЕНО\nАвто · быстрейший\n↓ —   ↑ —\n--\nПодключить\n--\nПоказать окно\nВыйти'
for ((i = 0; i < 100; i++)); do
  layout=$(gdbus call --session --dest "$sender" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
  labels=$(grep -o "'label': <'[^']*'>\|'type': <'separator'>" <<<"$layout" | sed "s/'label': <'\(.*\)'>/\1/; s/'type': <'separator'>/--/")
  [[ $labels == "$want" ]] && break
  sleep 0.1
done
[[ $labels == "$want" ]] || fail "menu: $layout"
[[ $(grep -o "'enabled': <false>" <<<"$layout" | wc -l) == 3 ]] || fail "disabled items: $layout"

id_of() { grep -o "<([0-9]*, {[^}]*'label': <'$1'>" <<<"$layout" | grep -o "^<([0-9]*" | tr -d '<('; }
click() { gdbus call --session --dest "$sender" --object-path "$menu" --method com.canonical.dbusmenu.Event \
  "$1" "'clicked'" '<"">' 'uint32 0' >/dev/null; }

# Connect/disconnect: one event to the page per click.
wait_for "$log" "qv: ready " "the page"
for ((i = 0; i < 100; i++)); do
  # the page registers its listener right after start
  click "$(id_of 'Подключить')"
  grep -q "qv: tray toggle" "$log" && break
  sleep 0.2
done
grep -q "qv: tray toggle" "$log" || fail "no tray://toggle at the page"
before=$(grep -c "qv: tray toggle" "$log")
click "$(id_of 'Подключить')"
for ((i = 0; i < 100; i++)); do
  [[ $(grep -c "qv: tray toggle" "$log") -gt $before ]] && break
  sleep 0.1
done
[[ $(grep -c "qv: tray toggle" "$log") == $((before + 1)) ]] || fail "one click, one event"

# Quit: shut-down runs (the TUN lock goes) and the program ends with exit code 0.
echo 7 >"$TEMP/quorvatide_tun.lock"
click "$(id_of 'Выйти')"
set +e
wait "$pid"
code=$?
set -e
[[ $code == 0 ]] || fail "exit code $code"
[[ ! -e $TEMP/quorvatide_tun.lock ]] || fail "the TUN lock is still there"
echo "tray: ok"
