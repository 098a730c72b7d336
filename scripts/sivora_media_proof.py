"""Draws the visual proof of a finished video: eight evidence frames spread evenly over its length,
laid out by ffmpeg's tile filter as one 4 x 2 contact sheet, and a JSON receipt of what was drawn.

Usage: sivora_media_proof.py video VIDEO --out SHEET.png [--json RECEIPT.json] [--label TEXT]
Exit code 0 when all eight frames were drawn and the sheet (and the receipt when asked) was written, 1
otherwise.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

FRAMES = 8
CELL_WIDTH = 320


def media_duration(video):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                          "format=duration", "-of", "json", video],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError("could not probe the video: " + run.stderr.decode("utf-8", "replace").strip()[-400:])
    return float(json.loads(run.stdout or b"{}").get("format", {}).get("duration", 0) or 0)


def grab_frame(video, second, path):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", f"{second:.3f}",
                          "-protocol_whitelist", "file,pipe", "-i", video, "-frames:v", "1",
                          "-vf", f"scale={CELL_WIDTH}:-2", path],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return run.returncode == 0 and drawn(path)


def frame_choice(seconds):
    """An ffmpeg select expression that keeps, for each of the seconds (ascending), the first frame
    whose time is at or after that second rounded to the stream's time base, a half rounded up: where
    a seek of its own to that second lands. (The millionth keeps a half that the division leaves a
    hair below it a half.)"""
    prev = "if(isnan(prev_pts),-1,prev_pts)"
    at = [f"round({s:.3f}/TB+0.000001)" for s in seconds]
    return "+".join(f"gte(pts,{a})*lt({prev},{a})" for a in at)


def grab_frames_in_one_pass(video, seconds, folder):
    """Draws the frames at the seconds in one decode of the video, as frame_NN.png in the folder;
    True when every one was drawn. A seek of its own for each frame decodes the video up to that
    second again, which was most of the script's time; anything short of every frame is drawn the
    old way by the caller."""
    pattern = os.path.join(folder, "pass_%02d.png")
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file,pipe", "-i", video,
                          "-map", "0:v:0", "-vf", f"select='{frame_choice(seconds)}',scale={CELL_WIDTH}:-2",
                          "-fps_mode", "passthrough", "-frames:v", str(len(seconds)), pattern],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    made = [os.path.join(folder, f"pass_{i + 1:02d}.png") for i in range(len(seconds))]
    if run.returncode != 0 or not all(drawn(p) for p in made):
        for path in made:
            if os.path.exists(path):
                os.remove(path)
        return False
    for i, path in enumerate(made):
        os.replace(path, os.path.join(folder, f"frame_{i:02d}.png"))
    return True


def drawn(path):
    return os.path.isfile(path) and os.path.getsize(path) > 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["video"])
    parser.add_argument("video")
    parser.add_argument("--out", required=True)
    parser.add_argument("--json", default="")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    try:
        duration = media_duration(args.video)
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        print(str(error), file=sys.stderr)
        return 1
    if duration <= 0:
        print("the video has no duration", file=sys.stderr)
        return 1
    # The middle of each eighth of the video: never the very first or last frame.
    seconds = [round(duration * (i + 0.5) / FRAMES, 3) for i in range(FRAMES)]
    with tempfile.TemporaryDirectory(prefix="sivora_proof_") as scratch:
        if not grab_frames_in_one_pass(args.video, seconds, scratch):
            for i, second in enumerate(seconds):
                if not grab_frame(args.video, second, os.path.join(scratch, f"frame_{i:02d}.png")):
                    print(f"could not draw the frame at {second:.3f} s", file=sys.stderr)
                    return 1
        run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "1", "-start_number", "0",
                              "-i", os.path.join(scratch, "frame_%02d.png"), "-vf",
                              "scale=320:-2,pad=ceil(iw/2)*2:ceil(ih/2)*2,tile=4x2", "-frames:v", "1", args.out],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if run.returncode != 0 or not os.path.isfile(args.out):
            print("could not draw the contact sheet: " + run.stderr.decode("utf-8", "replace").strip()[-400:],
                  file=sys.stderr)
            return 1
    receipt = {"frame_count": len(seconds), "sample_seconds": seconds, "layout": "4x2", "label": args.label,
               "duration_seconds": duration, "video": args.video}
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(receipt, out, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
