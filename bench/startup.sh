#!/usr/bin/env bash
# Start-up cost of the local commands, against /bin/true: each command runs RUNS times in a
# loop under /usr/bin/time, the best of ROUNDS loops counts, and the time per run is printed
# in milliseconds. The loop itself (fork and exec from bash) is in every number, /bin/true's
# included, so the ratio is what a user running the command from a shell or script feels.
#
#   bench/startup.sh [path/to/tolvane]      (default: build/tolvane)
#   RUNS=500 ROUNDS=5 bench/startup.sh /tmp/build-rel/tolvane
set -euo pipefail

bin=${1:-build/tolvane}
runs=${RUNS:-200}
rounds=${ROUNDS:-3}

if [[ ! -x $bin ]]; then
  echo "startup.sh: no executable at $bin (build it first, Release: -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2
  exit 2
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "startup.sh: needs /usr/bin/time (Debian package: time)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A small Node.js project for `check`, and an empty config home so no user setting (or a
# signed-in account) changes what the commands do.
mkdir -p "$work/app" "$work/home"
printf '{"name":"app","scripts":{"start":"node index.js"}}\n' >"$work/app/package.json"
printf 'require("http").createServer((q, s) => s.end("ok")).listen(process.env.PORT)\n' \
  >"$work/app/index.js"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config

# Milliseconds per run: the best of $rounds loops of $runs runs.
measure() {
  local best="" secs
  for ((r = 0; r < rounds; r++)); do
    secs=$(/usr/bin/time -f %e bash -c \
      'n=$1; shift; for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || true; done' \
      loop "$runs" "$@" 2>&1 >/dev/null | tail -n 1)
    if [[ -z $best ]] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$secs
    fi
  done
  awk -v s="$best" -v n="$runs" 'BEGIN { printf "%.2f", s * 1000 / n }'
}

base=$(measure /bin/true)
printf '%-28s %8s ms/run\n' "/bin/true" "$base"
for cmd in "version" "help" "check $work/app"; do
  # shellcheck disable=SC2086  # the command's words split on purpose
  ms=$(measure "$bin" $cmd)
  label=${cmd%% *}
  printf '%-28s %8s ms/run  %5sx /bin/true\n' "tolvane $label" "$ms" \
    "$(awk -v a="$ms" -v b="$base" 'BEGIN { printf "%.1f", a / b }')"
done
printf 'shared libraries loaded at start: %s\n' "$(ldd "$bin" | wc -l)"
