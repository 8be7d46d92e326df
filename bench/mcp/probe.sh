#!/usr/bin/env bash
# Probing a local server-everything (initialize + every tools/list page + closing the session): our probe
# against the MCP TypeScript SDK's client, in the same run, interleaved round by round, for both transports;
# then the growth of our process over 1,000 probes. Needs `npm ci` in tests/peer and the dev build.
#   bench/mcp/probe.sh [rounds] [probes per round]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-5}"
per_round="${2:-40}"
peer="$PWD/tests/peer"
ours=build/bench/mcp/mcp_probe_bench
[ -x "$ours" ] || { echo "build $ours first (cmake --build --preset dev --target mcp_probe_bench)"; exit 1; }
[ -d "$peer/node_modules/@modelcontextprotocol/server-everything" ] || npm ci --prefix "$peer" --no-audit --no-fund --loglevel=error

work=$(mktemp -d)
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

start_server() {  # mode -> sets port
  : >"$work/port"
  CORVANELLE_PEER_PORT_FILE="$work/port" node -r "$peer/loopback.cjs" \
    "$peer/node_modules/@modelcontextprotocol/server-everything/dist/index.js" "$1" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(head -n1 "$work/port")
}

per_probe() { sed -n 's/.*, \([0-9.]*\) ms per probe.*/\1/p'; }

for mode in streamableHttp sse; do
  start_server "$mode"
  if [ "$mode" = sse ]; then transport=sse; url="http://127.0.0.1:$port/sse"; else transport=streamable_http; url="http://127.0.0.1:$port/mcp"; fi
  ours_sum=0; sdk_sum=0
  for r in $(seq "$rounds"); do
    o=$("$ours" "$url" "$transport" 5 "$per_round" | per_probe)
    s=$(node bench/mcp/sdk_probe.mjs "$peer" "$url" "$transport" 5 "$per_round" | per_probe)
    echo "round $r $transport: ours $o ms, sdk $s ms per probe"
    ours_sum=$(echo "$ours_sum + $o" | bc -l); sdk_sum=$(echo "$sdk_sum + $s" | bc -l)
  done
  printf '%s: ours %.3f ms, TypeScript SDK %.3f ms per probe; ratio ours/sdk %.2fx (goal <= 1.0x)\n' "$transport" \
    "$(echo "$ours_sum / $rounds" | bc -l)" "$(echo "$sdk_sum / $rounds" | bc -l)" "$(echo "$ours_sum / $sdk_sum" | bc -l)"
  "$ours" "$url" "$transport" 50 1000 --rss | grep resident
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done
