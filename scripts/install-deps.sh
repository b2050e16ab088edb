#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run.
# Idempotent: asks apt only for what is missing, and refreshes the package
# index only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libssl-dev zlib1g-dev liblog4cxx-dev libpugixml-dev libpam0g-dev libsystemd-dev
  # tests
  libgtest-dev libgmock-dev python3 openssl curl lftp passwd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
