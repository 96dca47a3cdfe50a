#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the appliance.
# Quick and silent when everything is already there. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache g++ clang clang-format libclang-rt-14-dev
  libboost1.81-all-dev libboost-json1.81-dev libssl-dev libpng-dev libjpeg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tshark liblo-tools socat iproute2 curl openssl ffmpeg openssh-client python3-asyncssh
  nodejs npm chromium
  qlcplus-data
)

installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == "installed" ]]
}

missing=()
for p in "${packages[@]}"; do
  case "$p" in
    # A Node.js build that bundles npm (and conflicts with Debian's npm
    # package) serves as well.
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
  esac
  installed "$p" || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps.sh: missing packages: ${missing[*]}; run as root (sudo) to install them" >&2
  exit 1
fi

echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer for it.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)
apt-get -q -o DPkg::Lock::Timeout=600 update
apt-get install "${apt_opts[@]}" "${missing[@]}"
