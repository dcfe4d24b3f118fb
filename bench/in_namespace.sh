#!/usr/bin/env bash
# What the benchmarks of the real program share: set up, build the default preset's targets they need, and
# run their script in the end-to-end roads' namespaces under Xvfb, with its output in build/<folder>.
#   bench/in_namespace.sh <folder> <script.mjs> <target...>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
folder=$1 script=$2
shift 2
bash scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target "$@" -j "$(($(nproc) > 4 ? 4 : $(nproc)))"
mkdir -p "build/$folder"
exec bash tests/e2e/namespace.sh "$root/build/$folder" xvfb node "$script"
