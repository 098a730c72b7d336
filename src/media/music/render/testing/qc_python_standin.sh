#!/bin/bash
# Stands in for the media scripts' interpreter when a test needs a script that misbehaves: it is
# given the script and the script's arguments (as the proof and the critic take them), and acts by
# the word in the file beside it named as it is with ".mode" added (tests copy it into a folder of
# their own).
# The real proof script runs unless the mode is about the proof.
# The scripts it runs go to the interpreter named in the ".real" file beside it when there is one
# (the song's analysis needs its numpy; a direct interpreter also starts each script without a
# version manager's shims), else to python3.
mode=$(cat "$0.mode" 2>/dev/null)
real=python3
if [ -f "$0.real" ]; then real=$(cat "$0.real"); fi
if [ "$(basename "$1")" = "sivora_media_proof.py" ] && [ "${mode#proof-}" = "$mode" ]; then
  exec "$real" "$@"
fi
# Every other script but the critic (a clip's content check and the song's analysis among them)
# runs as it is.
if [ "$(basename "$1")" != "sivora_video_critic.py" ] && [ "$(basename "$1")" != "sivora_media_proof.py" ]; then
  exec "$real" "$@"
fi
script=$(basename "$1"); shift
out=""; receipt=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift ;;
    --json) receipt="$2"; shift ;;
  esac
  shift
done
case "$mode" in
  proof-seven) printf 'png' > "$out"; echo '{"frame_count":7}' > "$receipt" ;;
  proof-text-eight) printf 'png' > "$out"; echo '{"frame_count":"8"}' > "$receipt" ;;
  proof-fails) echo "no frames in this video" >&2; exit 1 ;;
  critic-ship) echo '{"ship":true,"reasons":[]}' > "$receipt" ;;
  critic-reject) echo '{"ship":false,"reasons":["shot 2 repeats shot 1"],"sample_seconds":[0.5,1.5]}' > "$receipt"; exit 1 ;;
  critic-reject-once)
    # Refuses the first edit it reviews and ships every later one.
    if [ -f "$0.reviewed" ]; then echo '{"ship":true,"reasons":[]}' > "$receipt"
    else : > "$0.reviewed"; echo '{"ship":false,"reasons":["shot 2 repeats shot 1"],"sample_seconds":[2.5,3.0]}' > "$receipt"; exit 1; fi ;;
  critic-reject-exit0) echo '{"ship":false}' > "$receipt" ;;
  critic-ship-exit1) echo '{"ship":true}' > "$receipt"; exit 1 ;;
  critic-no-receipt) echo "the critic crashed" >&2; exit 1 ;;
  critic-empty) : > "$receipt" ;;
  critic-no-decision) echo '{"reasons":[]}' > "$receipt" ;;
  critic-slow) sleep 30 ;;
  critic-url) printf '{"ship":true,"url":"%s"}' "$SIVO_MEDIA_QC_APP_URL" > "$receipt" ;;
  *) echo "unknown mode '$mode' for $script" >&2; exit 3 ;;
esac
exit 0
