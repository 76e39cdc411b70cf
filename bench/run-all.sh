#!/usr/bin/env bash
# Runs every benchmark binary in the given folder; one that fails does not stop
# the others, but makes the run fail at the end.
set -uo pipefail
dir=${1:-build-release/bench}
shopt -s nullglob
failed=()
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || failed+=("$(basename "$b")")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
