#!/usr/bin/env bash
# Builds and runs the whole test suite. First the checks: the code's format (clang-format) and
# a Clang build that checks the locks (-Wthread-safety); then a normal build, then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer; last,
# the fuzz pass replays the fuzz seed corpus and fuzzes each target briefly (fuzz/run.sh, with
# VORNEL_FUZZ_SECONDS per target, default 20).
# A test that fails is run once more before it counts as failed (a loaded machine can starve
# a timing-sensitive test); a test that passed only the second time is named in the summary,
# as a fault to find.
# Usage: scripts/run-tests.sh [checks|normal|asan|tsan|fuzz ...]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
passes=("$@")
[ ${#passes[@]} -gt 0 ] || passes=(checks normal asan tsan fuzz)

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"

status=0
total_passed=0
total_failed=0
retried=()
for pass in "${passes[@]}"; do
  case "$pass" in
    checks)
      echo "=== checks: format"
      if ! git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror; then
        echo "clang-format would change the files above: run scripts/format.sh" >&2
        status=1
      fi
      echo "=== checks: Clang build with -Wthread-safety (build-clang)"
      if ! { CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug \
               -DVORNEL_BUILD_TESTS=OFF -DVORNEL_WERROR=ON -DVORNEL_THREAD_SAFETY=ON >/dev/null &&
             cmake --build build-clang -j "$jobs"; }; then
        status=1
      fi
      continue ;;
    normal) dir=build; sanitize="" ;;
    asan) dir=build-asan; sanitize=address ;;
    tsan) dir=build-tsan; sanitize=thread ;;
    fuzz)
      echo "=== fuzz: seed corpus replay, then ${VORNEL_FUZZ_SECONDS:-20}s per target"
      ./fuzz/run.sh "${VORNEL_FUZZ_SECONDS:-20}" || status=1
      continue ;;
    *) echo "unknown pass: $pass" >&2; exit 2 ;;
  esac
  echo "=== $pass: configure and build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_WERROR=ON -DVORNEL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $pass: run tests"
  log=$(mktemp)
  if ! (cd "$dir" && VORNEL_TEST_PASS="$pass" ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2) | tee "$log"; then
    status=1
  fi
  # A test with a failed run that is not among the final failures passed only on its retry.
  failed_once=$(grep -oE 'Test +#[0-9]+: [^ ]+ .*\*\*\*(Failed|Exception|Timeout)' "$log" |
    sed -E 's/Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)
  failed_finally=$(sed -n '/The following tests FAILED/,$p' "$log" |
    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/p' | sort -u || true)
  for t in $(comm -23 <(echo "$failed_once") <(echo "$failed_finally")); do
    [ -n "$t" ] && retried+=("$pass: $t")
  done
  # "NN% tests passed, F tests failed out of T"
  if summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1); then
    t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
    total_passed=$((total_passed + t - f))
    total_failed=$((total_failed + f))
  else
    status=1
  fi
  rm -f "$log"
done

if [ "$status" -eq 0 ]; then
  echo "All test passes succeeded: ${passes[*]}"
fi
if [ ${#retried[@]} -gt 0 ]; then
  echo "Passed only when run a second time (a fault to find, not a pass):"
  printf '  %s\n' "${retried[@]}"
fi
echo "Summary: $total_passed passed, $total_failed failed, ${#retried[@]} passed only on retry"
exit "$status"
