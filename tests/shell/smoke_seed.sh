#!/usr/bin/env bash
# Gives the smoke run's program one subscription in its key-value store, so that the page draws its frame
# (with no subscription it shows the frameless welcome screen), then runs the given command.
#   smoke_seed.sh <app data folder> <command...>
set -euo pipefail
data=$1
shift
mkdir -p -m 700 "$data/store"
printf '%s' '[{"id":"smoke","url":"https://provider.invalid/sub","addedAt":1,"profileTitle":"Smoke","nodes":[]}]' \
  >"$data/store/subscriptions.json"
exec "$@"
