#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when one is missing.
set -euo pipefail
# locales and python3-openpyxl serve two tests: a decimal-comma locale, and a real reader
# of the workbooks that Save writes.
packages=(cmake g++ make pkg-config clang-format qt6-base-dev libzip-dev libxml2-dev
          libxlsxwriter-dev libgtest-dev libbenchmark-dev locales python3-openpyxl)
if [ "${1:-}" = "--desktop" ]; then
  packages+=(xvfb xauth xdotool imagemagick)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # Through env: sudo would drop a variable set in front of it.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
