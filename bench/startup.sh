#!/usr/bin/env bash
# Start-up cost of the local commands, against /bin/true: each command runs RUNS times in a
# loop under /usr/bin/time, the best of ROUNDS loops counts, and the time per run is printed
# in milliseconds, elapsed and CPU. The loop itself (fork and exec from bash) is in every number, /bin/true's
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

# "WALL CPU": milliseconds per run, elapsed and user+system, each the best of $rounds loops
# of $runs runs. CPU time is the steadier figure on a busy machine.
measure() {
  local best_wall="" best_cpu="" line wall cpu
  for ((r = 0; r < rounds; r++)); do
    line=$(/usr/bin/time -f '%e %U %S' bash -c \
      'n=$1; shift; for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || true; done' \
      loop "$runs" "$@" 2>&1 >/dev/null | tail -n 1)
    read -r wall cpu <<<"$(awk '{ print $1, $2 + $3 }' <<<"$line")"
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
    fi
    if [[ -z $best_cpu ]] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
    fi
  done
  awk -v w="$best_wall" -v c="$best_cpu" -v n="$runs" \
    'BEGIN { printf "%.2f %.2f", w * 1000 / n, c * 1000 / n }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1fx", a / b }'; }

printf '%-18s %12s %12s %10s %10s\n' "" "wall ms/run" "cpu ms/run" "wall/true" "cpu/true"
read -r base_wall base_cpu <<<"$(measure /bin/true)"
printf '%-18s %12s %12s\n' "/bin/true" "$base_wall" "$base_cpu"
for cmd in "version" "help" "check $work/app"; do
  # shellcheck disable=SC2086  # the command's words split on purpose
  read -r wall cpu <<<"$(measure "$bin" $cmd)"
  printf '%-18s %12s %12s %10s %10s\n' "tolvane ${cmd%% *}" "$wall" "$cpu" \
    "$(ratio "$wall" "$base_wall")" "$(ratio "$cpu" "$base_cpu")"
done
printf 'shared libraries loaded at start: %s\n' "$(ldd "$bin" | wc -l)"
