#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need.
# Skips apt entirely when everything is already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libqt6sql6-sqlite libqt6sql6-odbc unixodbc-dev tdsodbc
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libmicrohttpd-dev wrk
  libfreexl-dev libgsf-1-dev mdbtools-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  fonts-wqy-microhei xauth xvfb
  openbox trayer xdotool x11-utils
  python3-zeep
  qt6-translations-l10n
  python3-xlwt
  libsqlite3-dev sqlite3
  python3-xlrd gnumeric
  valgrind
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
