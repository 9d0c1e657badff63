#!/usr/bin/env bash
# Runs the Secret Service tests (the gtest binary given as $1) in private D-Bus sessions, never
# against the user's own keyring:
#   keyring  a gnome-keyring daemon whose login collection is created for this run and unlocked
#            with a random password (handed over on a pipe, never written down);
#   absent   a session bus with no Secret Service on it, and then no session bus at all.
# Each session gets a fresh, empty home directory. When the keyring cannot be provided the run
# fails: the tests must never pass by being skipped here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
bus_config=$here/session-bus.conf
source "$here/../support/wait_until.sh"
source "$here/../support/keyring.sh"

if [[ ${1:-} == --inside-keyring ]]; then
  binary=$2
  log=$3
  status=0
  if start_unlocked_keyring "$log"; then
    export QUARN_SECRET_SERVICE_TEST=keyring
    "$binary" --gtest_filter='SecretServiceKeyring.*' || status=$?
    # These lock the collection for good (unlocking would need a prompt), so they come last.
    "$binary" --gtest_filter='SecretServiceLockedKeyring.*' || status=$?
  else
    status=1
  fi
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
fi

binary=$(realpath "${1:?usage: secret_service_session.sh <test binary>}")
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || {
    echo "secret_service: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  }
done

# The suppression names a frame inside libsecret, which the fast unwinder cannot reach.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# Runs a command with a fresh home and runtime directory and nothing of the caller's desktop.
in_fresh_home() {
  local home=$root/$1
  shift
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  (cd "$home" && env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$home/run" "$@")
}

status=0
echo "== Secret Service tests with an unlocked keyring"
in_fresh_home keyring dbus-run-session --config-file="$bus_config" -- \
  bash "$self" --inside-keyring "$binary" "$root/keyring.log" || status=1

echo "== Secret Service tests with no Secret Service on the bus"
in_fresh_home absent dbus-run-session --config-file="$bus_config" -- \
  env QUARN_SECRET_SERVICE_TEST=absent "$binary" --gtest_filter='SecretServiceAbsent.*' || status=1

echo "== Secret Service tests with no session bus"
in_fresh_home nobus env DBUS_SESSION_BUS_ADDRESS="unix:path=$root/nobus/no-such-bus" \
  QUARN_SECRET_SERVICE_TEST=absent "$binary" --gtest_filter='SecretServiceAbsent.*' || status=1

exit "$status"
