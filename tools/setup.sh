#!/bin/sh
# Installs the Debian packages that building zandrel and running every test need, those that are
# missing only, through sudo when not run as root. Usage: tools/setup.sh [extra package...]
set -eu

# python3-html5lib and chromium: the tests of the HTML page of zandrel report (an HTML5 parser,
# and a browser that opens the page and takes its screenshot).
packages="cmake g++ make binutils pkgconf libgtest-dev libcli11-dev nlohmann-json3-dev
  libproj-dev proj-data bsdutils python3 python3-html5lib chromium"

missing=""
for p in $packages "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
as_root=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "Not root, and no sudo: install as root:$missing" >&2
    exit 1
  }
  as_root="sudo"
fi
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086 # the names are words
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
