#!/usr/bin/env bash
# Lays out a release download origin for this machine's build, the tree that
# `tolvane upgrade` and the update notice read (and `tolvane-emulator --releases DIR` serves):
#   DIR/latest/version.txt       the release number
#   DIR/latest/tolvane_<os>_<arch>  the executable
#   DIR/latest/tolvane_<version>_<arch>.deb  the Debian package of the build tree (see -n)
#   DIR/latest/checksums.txt     "<sha256>  <asset>" lines, as sha256sum writes them
#
#   scripts/release.sh [-b BINARY] [-v VERSION] [-n] DIR
#     -b  the executable to publish (default: build/tolvane)
#     -v  the release number to announce (default: what BINARY's `version` prints)
#     -n  no Debian package; it is left out as well with -b (it holds the build tree's
#         client, not BINARY) and where dpkg is missing
set -euo pipefail

build="$(dirname "$0")/../build"
binary="$build/tolvane"
version=""
package=1
while getopts "b:v:nh" opt; do
  case "$opt" in
    b) binary="$OPTARG"; package=0 ;;
    v) version="$OPTARG" ;;
    n) package=0 ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/release.sh [-b BINARY] [-v VERSION] [-n] DIR" >&2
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

# The package is made first, so that a failure leaves the origin as it was.
deb=""
if [[ $package -eq 1 ]] && ! command -v dpkg >/dev/null; then
  echo "release.sh: dpkg not found, so no Debian package" >&2
  package=0
fi
if [[ $package -eq 1 ]]; then
  pkgdir=$(mktemp -d)
  trap 'rm -rf "$pkgdir"' EXIT
  # The manual page (and completions) the package holds, in case only the programs were built.
  cmake --build "$build" --target tolvane_install_files >"$pkgdir/log" 2>&1 &&
    (cd "$build" && cpack -G DEB -B "$pkgdir/out") >>"$pkgdir/log" 2>&1 ||
    { cat "$pkgdir/log" >&2; echo "release.sh: cpack failed" >&2; exit 1; }
  deb=$(cd "$pkgdir/out" && ls tolvane_*.deb)
fi

latest="$out/latest"
mkdir -p "$latest"
# Each file is written beside and renamed into place, so a client reading the origin while
# it is being laid out never sees half a file.
cp "$binary" "$latest/.$asset.tmp"
chmod 0755 "$latest/.$asset.tmp"
mv -f "$latest/.$asset.tmp" "$latest/$asset"
if [[ -n "$deb" ]]; then
  cp "$pkgdir/out/$deb" "$latest/.$deb.tmp"
  chmod 0644 "$latest/.$deb.tmp"
  mv -f "$latest/.$deb.tmp" "$latest/$deb"
  # The package of an earlier release is not the latest one.
  for old in "$latest"/tolvane_*.deb; do
    [[ "$old" == "$latest/$deb" ]] || rm -f "$old"
  done
fi
(cd "$latest" && sha256sum "$asset" $deb >.checksums.txt.tmp && mv -f .checksums.txt.tmp checksums.txt)
printf '%s\n' "$version" >"$latest/.version.txt.tmp"
mv -f "$latest/.version.txt.tmp" "$latest/version.txt"
echo "released $version as $latest/$asset"
if [[ -n "$deb" ]]; then
  echo "packaged $latest/$deb"
fi
