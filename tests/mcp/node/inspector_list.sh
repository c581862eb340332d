#!/usr/bin/env bash
# Lists the tools of the local MCP server with the inspector's CLI mode (no UI is started).
# Usage: inspector_list.sh URL TOKEN
set -euo pipefail
cd "$(dirname "$0")"
exec node node_modules/@modelcontextprotocol/inspector/cli/build/cli.js --cli "$1" --transport http \
  --method tools/list --header "Authorization: Bearer $2"
