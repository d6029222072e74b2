#!/usr/bin/env bash
# Builds the libFuzzer targets (variant/test/fuzz/*_fuzz.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build
# directory (build-fuzz, or $FUZZ_BUILD_DIR) and runs each for a few seconds
# ($FUZZ_SECONDS, default 5) from its seed corpus: the folder
# variant/test/fuzz/corpus/<name>/ of <name>_fuzz.cpp (a target without one
# starts from nothing).  Seeds are copied first, so the run never writes into
# the source tree.  A crash, a sanitizer report, a leak, a timeout or running
# out of memory fails the run; the input that did it stays in
# <build>/fuzz-run/<name>/artifacts/.
#
# Longer runs by hand: FUZZ_SECONDS=600 scripts/fuzz.sh [name ...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-5}
fuzz=$top/variant/test/fuzz
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
# Which targets: those named on the command line, else every one.
names=()
if [ $# -gt 0 ]; then
  names=("$@")
else
  for f in "$fuzz"/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n%_fuzz}")
  done
fi
# No optimisation and no debug tables: the build is what costs here, not the
# few seconds of fuzzing.  (format_error's registered literals read as
# non-literal formats to clang: that warning is noise here.)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0 -Wno-format-security" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0 -Wno-format-security" >/dev/null
targets=()
for n in "${names[@]}"; do targets+=("fuzz_${n}_fuzz"); done
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
jobs=${FUZZ_JOBS:-$(nproc)}
# One target: seeds copied to its own folder, then fuzzed.
run_one() {
  local n=$1 work=$build/fuzz-run/$1 seeds=$fuzz/corpus/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$seeds" ]; then
    cp -R "$seeds"/. "$work/corpus/"
  else
    echo "fuzz.sh: $n has no seed corpus ($seeds); starting from nothing" >&2
  fi
  # Refusals print their reasons on standard error (closed: -close_fd_mask=2);
  # libFuzzer's and the sanitizers' reports still appear in the log.
  "$build/variant/fuzz_${n}_fuzz" "$work/corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -close_fd_mask=2 -artifact_prefix="$work/artifacts/" >"$work/log.txt" 2>&1
  echo $? >"$work/status"
}
# As many targets at a time as build jobs.
pids=()
for n in "${names[@]}"; do
  run_one "$n" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
wait || true
status=0
for n in "${names[@]}"; do
  work=$build/fuzz-run/$n
  if [ "$(cat "$work/status" 2>/dev/null)" = 0 ] && grep -q '^Done [0-9]* runs' "$work/log.txt" &&
    [ -z "$(ls -A "$work/artifacts")" ]; then
    echo "fuzz.sh: $n: $(grep -o 'Done [0-9]* runs' "$work/log.txt" | tail -n 1) in ${seconds} s"
  else
    tail -n 60 "$work/log.txt" >&2
    echo "fuzz.sh: fuzz_${n}_fuzz failed; the input is in $work/artifacts/" >&2
    status=1
  fi
done
exit "$status"
