# The application against the stand-in service, as scripts/run runs it (and its test does); to
# be sourced. Needs tests/support/wait_until.sh sourced first.
#
#   with_stand_in ORIGIN DIR FRESH SERVICE APP [ARGS...]
#
# ORIGIN is the development origin, http://localhost:PORT or http://127.0.0.1:PORT. When
# nothing answers there, the stand-in is started on PORT (SERVICE is a command that prints its
# executable, building it first when needed) with its log and its state file in DIR, and
# stopped by its pid when the application ends; FRESH=1 starts it with no state. A stand-in
# that already answers there is used as it is (FRESH=1 tells it to forget its state); any other
# server there ends the function with one line before the application could pair with it.
# The application runs with the test hooks pointed at the stand-in's recording service, so a
# recording can be bound, made and uploaded. stop_stand_in (for an exit trap) stops a stand-in
# the function started.

stand_in_pid=""
stop_stand_in() {
  [[ -n $stand_in_pid ]] && kill "$stand_in_pid" 2>/dev/null && wait "$stand_in_pid" 2>/dev/null
  stand_in_pid=""
}

# Whether the stand-in for ORIGIN answers on PORT: its status names the origin it serves.
stand_in_answers() {
  local port=$1 origin=$2 reply
  reply=$(stand_in_request "$port" GET /control/status) || true
  [[ $reply == "HTTP/1."?" 200 "* && $reply == *"\"origin\":\"$origin\""* ]]
}

# The whole reply (status line, headers, body) to METHOD PATH on the loopback PORT.
stand_in_request() {
  local port=$1 method=$2 path=$3
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" "$2" "$3" >&3
    cat <&3' _ "$port" "$method" "$path" 2>/dev/null
}

# The string member NAME of the JSON text on standard input (no escapes in the value).
json_text_member() {
  sed -n "s/.*\"$1\":\"\([^\"\\\\]*\)\".*/\1/p"
}

with_stand_in() {
  local origin=$1 dir=$2 fresh=$3 service_command=$4
  shift 4
  if [[ ! $origin =~ ^http://(localhost|127\.0\.0\.1):([0-9]+)$ ]]; then
    "$@"
    return
  fi
  local port=${BASH_REMATCH[2]} status=0
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    if ! stand_in_answers "$port" "$origin"; then
      echo "scripts/run: something other than the stand-in service answers on $origin; stop it (or free port $port) and run again" >&2
      return 1
    fi
    if ((fresh)); then
      stand_in_request "$port" POST /control/forget >/dev/null
      echo "scripts/run: the stand-in service on $origin forgot its devices and sign-ins"
    fi
    echo "scripts/run: the stand-in service already answers on $origin"
  else
    local binary
    binary=$($service_command) || return 1
    mkdir -p "$dir"
    local log=$dir/dev-service.log flags=()
    ((fresh)) && flags+=(--fresh)
    rm -f "$dir/dev-service.origin"
    "$binary" --port "$port" --origin "$origin" --ready-file "$dir/dev-service.origin" \
      --state-file "$dir/dev-service.state.json" "${flags[@]}" >"$log" 2>&1 &
    stand_in_pid=$!
    if ! wait_until "$stand_in_pid" test -s "$dir/dev-service.origin"; then
      echo "scripts/run: the stand-in service did not start on $origin:" >&2
      cat "$log" >&2
      stop_stand_in
      return 1
    fi
    echo "scripts/run: the stand-in service answers on $origin (log: $log; it keeps the" \
      "computers it paired in $dir/dev-service.state.json: scripts/run --fresh forgets them)"
  fi
  # The recording service is reached on the production origin: the hooks put the stand-in's
  # there, with the CA and the address of its signed storage.
  local recordings ca connect_to
  recordings=$(stand_in_request "$port" GET /control/recordings) || true
  ca=$(json_text_member caFile <<<"$recordings")
  connect_to=$(json_text_member connectTo <<<"$recordings")
  if [[ -n $ca && -n $connect_to ]]; then
    export QUARN_TEST_PRODUCTION_ORIGIN=$origin QUARN_TEST_CA_FILE=$ca
    export QUARN_TEST_CONNECT_TO=$connect_to
  fi
  "$@" || status=$?
  stop_stand_in
  return "$status"
}
