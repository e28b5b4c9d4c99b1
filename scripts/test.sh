#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, and runs every test
# (normal build, clang-tidy on the changed files, then AddressSanitizer+UBSan, then
# ThreadSanitizer on the concurrent parts).
# Tests start the real peers they need (ZooKeeper, reference servers, the agent) themselves
# on loopback ports chosen at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${VIGIL_JOBS:-2}
# Each stage ends with a line that says how long it took ("== main: build 412 s"), so that
# a CI log shows where the time goes.
took() {  # stage, start (a value of SECONDS)
  echo "== $1 $((SECONDS - $2)) s"
}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY  # tests talk to loopback only

run_suite() {  # name, build dir, cmake args..., [-- ninja targets... [-- ctest args...]]
  local name=$1 dir=$2; shift 2
  local cmake_args=() targets=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "== $name: build"
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
  if ! ninja -C "$dir" -j "$jobs" "${targets[@]}" >"$dir/build.log" 2>&1; then
    grep -E "error|FAILED" "$dir/build.log" | head -40
    echo "== $name: build failed (full log in $dir/build.log)"
    took "$name: build" "$start"
    exit 1
  fi
  grep -E "warning:" "$dir/build.log" | head -20 || true
  took "$name: build" "$start"
  echo "== $name: test"
  start=$SECONDS
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}" || status=$?
  took "$name: test" "$start"
  return "$status"
}

# Test builds carry line tables only (-g1: file and line in every report and stack) and
# link with gold: about a fifth less compile time and half the link time of full debug
# information and the default linker, with the same code and checks. The libraries and the
# test programs compile in batches of sources (VIGIL_UNITY_BUILD): 1.6 instead of 4 minutes
# for the agent's libraries in a debug build on 2 cores.
lean=(-DVIGIL_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG=-g1)

suite=${1:-all}
# The house format (.clang-format) is part of the build: a file that differs fails the run.
if [ "$suite" = all ] || [ "$suite" = format ]; then
  echo "== format"
  start=$SECONDS
  if ! diffs=$(git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror 2>&1); then
    echo "$diffs" | head -20
    echo "== format: run clang-format -i on the files above"
    exit 1
  fi
  echo "== format: ok"
  took "format:" "$start"
fi
if [ "$suite" = all ] || [ "$suite" = main ]; then
  run_suite main build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGIL_WERROR=ON "${lean[@]}"
fi
# clang-tidy on the .cc files the change touches, with the main build's compile commands.
if [ "$suite" = all ] || [ "$suite" = tidy ]; then
  echo "== tidy"
  start=$SECONDS
  bash scripts/tidy-changed.sh build
  took "tidy:" "$start"
fi
if [ "$suite" = all ] || [ "$suite" = asan ]; then
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite asan build-asan -DCMAKE_BUILD_TYPE=Debug -DVIGIL_SANITIZE=address -DVIGIL_BUILD_BENCH=OFF -DVIGIL_WERROR=ON \
    "${lean[@]}"
fi
# ThreadSanitizer covers the parts where tasks meet: the tests labelled `concurrent`
# (each tests/<folder>/CMakeLists.txt lists its files by label).
if [ "$suite" = all ] || [ "$suite" = tsan ]; then
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
    run_suite tsan build-tsan -DCMAKE_BUILD_TYPE=Debug -DVIGIL_SANITIZE=thread -DVIGIL_BUILD_BENCH=OFF -DVIGIL_WERROR=ON "${lean[@]}" \
    -- agent concurrent_tests -- -L concurrent
fi
took "all tests passed in" 0
