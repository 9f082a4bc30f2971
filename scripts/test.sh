#!/usr/bin/env bash
# Checks the code style, builds in Release and runs every test, then builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test but the slow
# full-library ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The code style is checked like a warning: a file that drifted from .clang-format fails.
find platform model xlsx window tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQIV_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=ON -DQIV_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE slow
