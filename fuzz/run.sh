#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays the seed corpus of each target, then
# fuzzes each target for a bounded time.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET] [TARGET ...]
#   SECONDS_PER_TARGET  default 20 (VORNEL_FUZZ_SECONDS overrides the default); 0 = replay only
#   TARGET              ini_file user_argument read_line read_reply forward_transcript
#                       ftp_data_address (default: all)
# New inputs go to build-fuzz/corpus/<target>/, never into the seed corpus; a crash leaves its
# input in build-fuzz/artifacts/<target>/ and fails the run. To keep a useful new input as a
# seed, copy it into fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${VORNEL_FUZZ_SECONDS:-20}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ini_file user_argument read_line read_reply forward_transcript ftp_data_address)
dir=build-fuzz
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

echo "=== fuzz: configure and build ($dir)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVORNEL_BUILD_FUZZ=ON -DVORNEL_BUILD_TESTS=OFF -DVORNEL_BUILD_UI=OFF -DVORNEL_BUILD_BENCH=OFF \
  -DVORNEL_SANITIZE= -DVORNEL_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for t in "${targets[@]}"; do
  bin="$dir/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  work="$dir/corpus/$t"
  artifacts="$dir/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  echo "=== fuzz: $t: replay $(find "$seeds" -type f | wc -l) seeds"
  if ! "$bin" -runs=0 -artifact_prefix="$artifacts" "$seeds" 2>"$dir/$t-replay.log"; then
    tail -n 40 "$dir/$t-replay.log"
    echo "=== fuzz: $t: a seed fails" >&2
    status=1
    continue
  fi
  [ "$seconds" -gt 0 ] || continue
  # The line readers need inputs past their 64 KiB caps; the parsers do not.
  case "$t" in
    read_line|read_reply) max_len=70000 ;;
    *) max_len=4096 ;;
  esac
  echo "=== fuzz: $t: fuzzing for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" 2>"$dir/$t-fuzz.log"; then
    tail -n 60 "$dir/$t-fuzz.log"
    echo "=== fuzz: $t: found a failing input in $artifacts" >&2
    status=1
    continue
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$dir/$t-fuzz.log" | sed "s/^/    /" || true
done

if [ "$status" -eq 0 ]; then
  echo "Fuzzing passed: ${targets[*]} (${seconds}s each)"
fi
exit "$status"
