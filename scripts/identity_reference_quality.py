"""Checks the performer's reference photographs before a music video is filmed, prepares the anchor
images the video generators receive, and prints one JSON receipt.

Each photograph is read with OpenCV; its faces are found and embedded with InsightFace's face
analysis models (the "antelopev2" pack; --model-root names its folder, by default the Stand-In
runtime's checkpoints). A photograph is usable when it holds exactly one clearly largest face whose
box is at least 12 % of the image height, sharp enough (the variance of the face's Laplacian at least
40) and not cut by an edge. Each usable photograph is written, letterboxed onto the target size, as
"anchor_NN.png" in the prepare folder. All usable faces must be one person (cosine similarity of
each to their mean at least 0.45). The head's yaw (from the five landmarks) tells the view:
frontal, three-quarter or profile; the profile's "view_coverage" lists the views seen and its
"confidence" is "single_view" when only one was.

Without the face models no photograph can be judged, and the receipt says so with "ok": false.
No embedding is stored: the receipt carries only measurements.

Usage: identity_reference_quality.py --prepare-dir DIR --target-width W --target-height H
       --identity-image PATH [--identity-image PATH ...] [--model-root DIR]
Exit code 0 when at least one photograph is usable, 1 when none is, 2 when none could be judged.
"""

import argparse
import json
import os
import sys

import numpy as np

MIN_FACE_SHARE = 0.12
MIN_SHARPNESS = 40.0
SAME_PERSON = 0.45


def receipt(ok, code, **fields):
    body = {"ok": ok, "required": True, "schema": "sivo.identity_reference_preflight.v2"}
    body.update(fields)
    print(json.dumps(body, sort_keys=True))
    return code


def view_of(face):
    points = getattr(face, "kps", None)
    if points is None or len(points) < 3:
        return "unknown"
    left, right, nose = points[0], points[1], points[2]
    span = max(abs(right[0] - left[0]), 1e-6)
    offset = (nose[0] - (left[0] + right[0]) / 2) / span
    if abs(offset) < 0.18:
        return "frontal"
    if abs(offset) < 0.45:
        return "three_quarter"
    return "profile"


def letterbox(cv2, image, width, height):
    h, w = image.shape[:2]
    scale = min(width / w, height / h)
    resized = cv2.resize(image, (max(1, int(w * scale)), max(1, int(h * scale))), interpolation=cv2.INTER_AREA)
    canvas = np.zeros((height, width, 3), dtype=np.uint8)
    y = (height - resized.shape[0]) // 2
    x = (width - resized.shape[1]) // 2
    canvas[y:y + resized.shape[0], x:x + resized.shape[1]] = resized
    return canvas


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prepare-dir", required=True)
    parser.add_argument("--target-width", type=int, required=True)
    parser.add_argument("--target-height", type=int, required=True)
    parser.add_argument("--identity-image", action="append", required=True)
    parser.add_argument("--model-root", default=os.path.join(
        os.environ.get("SIVO_STANDIN_ROOT", "/data/sivora-models/stand-in"), "checkpoints/antelopev2"))
    args = parser.parse_args()
    try:
        import cv2
        from insightface.app import FaceAnalysis
    except ImportError as error:
        return receipt(False, 2, error=f"the face identity models are not installed: {error}", usable_paths=[])
    try:
        app = FaceAnalysis(name="antelopev2", root=args.model_root, providers=["CPUExecutionProvider"])
        app.prepare(ctx_id=-1, det_size=(640, 640))
    except Exception as error:  # noqa: BLE001 - the receipt names what went wrong
        return receipt(False, 2, error=f"could not load the face models: {error}", usable_paths=[])

    checked, usable, vectors, views = [], [], [], []
    for number, path in enumerate(args.identity_image, start=1):
        entry = {"path": path}
        checked.append(entry)
        image = cv2.imread(path)
        if image is None:
            entry["reason"] = "not a readable image"
            continue
        faces = app.get(image)
        if not faces:
            entry["reason"] = "no face found"
            continue
        faces.sort(key=lambda f: (f.bbox[2] - f.bbox[0]) * (f.bbox[3] - f.bbox[1]), reverse=True)
        face = faces[0]
        x0, y0, x1, y1 = (float(v) for v in face.bbox)
        height, width = image.shape[:2]
        share = (y1 - y0) / height
        entry["face_height_share"] = round(share, 3)
        if len(faces) > 1:
            second = faces[1]
            if (second.bbox[3] - second.bbox[1]) > 0.7 * (y1 - y0):
                entry["reason"] = "more than one prominent face"
                continue
        if share < MIN_FACE_SHARE:
            entry["reason"] = "the face is too small to judge"
            continue
        if x0 < 0 or y0 < 0 or x1 > width or y1 > height:
            entry["reason"] = "the face is cut by the frame edge"
            continue
        crop = cv2.cvtColor(image[int(y0):int(y1), int(x0):int(x1)], cv2.COLOR_BGR2GRAY)
        sharpness = float(cv2.Laplacian(crop, cv2.CV_64F).var()) if crop.size else 0.0
        entry["sharpness"] = round(sharpness, 1)
        if sharpness < MIN_SHARPNESS:
            entry["reason"] = "the face is not sharp enough"
            continue
        anchor = os.path.join(args.prepare_dir, f"anchor_{number:02d}.png")
        if not cv2.imwrite(anchor, letterbox(cv2, image, args.target_width, args.target_height)):
            entry["reason"] = "the anchor image could not be written"
            continue
        vector = np.asarray(face.normed_embedding, dtype=np.float64)
        vectors.append(vector / max(np.linalg.norm(vector), 1e-9))
        entry["view"] = view_of(face)
        views.append(entry["view"])
        entry["usable"] = True
        usable.append(anchor)

    if vectors:
        mean = np.mean(vectors, axis=0)
        mean /= max(np.linalg.norm(mean), 1e-9)
        spread = [float(np.dot(v, mean)) for v in vectors]
        if min(spread) < SAME_PERSON:
            return receipt(False, 1, error="the photographs do not show one person", checked=checked, usable_paths=[],
                           lowest_agreement=round(min(spread), 4))
    coverage = sorted(set(v for v in views if v != "unknown"))
    profile = {"schema": "sivo.person_identity_profile.v1",
               "confidence": "multi_view" if len(coverage) >= 2 else "single_view",
               "verified_reference_count": len(usable), "view_coverage": coverage,
               "stores_biometric_embedding": False}
    ok = bool(usable)
    return receipt(ok, 0 if ok else 1, checked=checked, usable_paths=usable, identity_profile=profile)


if __name__ == "__main__":
    sys.exit(main())
