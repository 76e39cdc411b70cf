#!/usr/bin/env bash
# Puts the real models that scripts/fetch-runtimes.sh fetched where the engine
# looks for them under a data directory:
#   models/ocr/ppocr-lite/det.onnx, rec.onnx, ppocr_keys_v1.txt  (PP-OCRv4)
#   models/vad/silero_vad.onnx                                   (Silero VAD)
# Each is copied. A file (or link) already at its place is never replaced, so a
# second run changes nothing and a model the user installed there stays.
#
# Usage: scripts/place-models.sh DATA_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

say() { printf 'place-models: %s\n' "$*" >&2; }

[[ $# -eq 1 && -n $1 ]] || { say "usage: $0 DATA_DIR"; exit 2; }
data=$1
# The data directory is its user's alone, as the engine keeps it.
umask 077

# place NAME RELATIVE: the fetched file NAME at models/RELATIVE.
place() {
  local name=$1 dest=$data/models/$2 src tmp
  [[ -e $dest || -L $dest ]] && return 0
  src=$(bash "$here/fetch-runtimes.sh" --print "$name")
  mkdir -p "$(dirname "$dest")"
  tmp=$(mktemp "$dest.partial.XXXXXX")
  cp "$src" "$tmp"
  # A hard link never replaces a file that appeared meanwhile.
  if ln "$tmp" "$dest" 2>/dev/null; then say "placed $dest"; fi
  rm -f "$tmp"
}

place ocr-det ocr/ppocr-lite/det.onnx
place ocr-rec ocr/ppocr-lite/rec.onnx
place ocr-keys ocr/ppocr-lite/ppocr_keys_v1.txt
place silero-vad vad/silero_vad.onnx
