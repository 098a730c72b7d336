"""Checks that a clip meant to show nobody shows no face or human figure, and prints one JSON report.

Frames are sampled at --sample-fps over the whole clip. Each is searched for faces with InsightFace's
face analysis models (the "antelopev2" pack the Stand-In runtime also uses; --model-root names the
folder that holds "models/antelopev2", by default the Stand-In runtime's checkpoints). A frame with any
detected face counts as a frame with people; the clip passes only when no sampled frame has one.

Without the face models the clip cannot be checked, and the report says so with "ok": false: a clip
nobody looked at never passes as people-free.

Usage: video_human_presence_quality.py --video PATH --sample-fps N [--model-root DIR]
Report keys: ok, frames_with_people, sample_count, sample_fps (and error when it could not check).
Exit code 0 when the clip passes, 1 when people were found, 2 when it could not be checked.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

WIDTH = 640


def report(ok, fields, code):
    print(json.dumps({"ok": ok, **fields}, sort_keys=True))
    return code


def clip_geometry(video):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "v:0",
                          "-show_entries", "stream=width,height:format=duration", "-of", "json", video],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    try:
        probe = json.loads(run.stdout.decode() or "{}")
        stream = probe["streams"][0]
        return int(stream["width"]), int(stream["height"]), max(float(probe["format"]["duration"]), 0.0)
    except (KeyError, IndexError, ValueError, TypeError):
        return 0, 0, 0.0


def sampled_frames(video, fps, width, height):
    out_h = max(int(round(height * WIDTH / width / 2)) * 2, 2)
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-i", video,
                          "-vf", f"fps={fps},scale={WIDTH}:{out_h}", "-f", "rawvideo", "-pix_fmt", "bgr24",
                          "pipe:1"], stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    size = WIDTH * out_h * 3
    data = run.stdout
    return [np.frombuffer(data[i:i + size], dtype=np.uint8).reshape(out_h, WIDTH, 3)
            for i in range(0, len(data) - size + 1, size)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--video", required=True)
    parser.add_argument("--sample-fps", type=float, required=True)
    parser.add_argument("--model-root", default=os.path.join(
        os.environ.get("SIVO_STANDIN_ROOT", "/data/sivora-models/stand-in"), "checkpoints/antelopev2"))
    args = parser.parse_args()
    fields = {"frames_with_people": 0, "sample_count": 0, "sample_fps": args.sample_fps}
    try:
        from insightface.app import FaceAnalysis
    except ImportError as error:
        return report(False, {**fields, "error": f"the face detection models are not installed: {error}"}, 2)
    width, height, _ = clip_geometry(args.video)
    if width <= 0 or height <= 0:
        return report(False, {**fields, "error": "the clip has no readable video stream"}, 2)
    try:
        app = FaceAnalysis(name="antelopev2", root=args.model_root, providers=["CPUExecutionProvider"],
                           allowed_modules=["detection"])
        app.prepare(ctx_id=-1, det_size=(640, 640))
    except Exception as error:  # noqa: BLE001 - the report names what went wrong
        return report(False, {**fields, "error": f"could not load the face detection models: {error}"}, 2)
    frames = sampled_frames(args.video, max(args.sample_fps, 0.1), width, height)
    if not frames:
        return report(False, {**fields, "error": "no frame of the clip could be decoded"}, 2)
    with_people = sum(1 for frame in frames if app.get(frame))
    ok = with_people == 0
    return report(ok, {**fields, "frames_with_people": with_people, "sample_count": len(frames)}, 0 if ok else 1)


if __name__ == "__main__":
    sys.exit(main())
