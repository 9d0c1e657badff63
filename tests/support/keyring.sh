# A gnome-keyring daemon for the test session scripts, sourced by them after wait_until.sh: on
# the current session bus, its login collection created for this run and unlocked with a random
# password (handed over on a pipe, never written down).

# start_unlocked_keyring LOG
# Starts the daemon, its pid in $keyring and its output in LOG, and waits until the collection
# answers unlocked. Status 1, with the log on standard error, when it does not.
start_unlocked_keyring() {
  local log=$1 password
  password=$(head -c 24 /dev/urandom | base64)
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$log" 2>&1 &
  keyring=$!
  unset password
  if ! wait_until "$keyring" keyring_unlocked; then
    echo "the keyring daemon did not come up unlocked" >&2
    cat "$log" >&2
    return 1
  fi
}

keyring_unlocked() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q 'boolean false'
}
