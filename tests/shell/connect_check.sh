# The connect road of the real program, driven through its tray under a session bus with a stand-in panel:
# a loopback VLESS server (Debian's v2ray) that sends everything to a local 204 responder, a subscription
# in the key-value store, connect from the tray, a request through 127.0.0.1:10809 that the server carried,
# a core killed from outside, connect again, disconnect, quit with no core left.
#   connect_check.sh <program> <watcher> <work folder>
set -euo pipefail
program=$1 watcher=$2 work=$3
rm -rf "$work"
# Fresh folders each run: the page's local storage must not remember an earlier run's server.
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache TEMP=$work/tmp
mkdir -p "$work" "$TEMP" "$XDG_DATA_HOME"
wlog=$work/watcher.log log=$work/quorvatide.log hits=$work/responder.log

pids=()
fail() { echo "connect: $*" >&2; cat "$log" "$wlog" "$work/server.log" >&2 || true; exit 1; }
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"

# The 204 responder: one line per request it answers, and its port once it listens.
node -e '
  const srv = require("http").createServer((req, res) => {
    require("fs").appendFileSync(process.argv[1], `${req.method} ${req.headers.host}${req.url}\n`);
    res.writeHead(204); res.end();
  });
  srv.listen(0, "127.0.0.1", () => console.log(srv.address().port));
' "$hits" >"$work/responder.port" &
pids+=($!)
wait_for "$work/responder.port" "[0-9]" "the responder"
p204=$(head -1 "$work/responder.port")

vport=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
uuid=6f1c0e8a-3b2d-4c55-9e7a-1d2b3c4d5e6f
cat >"$work/server.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vport, "protocol": "vless",
               "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:$p204"}}]}
EOF
v2ray -config "$work/server.json" >"$work/server.log" 2>&1 &
pids+=($!)

# The page finds no list in its local storage and reads the store's.
store=$XDG_DATA_HOME/com.quorvatide.app/store
mkdir -p "$store"
printf '%s' "[{\"id\":\"s1\",\"url\":\"https://provider.example/sub\",\"addedAt\":1,\"profileTitle\":\"Loop\",\"nodes\":[{\"id\":\"0\",\"name\":\"Loop\",\"address\":\"127.0.0.1\",\"port\":$vport,\"type\":\"vless\",\"transport\":\"TCP\",\"rawLink\":\"vless://$uuid@127.0.0.1:$vport?type=tcp&security=none#Loop\"}]}]" \
  >"$store/subscriptions.json"
printf 's1' >"$store/active_sub_id.json"

"$watcher" >"$wlog" 2>&1 &
pids+=($!)
wait_for "$wlog" "^ready" "the watcher"
QV_WEBVIEW_CONSOLE=1 "$program" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "$wlog" "^item " "the tray icon"
read -r _ sender path < <(grep '^item ' "$wlog")
menu=$(gdbus call --session --dest "$sender" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem Menu)
menu=${menu#*\'}
menu=${menu%%\'*}

layout() { gdbus call --session --dest "$sender" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'; }
click() {  # click <label>
  local id
  id=$(layout | grep -o "<([0-9]*, {[^}]*'label': <'$1'>" | grep -o "^<([0-9]*" | tr -d '<(')
  [[ -n $id ]] || fail "no item $1: $(layout)"
  gdbus call --session --dest "$sender" --object-path "$menu" --method com.canonical.dbusmenu.Event \
    "$id" "'clicked'" '<"">' 'uint32 0' >/dev/null
}
tray_until() {  # tray_until <label> <what> [seconds]
  local i
  for ((i = 0; i < ${3:-60} * 10; i++)); do
    layout | grep -q "'label': <'$1'>" && return 0
    sleep 0.1
  done
  fail "tray never showed $2: $(layout)"
}
core_pids() { pgrep -P "$pid" -x "xray|v2ray" || true; }

# The page's first tray texts name the stored server.
tray_until "Loop" "the stored server"
tray_until "Подключить" "the page's connect label"
click "Подключить"
tray_until "🟢  ПОДКЛЮЧЕНО" "connected" 90
[[ -n $(core_pids) ]] || fail "no core running"
grep -q "generate_204" "$hits" || fail "the tunnel check did not go through the server"

# A request through the local HTTP port reaches the responder through the loopback server.
code=$(node -e '
  const req = require("http").get({ host: "127.0.0.1", port: 10809, path: "http://carried.example/probe",
    headers: { Host: "carried.example" }, timeout: 20000 }, (res) => { console.log(res.statusCode); res.resume(); });
  req.on("error", (e) => console.log(e.message));
  req.on("timeout", () => req.destroy(new Error("timeout")));
')
[[ $code == 204 ]] || fail "request through 10809: $code"
grep -q "carried.example/probe" "$hits" || fail "the server did not carry the request"
# The core's counters reach the tray as a speed line.
tray_until "↓ [^']*/s   ↑ [^']*/s" "the traffic speeds" 20

# The core killed from outside: the page handles the loss (no reconnect by default) and clears the proxy.
kill -9 $(core_pids)
tray_until "⚪  НЕ ПОДКЛЮЧЕНО" "the lost connection" 30
click "Подключить"
tray_until "🟢  ПОДКЛЮЧЕНО" "connected again" 90
click "Отключить"
tray_until "⚪  НЕ ПОДКЛЮЧЕНО" "disconnected" 30
for ((i = 0; i < 50; i++)); do
  [[ -z $(core_pids) ]] && break
  sleep 0.1
done
[[ -z $(core_pids) ]] || fail "a core is still running after the disconnect"

click "Выйти"
set +e
wait "$pid"
code=$?
set -e
[[ $code == 0 ]] || fail "exit code $code"
echo "connect: ok"
