"""Measures how a finished clip moves, from its own decoded frames, and prints one JSON report.

The clip is decoded by ffmpeg into small grey frames. Two measures are taken between consecutive
frames: the mean absolute difference (does anything change at all) and the translation found by
phase correlation (how the whole picture travels, which is what a camera move does). From the
per-step translations come the net camera travel, its consistency and the shake (how far the steps
stray from a smooth path). The report's "ok" is true when the clip is not frozen, is not a shaken
still, and, when camera travel is required, travels steadily in the asked direction.

Usage: video_motion_quality.py --video PATH [--require-camera-travel] [--camera-direction TEXT]
Exit code 0 whenever the clip was measured (the verdict is in "ok"); 2 when it could not be read.
"""

import argparse
import json
import subprocess
import sys

import numpy as np

WIDTH, HEIGHT = 128, 72
MAX_FRAMES = 160
# Thresholds on the 128 x 72 grey frames (0..255).
FROZEN_MEAN_DIFF = 0.35  # below this, and without travel, nothing moves
TRAVEL_MIN_FRACTION = 0.03  # net travel of at least 3 % of the frame side counts as a camera move
TRAVEL_CONSISTENCY = 0.7  # share of moving steps that must go the dominant way
SHAKE_MAX_PX = 0.9  # mean stray of a step from the smooth path


def decode_grey_frames(video, width=WIDTH, height=HEIGHT, max_frames=MAX_FRAMES):
    """Up to max_frames frames of the first video stream, scaled to width x height grey (float64)."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-i", video,
            "-map", "0:v:0", "-frames:v", str(max_frames),
            "-vf", f"scale={width}:{height}:flags=area,format=gray",
            "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]
    run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError("could not decode video frames: " + run.stderr.decode("utf-8", "replace").strip()[-400:])
    size = width * height
    count = len(run.stdout) // size
    if count < 2:
        raise RuntimeError(f"decoder returned {count} frame(s); at least 2 are needed")
    return np.frombuffer(run.stdout[: count * size], dtype=np.uint8).reshape(count, height, width).astype(np.float64)


def phase_shift(a, b, window):
    """The translation (dx, dy) that carries frame a onto frame b, and the peak's strength."""
    fa = np.fft.fft2((a - a.mean()) * window)
    fb = np.fft.fft2((b - b.mean()) * window)
    cross = fb * np.conj(fa)
    magnitude = np.abs(cross)
    cross = np.where(magnitude > 1e-9, cross / np.maximum(magnitude, 1e-9), 0)
    surface = np.fft.ifft2(cross).real
    peak = np.unravel_index(np.argmax(surface), surface.shape)
    dy, dx = (int(p) if p <= s // 2 else int(p) - s for p, s in zip(peak, surface.shape))
    # Sub-pixel refinement by a parabola through the peak's neighbours on each axis.
    def refine(values):
        left, mid, right = values
        denom = left - 2 * mid + right
        return 0.0 if abs(denom) < 1e-12 else 0.5 * (left - right) / denom
    py, px = peak
    h, w = surface.shape
    fx = refine((surface[py, (px - 1) % w], surface[py, px], surface[py, (px + 1) % w]))
    fy = refine((surface[(py - 1) % h, px], surface[py, px], surface[(py + 1) % h, px]))
    return dx + fx, dy + fy, float(surface[peak])


# Which way the picture's content must travel for a named camera move: a camera panning right
# sweeps the scene to the left (negative x); tilting or craning up moves it down (positive y).
DIRECTION_WORDS = [
    (("left",), (1, 0)),
    (("right",), (-1, 0)),
    (("up", "rise", "raise"), (0, 1)),
    (("down", "lower", "descend"), (0, -1)),
]


def expected_direction(text):
    words = text.lower().replace("-", "_").replace(" ", "_").split("_")
    for keys, vector in DIRECTION_WORDS:
        if any(k in words for k in keys):
            return vector
    return None


def analyse(frames, require_travel, direction):
    window = np.outer(np.hanning(HEIGHT), np.hanning(WIDTH))
    diffs, steps, strengths = [], [], []
    for a, b in zip(frames[:-1], frames[1:]):
        diffs.append(float(np.mean(np.abs(b - a))))
        dx, dy, strength = phase_shift(a, b, window)
        steps.append((dx, dy))
        strengths.append(strength)
    steps = np.array(steps)
    # A periodic pattern can make one step's correlation peak land a whole period away; a camera
    # cannot jump like that, so a step far outside the clip's own spread takes the median step.
    median = np.median(steps, axis=0)
    spread = np.median(np.abs(steps - median), axis=0)
    jumps = np.any(np.abs(steps - median) > 6 * spread + 4.0, axis=1)
    steps[jumps] = median
    net = steps.sum(axis=0)
    path = float(np.sum(np.hypot(steps[:, 0], steps[:, 1])))
    smooth = steps.mean(axis=0)
    shake = float(np.mean(np.hypot(steps[:, 0] - smooth[0], steps[:, 1] - smooth[1])))
    axis = 0 if abs(net[0]) / WIDTH >= abs(net[1]) / HEIGHT else 1
    side = WIDTH if axis == 0 else HEIGHT
    along = steps[:, axis]
    moving = along[np.abs(along) > 0.05]
    sign = np.sign(net[axis])
    consistency = float(np.mean(np.sign(moving) == sign)) if moving.size and sign != 0 else 0.0
    travel_fraction = float(abs(net[axis]) / side)
    mean_diff = float(np.mean(diffs))

    controlled_travel = travel_fraction >= TRAVEL_MIN_FRACTION and consistency >= TRAVEL_CONSISTENCY
    frozen = mean_diff < FROZEN_MEAN_DIFF and not controlled_travel
    stable = shake <= SHAKE_MAX_PX or (controlled_travel and shake <= 2 * SHAKE_MAX_PX)
    not_a_shaken_still = stable and not frozen
    expected = expected_direction(direction) if direction else None
    if expected is None:
        direction_matches = controlled_travel if (direction and require_travel) else True
    else:
        want_axis = 0 if expected[0] != 0 else 1
        want_sign = expected[want_axis]
        direction_matches = bool(controlled_travel and axis == want_axis and sign == want_sign)

    reasons = []
    if frozen:
        reasons.append("the clip is effectively frozen: its frames barely change")
    if not stable:
        reasons.append("the whole frame shakes instead of moving smoothly")
    if require_travel and not controlled_travel:
        reasons.append("no steady whole-frame camera travel was measured")
    if require_travel and controlled_travel and not direction_matches:
        reasons.append("the measured camera travel goes another way than asked")
    ok = not reasons
    return {
        "ok": ok,
        "checks": {
            "controlled_camera_travel": bool(controlled_travel),
            "not_a_shaken_still": bool(not_a_shaken_still),
            "camera_direction_matches": bool(direction_matches),
            "not_frozen": not frozen,
        },
        "metrics": {
            "frames": int(frames.shape[0]),
            "mean_frame_difference": round(mean_diff, 4),
            "net_travel_px": [round(float(net[0]), 3), round(float(net[1]), 3)],
            "travel_fraction": round(travel_fraction, 4),
            "travel_consistency": round(consistency, 4),
            "path_length_px": round(path, 3),
            "shake_px": round(shake, 4),
            "outlier_steps": int(np.sum(jumps)),
            "mean_peak_strength": round(float(np.mean(strengths)), 4),
            "analysis_size": [WIDTH, HEIGHT],
        },
        "require_camera_travel": bool(require_travel),
        "camera_direction": direction or None,
        "reasons": reasons,
    }


def main():
    parser = argparse.ArgumentParser(description="Measure a clip's subject and camera motion.")
    parser.add_argument("--video", required=True)
    parser.add_argument("--require-camera-travel", action="store_true")
    parser.add_argument("--camera-direction", default="")
    args = parser.parse_args()
    try:
        frames = decode_grey_frames(args.video)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        print(json.dumps({"ok": False, "error": str(error), "metrics": None}, sort_keys=True))
        return 2
    report = analyse(frames, args.require_camera_travel, args.camera_direction.strip())
    print(json.dumps(report, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
