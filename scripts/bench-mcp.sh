#!/bin/sh
# Tool-server benchmark: `tolvane mcp` against a minimal server built with the official
# TypeScript SDK (start-up to initialize, tools/list, 1,000 preflight calls), each measured
# with the processes placed by the scheduler and on one CPU. Builds an optimised copy in its
# own directory; arguments go to the tool (try `--calls 5000`).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-/tmp/build-bench}
if [ ! -d "$here/tests/mcp/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here/tests/mcp" && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tolvane bench_mcp_tool
exec "$build/bench/bench_mcp_tool" --tolvane "$build/tolvane" --node "$(command -v node)" \
  --ts-server "$here/bench/mcp_ts_server.mjs" "$@"
