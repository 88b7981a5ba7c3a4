#!/usr/bin/env bash
# Registers the two sample product plugins in the registry that KST_REGISTRY names, with kstreg
# commands only, as a product's installer would:
#
#   scripts/register-samples.sh [FOLDER] [--remove]
#
# FOLDER holds kstsmplw.so and kstsmpla.so (default: the build's plugins/ folder). --remove
# deletes both entries again. A running agent sees new entries at its next start, after a
# deployment, or at once with `kstctl load-plugin KstSmplW2100` (and KstSmplA1300).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${KST_BUILD:-build/default}
KSTREG=${KSTREG:-$BUILD/tools/kstreg/kstreg}
folder="$BUILD/plugins"
remove=0
for a in "$@"; do
  case "$a" in
    --remove) remove=1 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "register-samples.sh: unknown option $a" >&2; exit 2 ;;
    *) folder=$a ;;
  esac
done
if [ -z "${KST_REGISTRY:-}" ]; then
  echo "register-samples.sh: set KST_REGISTRY to the registry file to change" >&2
  exit 2
fi
[ -x "$KSTREG" ] || { echo "register-samples.sh: no kstreg at $KSTREG (build it or set KSTREG)" >&2; exit 2; }

root='HKLM\SOFTWARE\Quorvane\Kestrane\Application Plugins'
script=$(pwd)/scripts/register-samples.sh

if [ "$remove" = 1 ]; then
  for id in KstSmplW2100 KstSmplA1300; do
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
