#!/usr/bin/env bash
# Builds in Release and runs every benchmark binary, printing its table.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQIV_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
for b in "$PWD"/build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  (cd "$workdir" && "$b" "$@")
done
