# wait_for <file> <pattern> <what>: up to 60 s for a line matching <pattern> in <file>, else
# fail "timed out waiting for <what>" (the sourcing script defines fail).
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "timed out waiting for $3"
}
