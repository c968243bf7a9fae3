#!/usr/bin/env bash
# Lays out a release download origin for this machine's build, the tree that
# `tolvane upgrade` and the update notice read (and `tolvane-emulator --releases DIR` serves):
#   DIR/latest/version.txt       the release number
#   DIR/latest/tolvane_<os>_<arch>  the executable
#   DIR/latest/checksums.txt     "<sha256>  <asset>" lines, as sha256sum writes them
#
#   scripts/release.sh [-b BINARY] [-v VERSION] DIR
#     -b  the executable to publish (default: build/tolvane)
#     -v  the release number to announce (default: what BINARY's `version` prints)
set -euo pipefail

binary="$(dirname "$0")/../build/tolvane"
version=""
while getopts "b:v:h" opt; do
  case "$opt" in
    b) binary="$OPTARG" ;;
    v) version="$OPTARG" ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/release.sh [-b BINARY] [-v VERSION] DIR" >&2
  exit 2
fi
out="$1"
[[ -f "$binary" && -x "$binary" ]] || { echo "release.sh: $binary is not an executable" >&2; exit 1; }

if [[ -z "$version" ]]; then
  # "tolvane 2.0.0 (0b52f341)"
  version="$("$binary" version | awk '{print $2}')"
fi
[[ -n "$version" ]] || { echo "release.sh: cannot tell the version of $binary" >&2; exit 1; }

case "$(uname -s)" in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) echo "release.sh: unsupported system $(uname -s)" >&2; exit 1 ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "release.sh: unsupported architecture $(uname -m)" >&2; exit 1 ;;
esac
asset="tolvane_${os}_${arch}"

latest="$out/latest"
mkdir -p "$latest"
# Each file is written beside and renamed into place, so a client reading the origin while
# it is being laid out never sees half a file.
cp "$binary" "$latest/.$asset.tmp"
chmod 0755 "$latest/.$asset.tmp"
mv -f "$latest/.$asset.tmp" "$latest/$asset"
(cd "$latest" && sha256sum "$asset" >.checksums.txt.tmp && mv -f .checksums.txt.tmp checksums.txt)
printf '%s\n' "$version" >"$latest/.version.txt.tmp"
mv -f "$latest/.version.txt.tmp" "$latest/version.txt"
echo "released $version as $latest/$asset"
