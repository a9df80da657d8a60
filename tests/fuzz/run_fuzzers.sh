#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each, in parallel, for LUMO_FUZZ_SECONDS (default 60) from the seed corpus,
# the hostile inputs of make_hostile and the kept crash inputs. Skips when
# clang++ is missing. A finding (crash, sanitizer report, leak, an input over
# the time limit of LUMO_FUZZ_INPUT_SECONDS (default 10), memory blow-up)
# fails the script; its input is left in the build folder's artifacts/ for
# tests/data/crashers/.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++ > /dev/null 2>&1; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" > /dev/null 2>&1; then
  echo "clang++ cannot build libFuzzer programs here: fuzzing skipped"
  exit 0
fi

seconds=${LUMO_FUZZ_SECONDS:-60}
build=${LUMO_FUZZ_BUILD:-build-fuzzers}
targets=(convert jb2 iw44 iff pnm encode structured stream)

mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -DLUMO_FUZZ=ON > "$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
cmake --build "$build" -j"${LUMO_FUZZ_JOBS:-4}" --target fuzzers make_hostile
rm -rf "$build/hostile"
"$build/tests/fuzz/make_hostile" "$build/hostile"
input_seconds=${LUMO_FUZZ_INPUT_SECONDS:-10}

status=0
pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  corpus=$t
  [ "$t" = stream ] && corpus=convert
  cp tests/fuzz/corpus/"$corpus"/* "$work"/
  hostile=$t
  [ "$t" = iff ] && hostile=convert
  [ "$t" = stream ] && hostile=convert
  [ "$t" = encode ] && hostile=pnm
  if [ -d "$build/hostile/$hostile" ]; then
    cp "$build/hostile/$hostile"/* "$work"/
  fi
  if [ -d tests/data/crashers/"$t" ]; then
    cp tests/data/crashers/"$t"/* "$work"/ 2> /dev/null || true
  fi
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="$input_seconds" \
    -max_len="${LUMO_FUZZ_MAX_LEN:-8192}" -dict=tests/fuzz/lumo.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$work" > "$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    stat() { sed -n "s/^stat::$1: *//p" "$build/fuzz_$t.log"; }
    echo "fuzz_$t: $(stat number_of_executed_units) executions, slowest input" \
      "$(stat slowest_unit_time_sec) s, peak $(stat peak_rss_mb) MB, no finding"
  else
    status=1
    echo "fuzz_$t: FINDING (log $build/fuzz_$t.log, input in $build/artifacts/$t/)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz property failed|.*runtime error)' "$build/fuzz_$t.log" | head -5 || true
  fi
done
exit $status
