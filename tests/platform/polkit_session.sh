#!/usr/bin/env bash
# Runs the polkit tests (the gtest binary given as $1) against a real polkitd on a private
# system bus, in a private mount namespace in which polkit's action directory is replaced by a
# scratch one holding the application's action and one test-only action that is always
# allowed. The machine's own bus, polkitd and polkit configuration are never touched; both
# daemons are stopped by their pids. Exits 77 (skipped) with the reason when that cannot be set
# up here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
polkitd=/usr/lib/polkit-1/polkitd
source "$here/../support/wait_until.sh"

skip() {
  echo "polkit tests skipped: $1"
  exit 77
}

if [[ ${1:-} != --inside ]]; then
  binary=$(realpath "${1:?usage: polkit_session.sh <test binary>}")
  [[ -x $polkitd ]] || skip "polkitd is missing (scripts/setup installs it)"
  command -v dbus-daemon >/dev/null || skip "dbus-daemon is missing"
  command -v setpriv >/dev/null || skip "setpriv is missing"
  [[ $(id -u) -eq 0 ]] || skip "replacing polkit's action directory needs root in a mount namespace"
  unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace here"
  exec unshare -m --propagation private bash "$0" --inside "$binary"
fi
binary=$2

root=$(mktemp -d)
chmod 755 "$root"  # polkitd drops to its own user and must reach the bus socket
bus=""
daemon=""
cleanup() {
  [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  [[ -n $bus ]] && kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir "$root/actions"
cp "$repo/config/polkit/one.quarn.desktop.local-presence.policy" "$root/actions/"
cat >"$root/actions/one.quarn.desktop.test-allowed.policy" <<'POLICY'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="one.quarn.desktop.test-allowed">
    <description>Test action</description>
    <message>Test action</message>
    <defaults>
      <allow_any>yes</allow_any>
      <allow_inactive>yes</allow_inactive>
      <allow_active>yes</allow_active>
    </defaults>
  </action>
</policyconfig>
POLICY
chmod 755 "$root/actions"
chmod 644 "$root/actions"/*
mount --bind "$root/actions" /usr/share/polkit-1/actions

cat >"$root/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$root/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$root/system-bus.conf" --nofork --nopidfile >"$root/bus.log" 2>&1 &
bus=$!
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$root/system_bus_socket
if ! wait_until "$bus" test -S "$root/system_bus_socket"; then
  echo "polkit tests: the private system bus did not come up" >&2
  cat "$root/bus.log" >&2
  exit 1
fi
chmod 666 "$root/system_bus_socket" 2>/dev/null || true

"$polkitd" --no-debug >"$root/polkitd.log" 2>&1 &
daemon=$!
polkit_ready() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q 'boolean true'
}
if ! wait_until "$daemon" polkit_ready; then
  echo "polkit tests: polkitd did not come up on the private bus" >&2
  cat "$root/bus.log" "$root/polkitd.log" >&2
  exit 1
fi

# As an ordinary user: polkit grants every action to root without asking.
status=0
QUARN_POLKIT_TEST=1 setpriv --reuid=65534 --regid=65534 --clear-groups "$binary" || status=$?
exit "$status"
