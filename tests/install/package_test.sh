#!/bin/sh
# The Debian package that cpack writes: its name, its files, its dependencies, and a
# client in it that runs. Skipped (77) where dpkg-deb is missing.
#   package_test.sh CPACK BUILD_DIR VERSION
set -eu
cpack=$1 build=$2 version=$3
command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb not found: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  printf 'package test: %s\n' "$*" >&2
  exit 1
}

(cd "$build" && "$cpack" -G DEB -B "$tmp/out") >"$tmp/log" 2>&1 || fail "cpack: $(cat "$tmp/log")"
deb=$tmp/out/tolvane_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$tmp/out")"

want="./usr/bin/tolvane
./usr/share/man/man1/tolvane.1.gz
./usr/share/bash-completion/completions/tolvane
./usr/share/zsh/site-functions/_tolvane
./usr/share/fish/vendor_completions.d/tolvane.fish"
want=$(printf '%s\n' "$want" | LC_ALL=C sort)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "the package holds $(echo $got), expected $(echo $want)"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in "libc6 (>= " libcurl4 libarchive13 zlib1g; do
  case ", $depends," in
    *", $dep"*) ;;
    *) fail "Depends lacks $dep: $depends" ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "Package: $(dpkg-deb -f "$deb" Package)"

dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/tolvane" version >/dev/null || fail "the packaged client does not run"
gzip -dc "$tmp/root/usr/share/man/man1/tolvane.1.gz" | cmp -s - "$build/tolvane.1" ||
  fail "the packaged manual page is not the built one"
