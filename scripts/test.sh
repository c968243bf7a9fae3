#!/usr/bin/env bash
# Builds everything and runs every test. Exits non-zero on any failure.
#   scripts/test.sh          the normal build (build/)
#   scripts/test.sh asan     the same tests under AddressSanitizer + UBSan (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-${PRESET:-default}}"

NEED_NODE=1 bash scripts/install-deps.sh
if [[ -f tests/mcp/package-lock.json ]]; then
  (cd tests/mcp && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# End-to-end cases mostly wait on their emulator, so run more of them than there are cores.
jobs=$(( $(nproc) * 3 ))
ctest --preset "$preset" -j "$jobs"
