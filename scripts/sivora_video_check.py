#!/usr/bin/env python3
"""Inspects what a finished video shows: twelve frames spread over its length, decoded small and in
grey by ffmpeg, are measured for detail (the spread of their grey levels) and for change from one
sampled frame to the next. Prints one JSON object:
{"passed", "reason", "frames", "flat_frames", "mean_change", "moving", "prompt"}.
A clip fails only when no frame could be decoded or every sampled frame is one flat colour.

Usage: sivora_video_check.py VIDEO [--prompt TEXT]
Exit code 0 whenever the report was printed.
"""

import argparse
import json
import subprocess
import sys

# The proof beside this script picks its frames the same way.
from sivora_media_proof import frame_choice

SAMPLES = 12
SIDE = 32
FLAT_SPREAD = 3.0


def duration_of(video):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                          "format=duration", "-of", "json", video],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if run.returncode != 0:
        return 0.0
    return float(json.loads(run.stdout or b"{}").get("format", {}).get("duration", 0) or 0)


def grey_frame(video, second):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", f"{second:.3f}",
                          "-protocol_whitelist", "file,pipe", "-i", video, "-frames:v", "1",
                          "-vf", f"scale={SIDE}:{SIDE},format=gray", "-f", "rawvideo", "-"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    pixels = run.stdout
    return pixels if run.returncode == 0 and len(pixels) == SIDE * SIDE else None


def grey_frames_in_one_pass(video, seconds):
    """The grey frames at the seconds from one decode of the video, or None unless every one was
    drawn (the caller then grabs them one by one). A seek of its own for each frame decodes the
    video up to that second again, which was most of the check's time."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-i", video,
                          "-map", "0:v:0", "-vf", f"select='{frame_choice(seconds)}',scale={SIDE}:{SIDE},format=gray",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    size = SIDE * SIDE
    if run.returncode != 0 or len(run.stdout) != size * len(seconds):
        return None
    return [run.stdout[i * size:(i + 1) * size] for i in range(len(seconds))]


def spread(pixels):
    mean = sum(pixels) / len(pixels)
    return (sum((p - mean) ** 2 for p in pixels) / len(pixels)) ** 0.5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("video")
    parser.add_argument("--prompt", default="")
    args = parser.parse_args()
    duration = duration_of(args.video)
    seconds = [duration * (i + 0.5) / SAMPLES for i in range(SAMPLES)] if duration > 0 else [0.0]
    frames = grey_frames_in_one_pass(args.video, seconds)
    if frames is None:
        frames = [f for f in (grey_frame(args.video, s) for s in seconds) if f is not None]
    flat = sum(1 for f in frames if spread(f) < FLAT_SPREAD)
    changes = [sum(abs(a - b) for a, b in zip(x, y)) / (SIDE * SIDE) for x, y in zip(frames, frames[1:])]
    mean_change = round(sum(changes) / len(changes), 3) if changes else 0.0
    report = {"frames": len(frames), "flat_frames": flat, "mean_change": mean_change,
              "moving": mean_change > 0.5, "prompt": args.prompt, "passed": True, "reason": ""}
    if not frames:
        report.update(passed=False, reason="no frame of the video could be decoded")
    elif flat == len(frames):
        report.update(passed=False, reason="every sampled frame is one flat colour")
    print(json.dumps(report, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
