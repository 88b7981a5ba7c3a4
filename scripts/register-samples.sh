#!/usr/bin/env bash
# Registers the two sample product plugins in the registry that KST_REGISTRY names, with kstreg
# commands only, as a product's installer would:
#
#   scripts/register-samples.sh [FOLDER] [--agent AGENTDIR] [--remove]
#
# FOLDER holds kstsmplw.so and kstsmpla.so (default: the build's plugins/ folder). --agent also
# registers the agent's own plugin kstself.so (the build's selfplugin/ folder, or KSTSELF) under
# the agent's Software ID (AGENTDIR/Agent.ini [Agent] SoftwareID, default KSTAGENT1000), as the
# agent's installer will, and gives the agent key its "Installed Path" when it has none.
# --remove deletes the entries again. A running agent sees new entries at its next start, after
# a deployment, or at once with `kstctl load-plugin KstSmplW2100` (and KstSmplA1300).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${KST_BUILD:-build/default}
KSTREG=${KSTREG:-$BUILD/tools/kstreg/kstreg}
folder="$BUILD/plugins"
remove=0
agentdir=
while [ $# -gt 0 ]; do
  case "$1" in
    --remove) remove=1 ;;
    --agent) [ $# -ge 2 ] || { echo "register-samples.sh: --agent needs a folder" >&2; exit 2; }
             agentdir=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "register-samples.sh: unknown option $1" >&2; exit 2 ;;
    *) folder=$1 ;;
  esac
  shift
done
if [ -z "${KST_REGISTRY:-}" ]; then
  echo "register-samples.sh: set KST_REGISTRY to the registry file to change" >&2
  exit 2
fi
[ -x "$KSTREG" ] || { echo "register-samples.sh: no kstreg at $KSTREG (build it or set KSTREG)" >&2; exit 2; }

root='HKLM\SOFTWARE\Quorvane\Kestrane\Application Plugins'
agentkey='HKLM\SOFTWARE\Quorvane\Kestrane\Agent'
script=$(pwd)/scripts/register-samples.sh
selfid=
if [ -n "$agentdir" ]; then
  [ -d "$agentdir" ] || { echo "register-samples.sh: no agent folder $agentdir" >&2; exit 2; }
  agentdir=$(cd "$agentdir" && pwd)
  selfid=$(sed -n 's/\r$//; /^\[Agent\]/I,/^\[/{s/^[[:space:]]*SoftwareID[[:space:]]*=[[:space:]]*//Ip}' \
           "$agentdir/Agent.ini" 2>/dev/null | head -n 1)
  selfid=${selfid:-KSTAGENT1000}
  case "$selfid" in *[!A-Za-z0-9_.-]*) echo "register-samples.sh: unusable SoftwareID $selfid" >&2; exit 2 ;; esac
fi

if [ "$remove" = 1 ]; then
  for id in KstSmplW2100 KstSmplA1300 $selfid; do
    "$KSTREG" delete "$root\\$id" --tree 2>/dev/null && echo "unregistered $id" || echo "$id was not registered"
  done
  exit 0
fi

folder=$(cd "$folder" && pwd)
# Software ID, library, product name, language.
while IFS='|' read -r id lib name language; do
  [ -f "$folder/$lib" ] || { echo "register-samples.sh: $folder/$lib is missing" >&2; exit 2; }
  key="$root\\$id"
  "$KSTREG" set "$key" "Software ID" --type sz "$id"
  "$KSTREG" set "$key" "Plugin Path" --type sz "$folder/$lib"
  "$KSTREG" set "$key" "Uninstall Command" --type sz "$script --remove"
  "$KSTREG" set "$key" "Product Name" --type sz "$name"
  "$KSTREG" set "$key" "Language" --type sz "$language"
  echo "registered $id: $folder/$lib"
done <<'LIST'
KstSmplW2100|kstsmplw.so|Kestrane Sample (wide)|English
KstSmplA1300|kstsmpla.so|Kestrane Sample (8-bit)|English
LIST

if [ -n "$selfid" ]; then
  self=${KSTSELF:-$BUILD/selfplugin/kstself.so}
  [ -f "$self" ] || { echo "register-samples.sh: no kstself.so at $self (build it or set KSTSELF)" >&2; exit 2; }
  self=$(cd "$(dirname "$self")" && pwd)/$(basename "$self")
  key="$root\\$selfid"
  "$KSTREG" set "$key" "Software ID" --type sz "$selfid"
  "$KSTREG" set "$key" "Plugin Path" --type sz "$self"
  "$KSTREG" set "$key" "Uninstall Command" --type sz "$script --remove --agent $agentdir"
  "$KSTREG" set "$key" "Product Name" --type sz "Kestrane Agent"
  "$KSTREG" set "$key" "Language" --type sz "English"
  "$KSTREG" set "$key" "Installed Path" --type sz "$agentdir"
  "$KSTREG" get "$agentkey" "Installed Path" >/dev/null 2>&1 ||
    "$KSTREG" set "$agentkey" "Installed Path" --type sz "$agentdir"
  echo "registered $selfid: $self"
fi
