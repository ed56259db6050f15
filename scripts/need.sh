#!/bin/sh
# Installs the Debian packages named on the command line that are not yet
# installed: with apt-get as root, through sudo otherwise. Where all of
# them are installed already, it does nothing and asks for nothing.
#
# usage: sh scripts/need.sh PACKAGE...
set -eu
missing=""
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $package"
done
[ -n "$missing" ] || exit 0
as_root=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "need.sh: installing$missing needs root or sudo" >&2
    exit 1
  fi
  as_root="sudo"
fi
echo "need.sh: installing$missing"
$as_root apt-get update
# shellcheck disable=SC2086  # one word per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
