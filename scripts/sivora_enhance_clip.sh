#!/usr/bin/env bash
# Re-renders one accepted take at the delivery quality: scaled to cover WIDTH x HEIGHT with lanczos,
# centre-cropped to it, lightly sharpened, frame rate set to FPS, H.264 at a high quality, the
# original audio (when any) kept as AAC. Writes OUTPUT only when the encode succeeded, through a
# temporary file beside it, so a half-written output never exists under its own name.
# Usage: sivora_enhance_clip.sh INPUT OUTPUT WIDTH HEIGHT FPS
# Exit code 0 with OUTPUT written; 2 for bad arguments; ffmpeg's code when the encode failed.
set -euo pipefail

if [[ $# -ne 5 ]]; then
  echo "usage: $0 INPUT OUTPUT WIDTH HEIGHT FPS" >&2
  exit 2
fi
input=$1 output=$2 width=$3 height=$4 fps=$5
for number in "$width" "$height" "$fps"; do
  if ! [[ $number =~ ^[1-9][0-9]{0,4}$ ]]; then
    echo "not a whole number: $number" >&2
    exit 2
  fi
done
if [[ ! -f $input ]]; then
  echo "no such clip: $input" >&2
  exit 2
fi

folder=$(dirname -- "$output")
partial=$(mktemp -- "$folder/.enhance.XXXXXX.mp4")
trap 'rm -f -- "$partial"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,pipe -i "$input" \
  -map 0:v:0 -map '0:a:0?' \
  -vf "scale=${width}:${height}:force_original_aspect_ratio=increase:flags=lanczos,crop=${width}:${height},unsharp=5:5:0.6:5:5:0.0,fps=${fps},setsar=1,format=yuv420p" \
  -c:v libx264 -preset medium -crf 16 -c:a aac -b:a 192k -movflags +faststart -f mp4 "$partial"
mv -f -- "$partial" "$output"
trap - EXIT
