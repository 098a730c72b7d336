"""Checks that a finished clip keeps the performer's face, against the performer's reference photos,
and prints one JSON report.

Faces are found and embedded with InsightFace's face analysis models (the "antelopev2" pack the
Stand-In runtime also uses; --model-root names the folder that holds "models/antelopev2", by default
the Stand-In runtime's checkpoints). The reference embedding is the normalised mean of the largest
face of each reference photo. --samples frames spread evenly over the clip are embedded the same
way; each frame's largest face is compared with the reference by cosine similarity. The clip passes
when a face is found in at least 60 % of the sampled frames, the median similarity reaches 0.45 and
no frame with a face falls below 0.25 (a frame where the identity drifts away).

Without the face models the clip cannot be checked, and the report says so with "ok": false.

Usage: video_face_quality.py --video PATH --identity-image PATH [--identity-image PATH ...]
       --samples N [--model-root DIR]
Exit code 0 when the clip passes, 1 when it fails, 2 when it could not be checked.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

MEDIAN_FLOOR = 0.45
FRAME_FLOOR = 0.25
FACE_SHARE = 0.6


def report(ok, metrics, code):
    print(json.dumps({"ok": ok, "metrics": metrics}, sort_keys=True))
    return code


def clip_duration(video):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                          "format=duration", "-of", "csv=p=0", video], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    try:
        return max(float(run.stdout.decode().strip()), 0.0)
    except ValueError:
        return 0.0


def frame_at(video, seconds):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-ss",
                          f"{seconds:.3f}", "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24",
                          "-vf", "scale=640:-2", "pipe:1"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    probe = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height", "-of", "csv=p=0", video],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    width, height = (int(v) for v in probe.stdout.decode().strip().split(",")[:2])
    out_h = int(round(height * 640 / width / 2)) * 2
    data = run.stdout
    if len(data) < 640 * out_h * 3:
        return None
    return np.frombuffer(data[: 640 * out_h * 3], dtype=np.uint8).reshape(out_h, 640, 3)


def largest_face_embedding(app, image):
    faces = app.get(image)
    if not faces:
        return None
    face = max(faces, key=lambda f: (f.bbox[2] - f.bbox[0]) * (f.bbox[3] - f.bbox[1]))
    vector = np.asarray(face.normed_embedding, dtype=np.float64)
    return vector / max(np.linalg.norm(vector), 1e-9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--video", required=True)
    parser.add_argument("--identity-image", action="append", required=True)
    parser.add_argument("--samples", type=int, required=True)
    parser.add_argument("--model-root", default=os.path.join(
        os.environ.get("SIVO_STANDIN_ROOT", "/data/sivora-models/stand-in"), "checkpoints/antelopev2"))
    args = parser.parse_args()
    try:
        import cv2
        from insightface.app import FaceAnalysis
    except ImportError as error:
        return report(False, {"error": f"the face identity models are not installed: {error}"}, 2)
    try:
        app = FaceAnalysis(name="antelopev2", root=args.model_root, providers=["CPUExecutionProvider"])
        app.prepare(ctx_id=-1, det_size=(640, 640))
    except Exception as error:  # noqa: BLE001 - the report names what went wrong
        return report(False, {"error": f"could not load the face models: {error}"}, 2)

    references = []
    for path in args.identity_image:
        image = cv2.imread(path)
        vector = largest_face_embedding(app, image) if image is not None else None
        if vector is None:
            return report(False, {"error": f"no face found in the identity image {path}"}, 1)
        references.append(vector)
    reference = np.mean(references, axis=0)
    reference /= max(np.linalg.norm(reference), 1e-9)

    duration = clip_duration(args.video)
    samples = max(args.samples, 1)
    similarities = []
    sampled = 0
    for i in range(samples):
        frame = frame_at(args.video, duration * (i + 0.5) / samples)
        if frame is None:
            continue
        sampled += 1
        vector = largest_face_embedding(app, frame)
        if vector is not None:
            similarities.append(float(np.dot(vector, reference)))
    if sampled == 0:
        return report(False, {"error": "no frame of the clip could be decoded"}, 2)
    face_share = len(similarities) / sampled
    median = float(np.median(similarities)) if similarities else 0.0
    lowest = float(min(similarities)) if similarities else 0.0
    ok = face_share >= FACE_SHARE and median >= MEDIAN_FLOOR and lowest >= FRAME_FLOOR
    return report(ok, {"frames_sampled": sampled, "frames_with_face": len(similarities),
                       "face_share": round(face_share, 3), "median_similarity": round(median, 4),
                       "lowest_similarity": round(lowest, 4), "references": len(references),
                       "median_floor": MEDIAN_FLOOR, "frame_floor": FRAME_FLOOR}, 0 if ok else 1)


if __name__ == "__main__":
    sys.exit(main())
