#!/usr/bin/env bash
# A status is dropped only through kst_ignore(s, "why"), so one grep finds every such place and
# its reason; a (void) cast on a module's call would hide it from that grep.
cd "$(dirname "$0")/.."
hits=$(grep -rEn --include='*.h' --include='*.cc' --include='*.cpp' \
  '\(void\)[[:space:]]*[A-Za-z0-9]+_[A-Z][A-Za-z0-9_]*[[:space:]]*\(' \
  common libs platform service setup tray selfplugin tools server plugins fuzz bench tests 2>/dev/null)
if [ -n "$hits" ]; then
  echo "a (void) cast drops a result: use kst_ignore(s, \"why\") or look at it:"
  echo "$hits"
  exit 1
fi
echo "status drops ok"
