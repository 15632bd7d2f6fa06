#!/usr/bin/env bash
# Installs the Debian packages that building, serving and testing vyx need,
# when they are missing. Usage: scripts/deps.sh [extra packages...]
# "@fuzz" stands for what the fuzz targets need (clang and its runtimes).
set -euo pipefail
want=(cmake g++ make libgtest-dev libbenchmark-dev libcjson-dev libcrypt-dev lighttpd curl)
for p in "$@"; do
  case $p in
    @fuzz) want+=(clang libclang-rt-14-dev) ;;
    *) want+=("$p") ;;
  esac
done
missing=()
for p in "${want[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
# The lock timeouts wait for another apt run (a second checkout installing
# at the same time) instead of failing at once.
$SUDO apt-get update -qq -o DPkg::Lock::Timeout=300
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
  -o DPkg::Lock::Timeout=300 "${missing[@]}"
