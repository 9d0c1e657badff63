#!/usr/bin/env bash
# Runs a test binary ($1, further arguments passed on) against a private PulseAudio daemon:
# a private runtime directory and home, a null sink "quarn_system" as the default sink (its
# monitor is the system audio), a second null sink "quarn_mic" whose monitor is remapped as the
# default source "quarn_microphone" (the microphone), and a silent low-latency player on each
# sink, without which a null sink's monitor delivers nothing for up to two seconds. The machine's
# own sound server is never touched; every process is stopped by its pid. The daemon's pid is
# in QUARN_TEST_PULSE_PID. Exits 77 (skipped) with the reason when a component is missing.
set -euo pipefail

source "$(cd "$(dirname "$0")" && pwd)/wait_until.sh"

binary=$(realpath "${1:?usage: pulse_session.sh <test binary> [arguments]}")
shift

for tool in pulseaudio pactl pacat paplay sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "audio tests skipped: $tool is missing (scripts/setup installs it)"
    exit 77
  fi
done

root=$(mktemp -d)
daemon=""
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_CONFIG_HOME=$root/home/.config
export PULSE_RUNTIME_PATH=$root/run/pulse PULSE_SERVER=unix:$root/run/pulse/native
unset DBUS_SESSION_BUS_ADDRESS

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$root/pulse.log" \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=quarn_system rate=48000 channels=2" \
  --load="module-null-sink sink_name=quarn_mic rate=48000 channels=2" \
  --load="module-remap-source source_name=quarn_microphone master=quarn_mic.monitor source_properties=device.description=Test-Microphone" \
  >"$root/pulse.out" 2>&1 &
daemon=$!
if ! wait_until "$daemon" pactl info >/dev/null 2>&1; then
  echo "audio tests: pulseaudio did not start" >&2
  cat "$root/pulse.out" "$root/pulse.log" >&2 || true
  exit 1
fi
pactl set-default-sink quarn_system
pactl set-default-source quarn_microphone
for sink in quarn_system quarn_mic; do
  pacat --playback --latency-msec=20 -d "$sink" --format=s16le --rate=48000 --channels=2 </dev/zero &
  players+=($!)
done

export QUARN_TEST_PULSE_PID=$daemon QUARN_TEST_PULSE_DIR=$root
status=0
"$binary" "$@" || status=$?
exit "$status"
