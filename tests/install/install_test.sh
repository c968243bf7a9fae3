#!/bin/sh
# `cmake --install` into a fresh prefix: the client runs from there, the manual page and
# the completions lie where man and the shells look for them, and
# nothing else is installed. The page is also rendered, where groff and man are present.
#   install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  printf 'install test: %s\n' "$*" >&2
  exit 1
}

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 || fail "cmake --install: $(cat "$tmp/log")"

version=$("$prefix/bin/tolvane" version) || fail "the installed client does not run"
case $version in
  "tolvane "*) ;;
  *) fail "the installed client's version: $version" ;;
esac

want="bin/tolvane
share/man/man1/tolvane.1
share/bash-completion/completions/tolvane
share/zsh/site-functions/_tolvane
share/fish/vendor_completions.d/tolvane.fish"
want=$(printf '%s\n' "$want" | LC_ALL=C sort)
got=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed $(echo $got), expected $(echo $want)"
for f in $want; do
  [ -s "$prefix/$f" ] || fail "$f is empty"
done

page=$prefix/share/man/man1/tolvane.1
if command -v groff >/dev/null 2>&1; then
  warnings=$(LC_ALL=C groff -man -Tascii -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
# On an ASCII terminal and a UTF-8 one: the name line, flags whose hyphens must stay ASCII
# hyphens to be copied, a line of the usage text, and the sections after it.
if command -v man >/dev/null 2>&1; then
  for locale in C C.UTF-8; do
    text=$(LC_ALL=$locale MANWIDTH=80 man -l "$page" 2>"$tmp/man.err") ||
      fail "man -l ($locale): $(cat "$tmp/man.err")"
    [ ! -s "$tmp/man.err" ] || fail "man -l ($locale) warns: $(cat "$tmp/man.err")"
    for line in "tolvane - Tolvane Cloud CLI" "    --no-browser   " "[-y/--yes] [--private]" \
      "tolvane service env  <slug|id>" "TOLVANE_CLI_BASE_URL" "EXIT STATUS" \
      "~/.config/tolvane/config.json"; do
      case $text in
        *"$line"*) ;;
        *) fail "man -l ($locale) does not show \"$line\"" ;;
      esac
    done
  done
  case $text in
    *"typed store — same precedence"*) ;;
    *) fail "man -l (C.UTF-8) does not show the usage text's dashes" ;;
  esac
fi
