# Polling for the test session scripts, sourced by them. A daemon started under a loaded
# machine (a CI runner with two cores running the whole suite) can take many seconds to come
# up, so every start is given QUARN_DAEMON_DEADLINE seconds (default 60): a slow start only
# costs time, and a daemon that never comes up still fails, with its log.

# wait_until PID COMMAND [ARGUMENT...]
# Runs COMMAND every 50 ms until it succeeds (status 0), or until the process PID has ended
# (PID may be empty: nothing to watch) or the deadline has passed (status 1). COMMAND is tried
# once more after the end or the deadline, so a success just in time is not lost.
wait_until() {
  local pid=$1
  shift
  local deadline=$((SECONDS + ${QUARN_DAEMON_DEADLINE:-60}))
  while ((SECONDS < deadline)); do
    if "$@"; then return 0; fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  "$@"
}
