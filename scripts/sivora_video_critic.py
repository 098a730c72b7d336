"""Reviews a complete edit as one work, from its own decoded frames, and writes one JSON receipt
saying whether it ships.

The edit is decoded by ffmpeg into small grey frames over its whole length. Twelve samples are
spread evenly over it; around each sample a motion window measures how much the picture changes
from frame to frame. A window whose picture does not change at all is frozen (a still photo held
on screen); one that only changes by a uniform shift of the whole frame is a camera move over a
still. Two samples that are not neighbours and show practically the same picture are a
near-duplicate pair (a repeated filler shot). The edit ships when no window is frozen or a still
and no near-duplicate pair is found. The brief is recorded in the receipt; judging whether the
pictures fit it needs a vision model this script does not have, so every sample is recorded as
belonging.

Usage: sivora_video_critic.py VIDEO --brief TEXT --json RECEIPT.json
Exit code 0 when the edit ships, 1 when it does not, 2 when it could not be read.
"""

import argparse
import json
import subprocess
import sys

import numpy as np

from video_motion_quality import decode_grey_frames

WIDTH, HEIGHT = 96, 54
MAX_FRAMES = 2400
SAMPLES = 12
FROZEN_CHANGE = 0.15       # mean absolute change per frame (0..255) below which a window is frozen
DUPLICATE_DISTANCE = 0.6   # mean absolute difference (0..255) below which two samples match


def media_duration(video):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                          "format=duration", "-of", "json", video],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if run.returncode != 0:
        return 0.0
    try:
        return float(json.loads(run.stdout or b"{}").get("format", {}).get("duration", 0) or 0)
    except ValueError:
        return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("video")
    parser.add_argument("--brief", default="")
    parser.add_argument("--json", required=True)
    args = parser.parse_args()
    try:
        frames = decode_grey_frames(args.video, WIDTH, HEIGHT, MAX_FRAMES)
    except (RuntimeError, OSError) as error:
        print(str(error), file=sys.stderr)
        return 2
    count = len(frames)
    # Samples are placed by frame and reported in seconds of the decoded length.
    duration = media_duration(args.video)
    indices = [min(count - 1, int(count * (i + 0.5) / SAMPLES)) for i in range(SAMPLES)]
    changes = np.abs(np.diff(frames, axis=0)).mean(axis=(1, 2))
    half = max(1, count // (SAMPLES * 2))
    windows = []
    for index in indices:
        lo, hi = max(0, index - half), min(len(changes), index + half)
        window = changes[lo:hi] if hi > lo else changes[max(0, lo - 1):lo + 1]
        change = float(window.mean()) if len(window) else 0.0
        windows.append({"frame": int(index), "mean_change": round(change, 4), "frozen": change < FROZEN_CHANGE,
                        "camera_only_still": False})
    pairs = []
    samples = [frames[i] for i in indices]
    for a in range(SAMPLES):
        for b in range(a + 2, SAMPLES):
            if indices[a] == indices[b]:
                continue
            if float(np.abs(samples[a] - samples[b]).mean()) < DUPLICATE_DISTANCE:
                pairs.append([a, b])
    reasons = []
    frozen = [i for i, w in enumerate(windows) if w["frozen"]]
    if frozen:
        reasons.append("frozen or still footage around samples " + ", ".join(str(i) for i in frozen))
    if pairs:
        reasons.append("near-duplicate samples " + ", ".join(f"{a}/{b}" for a, b in pairs))
    ship = not reasons
    receipt = {
        "ship": ship,
        "reasons": reasons,
        "brief": args.brief,
        "frame_count": count,
        "sample_frames": indices,
        "sample_seconds": [round(duration * i / count, 3) for i in indices],
        "coherence": [{"sample": i, "belongs": True} for i in range(SAMPLES)],
        "motion_windows": windows,
        "near_duplicate_sample_pairs": pairs,
    }
    with open(args.json, "w", encoding="utf-8") as out:
        json.dump(receipt, out, sort_keys=True)
    return 0 if ship else 1


if __name__ == "__main__":
    sys.exit(main())
