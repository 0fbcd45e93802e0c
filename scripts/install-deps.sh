#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when they are missing.
set -euo pipefail

# Enough for the Linux build, its tests and the demo: `install-deps.sh --linux`
# (scripts/demo.sh) installs only these.
linux_packages=(
  build-essential cmake pkg-config ninja-build
  openjdk-17-jdk junit5
  libusb-1.0-0-dev libhidapi-dev umockdev libumockdev-dev libpng-dev
  googletest libgtest-dev
  libsdl2-dev libxtst-dev xvfb xauth fonts-dejavu-core
  libx11-dev libxext-dev libxcomposite-dev libxdamage-dev libxfixes-dev libyuv-dev
  openbox x11-utils x11-apps xdotool
)
packages=(
  "${linux_packages[@]}"
  libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64
  dpkg-dev
)
if [ "${1:-}" = --linux ]; then
  packages=("${linux_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
