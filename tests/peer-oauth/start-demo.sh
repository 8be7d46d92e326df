#!/usr/bin/env bash
# Starts the MCP SDK's streamable HTTP example server with its demo authorization server (--oauth) on
# 127.0.0.1, ports from MCP_PORT and MCP_AUTH_PORT. Installs the locked packages first when they are missing.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then
  npm ci --no-audit --no-fund --loglevel=error >&2
fi
exec node -r ./loopback.cjs node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js --oauth
