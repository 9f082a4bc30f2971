#!/usr/bin/env bash
# Checks the code style, builds in Release and runs every test, then builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test but the slow
# full-library ones, then builds the parts in plain C++ (platform, model, xlsx) with
# ThreadSanitizer and runs their tests.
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

# Optimised, as ThreadSanitizer slows what it watches several times over. The tests run
# without address randomisation: g++ 12's ThreadSanitizer cannot lay out its shadow memory
# where the kernel randomises mappings by more bits than 28, as newer kernels do.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_TSAN=ON -DQIV_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target platform_tests model_tests xlsx_tests
TSAN_OPTIONS=second_deadlock_stack=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"
