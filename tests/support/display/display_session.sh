#!/usr/bin/env bash
# Runs a test binary ($1, further arguments passed on) on a private X display: an Xvfb server
# on a free display number, guarded by a fresh authorisation cookie, with openbox as its window
# manager, inside a private D-Bus session; never the machine's own display, bus or settings.
# QUARN_TEST_SCREEN sets the screen (default 1280x800x24); QUARN_TEST_COMPOSITOR=1 adds a
# compositing manager (xcompmgr), as many desktops have. The servers are stopped by their pids
# when the run ends. Exits 77 (skipped) with the reason when a component is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../wait_until.sh"
bus_config=$here/../../platform/session-bus.conf
binary=$(realpath "${1:?usage: display_session.sh <test binary> [arguments]}")
shift

tools=(Xvfb openbox xauth xprop dbus-run-session)
[[ ${QUARN_TEST_COMPOSITOR:-} == 1 ]] && tools+=(xcompmgr)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "display tests skipped: $tool is missing (scripts/setup installs it)"
    exit 77
  fi
done

root=$(mktemp -d)
xvfb=""
wm=""
compositor=""
stop_display() {
  [[ -n $compositor ]] && kill "$compositor" 2>/dev/null && wait "$compositor" 2>/dev/null || true
  [[ -n $wm ]] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  compositor="" wm="" xvfb=""
}
cleanup() {
  stop_display
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
# The server loads every cookie of its file whatever display it names.
touch "$root/server.auth" "$root/client.auth"
xauth -q -f "$root/server.auth" add :0 . "$cookie"

export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CONFIG_HOME=$root/home/.config
export XDG_DATA_HOME=$root/home/.local/share XDG_CACHE_HOME=$root/home/.cache
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GTK_A11Y=none
export XAUTHORITY=$root/client.auth

# openbox names itself on the root window as soon as it has taken the screen, but only then loads
# its theme and takes over the windows already mapped; on a loaded machine that takes seconds,
# during which a window the test maps is not managed (nor listed) yet. Its start-up command runs
# once it has started, and marks it ready.
window_manager_ready() {
  [[ -e $root/wm-started ]] && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}
# Starts Xvfb on a free display and openbox on it; false, with the reason, when either fails.
start_display() {
  rm -f "$root/display"
  Xvfb -displayfd 3 -auth "$root/server.auth" -nolisten tcp -screen 0 "${QUARN_TEST_SCREEN:-1280x800x24}" \
    3>"$root/display" >"$root/xvfb.log" 2>&1 &
  xvfb=$!
  if ! wait_until "$xvfb" test -s "$root/display"; then
    echo "display tests: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(tr -d '\n' <"$root/display")"
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  rm -f "$root/wm-started"
  openbox --sm-disable --startup "touch $root/wm-started" >"$root/openbox.log" 2>&1 &
  wm=$!
  if ! wait_until "$wm" window_manager_ready; then
    echo "display tests: openbox did not come up on $DISPLAY" >&2
    cat "$root/openbox.log" >&2
    return 1
  fi
  [[ ${QUARN_TEST_COMPOSITOR:-} == 1 ]] || return 0
  # Tests that depend on it wait for it to hold the screen (X11TestDisplay::composited).
  xcompmgr >"$root/compositor.log" 2>&1 &
  compositor=$!
}
# A display number another suite's server has just given up can still refuse the first clients
# for a moment while that server goes away: a failed start is tried again on a fresh server.
started=false
for attempt in 1 2 3; do
  if start_display; then
    started=true
    break
  fi
  stop_display
done
$started || exit 1

# GTK and WebKit keep caches for the life of the process; their suppressions are in the file.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/display_lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
status=0
dbus-run-session --config-file="$bus_config" -- "$binary" "$@" || status=$?
exit "$status"
