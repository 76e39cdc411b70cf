#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build (cmake -DORVIX_FUZZ=ON) for a set
# time each. New inputs that widen coverage go to <build>/fuzz-corpus/<name>
# (not committed); a crash or hang is saved in the target's committed corpus
# fuzz/corpus/<name>/ as "finding-*", so `make test` replays it until it is fixed.
# Usage: fuzz/run-all.sh BUILD_DIR [SECONDS_EACH]
set -uo pipefail
build=${1:?usage: fuzz/run-all.sh BUILD_DIR [SECONDS_EACH]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  echo "== $name: ${seconds} s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$here/corpus/$name/finding-" "$scratch" "$here/corpus/$name" \
      >"$build/fuzz-$name.log" 2>&1; then
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)" "$build/fuzz-$name.log" | tr '\n' ' '
    echo
  else
    status=1
    echo "$name: finding saved under fuzz/corpus/$name/ (log: $build/fuzz-$name.log)"
    tail -30 "$build/fuzz-$name.log"
  fi
done
exit $status
