"""Judges a finished clip as a picture editor would, from its own decoded frames, and prints one
JSON verdict.

The clip is decoded by ffmpeg into small grey frames. Each frame is scored for what makes footage
unusable to an editor: exposure (crushed to black or blown to white), contrast (a flat, washed-out
picture), sharpness (the mean gradient, low for a smeared frame) and, across frames, freezing (no
change at all), flicker (the mean brightness jumping between neighbours) and hard cuts or corrupt
frames (a single step far larger than the clip's usual change). In "performer" mode a clip must
also hold a subject: the centre of the frame has to carry more detail than a flat backdrop. Each
measure gives up to its share of ten points; the clip is kept when the score reaches --min-score
and no measure failed outright.

Usage: sivora_clip_critic.py VIDEO --mode performer|scene --min-score N
Exit code 0 when the clip is kept, 1 when it is rejected, 2 when it could not be read.
"""

import argparse
import json
import sys

import numpy as np

# The movement gate beside this script decodes the frames the same way.
from video_motion_quality import decode_grey_frames as decode

WIDTH, HEIGHT = 160, 90
MAX_FRAMES = 96


def decode_grey_frames(video):
    return decode(video, WIDTH, HEIGHT, MAX_FRAMES)


def judge(frames, mode):
    reasons = []
    scores = {}
    means = frames.mean(axis=(1, 2))
    spreads = frames.std(axis=(1, 2))
    dark = (frames < 16).mean(axis=(1, 2))
    bright = (frames > 239).mean(axis=(1, 2))

    # Exposure: share of frames that are mostly crushed or blown.
    badly_exposed = float(np.mean((dark > 0.6) | (bright > 0.6)))
    scores["exposure"] = round(2.0 * (1.0 - badly_exposed), 2)
    if badly_exposed > 0.5:
        reasons.append("most frames are crushed to black or blown to white")

    # Contrast: the typical spread of grey values.
    contrast = float(np.median(spreads))
    scores["contrast"] = round(2.0 * min(contrast / 30.0, 1.0), 2)
    if contrast < 6.0:
        reasons.append(f"the picture is flat (grey spread {contrast:.1f})")

    # Sharpness: the mean gradient magnitude of the frames.
    gy, gx = np.gradient(frames, axis=(1, 2))
    sharpness = float(np.median(np.hypot(gx, gy).mean(axis=(1, 2))))
    scores["sharpness"] = round(2.0 * min(sharpness / 6.0, 1.0), 2)
    if sharpness < 1.0:
        reasons.append(f"the frames are smeared (gradient {sharpness:.2f})")

    # Motion, flicker and broken steps between neighbouring frames.
    steps = np.abs(np.diff(frames, axis=0)).mean(axis=(1, 2))
    typical = float(np.median(steps))
    frozen = typical < 0.2
    scores["motion"] = 0.0 if frozen else 2.0
    if frozen:
        reasons.append("the clip is frozen: nothing changes between frames")
    jumps = np.abs(np.diff(means))
    flicker = float(np.percentile(jumps, 90)) if len(jumps) else 0.0
    broken = int(np.sum(steps > max(6.0 * typical, 25.0)))
    continuity = 1.0 - min(flicker / 12.0, 1.0)
    continuity -= min(broken / max(len(steps), 1) * 4.0, 1.0)
    scores["continuity"] = round(max(continuity, 0.0), 2)
    if flicker > 12.0:
        reasons.append(f"the brightness flickers between frames ({flicker:.1f} grey levels)")
    if broken:
        reasons.append(f"{broken} frame step(s) break the shot (a cut or a corrupt frame)")

    # Subject: the centre of the frame carries detail beyond a flat backdrop.
    cy0, cy1, cx0, cx1 = HEIGHT // 4, 3 * HEIGHT // 4, WIDTH // 4, 3 * WIDTH // 4
    centre = float(np.median(frames[:, cy0:cy1, cx0:cx1].std(axis=(1, 2))))
    scores["subject"] = round(min(centre / 20.0, 1.0), 2)
    if mode == "performer" and centre < 4.0:
        reasons.append("no subject holds the centre of the frame")

    score = round(sum(scores.values()), 2)
    return score, scores, reasons, {"frames": int(len(frames)), "mean_step": round(typical, 3),
                                    "flicker": round(flicker, 3), "sharpness": round(sharpness, 3),
                                    "contrast": round(contrast, 3), "centre_detail": round(centre, 3)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("video")
    parser.add_argument("--mode", choices=["performer", "scene"], required=True)
    parser.add_argument("--min-score", type=float, required=True)
    args = parser.parse_args()
    try:
        frames = decode_grey_frames(args.video)
    except Exception as error:  # noqa: BLE001 - the verdict names what went wrong
        print(json.dumps({"keep": False, "reasons": [str(error)], "mode": args.mode}))
        return 2
    score, scores, reasons, measures = judge(frames, args.mode)
    if score < args.min_score:
        reasons.insert(0, f"score {score} is below the floor {args.min_score:g}")
    keep = not reasons
    print(json.dumps({"keep": keep, "score": score, "min_score": args.min_score, "mode": args.mode,
                      "scores": scores, "measures": measures, "reasons": reasons}, sort_keys=True))
    return 0 if keep else 1


if __name__ == "__main__":
    sys.exit(main())
