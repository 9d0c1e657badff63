#!/usr/bin/env bash
# scripts/run as a newcomer meets it, on a tiny project of its own shape (a stub setup and a
# one-file quarn-desktop): a compile error is shown, not swallowed, and a server other than the
# stand-in on the development origin stops it with one line before the application runs.
# Arguments: the source tree, the tcp_listener helper.
set -uo pipefail
source_dir=$1
listener_bin=$2

scratch=$(mktemp -d)
listener=""
cleanup() {
  [[ -n $listener ]] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

project=$scratch/project
mkdir -p "$project/scripts" "$project/src/app" "$project/tests/support" "$project/tools/dev-service"
cp "$source_dir/scripts/run" "$project/scripts/run"
cp "$source_dir/tools/dev-service/stand_in.sh" "$project/tools/dev-service/"
cp "$source_dir/tests/support/wait_until.sh" "$project/tests/support/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$project/scripts/setup"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(run_script_test CXX)
set(QUARN_CHANNEL development CACHE STRING "")
option(QUARN_SERVICE_HOOKS "" OFF)
set(QUARN_ORIGIN_DEVELOPMENT "$ENV{TEST_ORIGIN}" CACHE STRING "")
file(WRITE ${CMAKE_BINARY_DIR}/bridge.cpp "int main() { return 0; }\n")
add_executable(quarn-bridge ${CMAKE_BINARY_DIR}/bridge.cpp)
add_subdirectory(src/app)
CMAKE
echo 'add_executable(quarn-desktop main.cpp)' >"$project/src/app/CMakeLists.txt"

# Something that takes connections on the development origin's port but is no stand-in.
"$listener_bin" "$scratch/port" &
listener=$!
for _ in $(seq 200); do [[ -s $scratch/port ]] && break; sleep 0.05; done
[[ -s $scratch/port ]] || { echo "the listener did not start"; exit 1; }
export TEST_ORIGIN="http://127.0.0.1:$(cat "$scratch/port")"
export DISPLAY=${DISPLAY:-:quarn-test} QUARN_JOBS=2 QUARN_RUN_BUILD_DIR=$scratch/build

# 1. A planted compile error: the build's progress and the compiler's error are shown.
echo 'int main() { return planted_compile_error; }' >"$project/src/app/main.cpp"
output=$(bash "$project/scripts/run" 2>&1)
status=$?
[[ $status -ne 0 ]] || fail "a failed build exited 0"
[[ $output == *"Building CXX object"* ]] || fail "no build progress shown: $output"
[[ $output == *"planted_compile_error"*"was not declared"* ]] || fail "no compiler error: $output"
[[ $output == *"scripts/run: the build failed"* ]] || fail "no closing line: $output"

# 2. It builds, but another server answers on the port: one line on standard error, exit 1,
# and the application never runs.
printf '#include <cstdio>\nint main() { std::puts("the application ran"); }\n' \
  >"$project/src/app/main.cpp"
bash "$project/scripts/run" >"$scratch/out" 2>"$scratch/err"
status=$?
[[ $status -eq 1 ]] || fail "exit $status with another server on the port"
mapfile -t lines <"$scratch/err"
[[ ${#lines[@]} -eq 1 && ${lines[0]} == "scripts/run: something other than the stand-in service answers on $TEST_ORIGIN;"* ]] ||
  fail "standard error is not the one line: $(cat "$scratch/err")"
! grep -q "the application ran" "$scratch/out" || fail "the application ran"

((failures == 0)) && echo "scripts/run: all checks passed"
exit $((failures > 0))
