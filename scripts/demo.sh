#!/usr/bin/env bash
# The main job: the reference server and the agent on loopback.
# The agent service and the reference server are not built yet, so there is no demo to run.
# Until they land this sets up and builds, then shows the nearest real thing: the machine
# registry tool writing and reading values in a registry file under a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo
echo "demo: the agent and the reference server are not built yet; showing the registry tool."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KST_REGISTRY="$tmp/registry.db"
kstreg=build/default/tools/kstreg/kstreg
key='SOFTWARE\Quorvane\Kestrane\Agent'
set -x
"$kstreg" set "$key" AgentGUID --type sz '{00000000-0000-4000-8000-000000000000}'
"$kstreg" set "$key" PubKeyBuffSize --type dword 44
"$kstreg" set "$key" AgentPublicKey --type binary 302a300506032b6570
"$kstreg" get "$key"
"$kstreg" get "$key" PubKeyBuffSize
"$kstreg" export 'SOFTWARE\Quorvane'
