#!/usr/bin/env bash
# Builds the program in Release and starts it in run/ (ignored by git): the first start
# generates the pattern library cache there, later starts load it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target qiv
mkdir -p run
cd run
exec ../build/release/window/qiv
