#!/usr/bin/env bash
# Builds the Debian packages from a build folder and checks them: their contents, a lintian
# run without errors, and an installation and purge into a throwaway root (dpkg --root with
# chrootless maintainer scripts, which act inside that root) that leaves nothing behind.
#
#   packaging/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/kst-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
agent=$(ls "$tmp"/out/kstagent_*.deb)
server=$(ls "$tmp"/out/kstserver_*.deb)

# Contents and maintainer scripts.
contents=$(dpkg-deb --contents "$agent" | awk '{print $NF}')
for f in kstsvc kstsetup kstcleanup kstctl kstself.so agentres.so ksevtinf.so Agent.ini Install.pkg QrvmAgent_UI.desktop; do
  grep -qx "./opt/KSTAgent/$f" <<<"$contents" || fail "the agent package lacks /opt/KSTAgent/$f"
done
dpkg-deb --contents "$server" | awk '{print $NF}' | grep -qx './usr/bin/kstserver' || fail "no kstserver in its package"
dpkg-deb --info "$agent" postinst | grep -q 'kstsetup" "\$@"' || fail "postinst does not run kstsetup"
dpkg-deb --info "$agent" postinst | grep -q '/install /showui=0' || fail "postinst does not install"
dpkg-deb --info "$agent" prerm | grep -q 'kstsetup" /remove' || fail "prerm does not remove"
[ "$(dpkg-deb --field "$agent" Package)" = kstagent ] || fail "wrong package name"

# Lintian: no errors (the warnings that stay are listed in docs/installer.md).
if command -v lintian >/dev/null; then
  lintian --allow-root "$agent" "$server" >"$tmp/lintian.log" 2>&1 || true
  if grep -q '^E:' "$tmp/lintian.log"; then cat "$tmp/lintian.log"; fail "lintian reports errors"; fi
  echo "lintian: $(grep -c '^W:' "$tmp/lintian.log" || true) warnings"
else
  echo "lintian is not installed: its check is skipped"
fi

# Install and purge into a throwaway root.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkgr() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"; }
dpkgr -i "$agent" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i failed"; }
[ -x "$root/opt/KSTAgent/kstsvc" ] || fail "nothing installed under the root"
[ -f "$root/etc/systemd/system/qrvmagent32.service" ] || fail "no unit file in the root"
grep -q "ExecStart=\"$root/opt/KSTAgent/kstsvc\"" "$root/etc/systemd/system/qrvmagent32.service" || fail "unit names another program"
[ -f "$root/etc/xdg/autostart/QrvmAgent_UI.desktop" ] || fail "no tray autostart entry"
path=$(KST_REGISTRY="$root/var/lib/kstagent/registry.db" "$build/tools/kstreg/kstreg" get \
  'HKLM\SOFTWARE\Quorvane\Kestrane\Agent' 'Installed Path')
[ "$path" = "$root/opt/KSTAgent" ] || fail "Installed Path is '$path'"

dpkgr --purge kstagent >>"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge failed"; }
# The cleanup program deletes the agent's folder once kstsetup has ended.
for _ in $(seq 100); do [ -e "$root/opt/KSTAgent" ] || break; sleep 0.1; done
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' \( -type f -o -type l -o -type d -not -empty \) |
       grep -vx -e ./etc -e ./etc/systemd -e ./etc/xdg -e ./var -e ./var/lib -e ./opt || true)
[ -z "$left" ] || { echo "$left"; fail "the purge left the above in the root"; }
echo "deb_test: packages built, checked, installed and purged cleanly"
