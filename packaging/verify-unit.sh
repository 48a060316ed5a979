#!/usr/bin/env bash
# Installs a build into a scratch root (DESTDIR, with the build's own
# prefix) and checks the installed files and the systemd unit with
# systemd-analyze verify.
#   packaging/verify-unit.sh BUILD_DIR
# Exit 77 (skipped) only when systemd-analyze is missing or cannot run here.
set -euo pipefail
build=${1:?usage: verify-unit.sh BUILD_DIR}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$root" cmake --install "$build" >/dev/null

unit=$root$prefix/lib/systemd/system/korvu-norl-service.service
[ -e "$unit" ] || { echo "not installed: $prefix/lib/systemd/system/korvu-norl-service.service"; exit 1; }
# The unit names the installed binary and the settings beside the sample.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r binary flag config <<<"$exec_start"
[ "$flag" = "-config" ] || { echo "unexpected ExecStart=$exec_start"; exit 1; }
for f in "$binary" "$config.sample" "$prefix/lib/sysusers.d/korvu-norl-service.conf" \
         "$prefix/share/doc/korvu_norl/examples/config.hocon"; do
  [ -e "$root$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$root$binary" ] || { echo "not executable: $binary"; exit 1; }

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "systemd-analyze cannot run here: skipped"
  exit 77
fi
# Checked in place of the host's units, so that the unit's commands are looked
# for in the scratch root; any line about the unit (an unknown key, say) fails.
sed -i "s#^ExecStart=/#ExecStart=$root/#" "$unit"
out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; exit 1; }
if grep -F "korvu-norl-service.service" <<<"$out"; then exit 1; fi
echo "unit verified"
