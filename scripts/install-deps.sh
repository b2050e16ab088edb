#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run.
# Idempotent: asks apt only for what is missing, and refreshes the package
# index only when something is missing. With --no-tests it leaves out what
# only the tests need (GoogleTest, the test clients, Chromium).
# Installs the PAM service file data/pam.d/vantrell as /etc/pam.d/vantrell when
# it is missing or differs.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libssl-dev zlib1g-dev liblog4cxx-dev libpugixml-dev libpam0g-dev libsystemd-dev
  # administration service: SOAP code generator and runtime
  gsoap libgsoap-dev
  # administration service: the JSON API (header-only)
  nlohmann-json3-dev
  # run time: PAM modules and the common-auth / common-account stacks
  libpam-modules libpam-runtime
  # the desktop console
  qt6-base-dev qt6-svg-dev
)
TEST_PACKAGES=(
  # the test suites and the real peers they talk to
  libgtest-dev libgmock-dev python3 python3-zeep openssl curl lftp passwd
  # more real clients: rclone, and Node (with npm) for the basic-ftp client,
  # which the tests install from npm into the build folder
  rclone nodejs
  # the administration pages in a real browser
  chromium chromium-driver python3-selenium
  # the console's screenshots on a virtual display
  xvfb xauth
  # the launcher entry's validator
  desktop-file-utils
  # the linker scripts/test.sh builds with (faster than the default one)
  lld
  # the Debian package: its checker, and the throwaway Debian root of its
  # install test (scripts/package.sh, scripts/package-test.sh)
  lintian mmdebstrap
)
# --no-tests: only what building and running the server needs.
if [ "${1:-}" != "--no-tests" ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The PAM service that system account logins go through.
PAM_SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/data/pam.d/vantrell"
if ! cmp -s "$PAM_SOURCE" /etc/pam.d/vantrell; then
  echo "Installing /etc/pam.d/vantrell"
  $SUDO install -m 0644 "$PAM_SOURCE" /etc/pam.d/vantrell
fi
