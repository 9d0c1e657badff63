# A gnome-keyring daemon for the test session scripts, sourced by them after wait_until.sh: on
# the current session bus, its login collection created for this run and unlocked with a random
# password (handed over on a pipe, never written down).

# start_unlocked_keyring LOG
# Starts the daemon, its pid in $keyring and its output in LOG, and waits until the collection
# answers unlocked. Status 1, with the log on standard error, when it does not.
#
# The daemon can abort on a client's first call when its main loop is slow to turn: it dispatches
# the call before it has registered the caller (its assertion "'client' failed", then GLib's
# "invoke_get_property_in_idle_cb"). The probe therefore asks the bus, not the daemon, until the
# daemon owns its name, and a daemon that died while starting is started again, three times at
# most, with the same password (it may have written the collection already).
start_unlocked_keyring() {
  local log=$1 password attempt
  password=$(head -c 24 /dev/urandom | base64)
  for attempt in 1 2 3; do
    printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$log" 2>&1 &
    keyring=$!
    if wait_until "$keyring" keyring_named && wait_until "$keyring" keyring_unlocked; then
      unset password
      return 0
    fi
    kill -0 "$keyring" 2>/dev/null && break
    echo "the keyring daemon ended while starting (attempt $attempt):" >&2
    cat "$log" >&2
  done
  unset password
  echo "the keyring daemon did not come up unlocked" >&2
  cat "$log" >&2
  return 1
}

keyring_named() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}

keyring_unlocked() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q 'boolean false'
}
