#!/usr/bin/env bash
# Installs from Debian packages everything the builds, tests and scripts need,
# also on a minimal Debian root. Safe to run again. tests/setup/check_setup.py
# (ctest setup_packages) checks this list against what they call.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  build-essential cmake ninja-build pkg-config
  python3
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 fonts-wine
  xvfb x11-apps x11-utils xdotool xauth imagemagick fonts-wqy-microhei
  tmux
  libusb-1.0-0-dev qemu-system-x86 cpio
  nettle-dev
  postgresql unixodbc unixodbc-dev odbcinst odbc-postgresql
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# MinGW comes in two thread models; std::thread needs the posix one.
for t in x86_64-w64-mingw32 i686-w64-mingw32; do
  for tool in g++ gcc; do
    if [ -e "/usr/bin/$t-$tool-posix" ] && [ "$(readlink -f /usr/bin/$t-$tool)" != "$(readlink -f /usr/bin/$t-$tool-posix)" ]; then
      update-alternatives --set "$t-$tool" "/usr/bin/$t-$tool-posix" >/dev/null 2>&1 || true
    fi
  done
done
echo "setup: all packages present"
