"""Renders one Wan2.2-Animate performance clip in the runtime's own Python and writes its receipt.

The adapter checks the GPU it was meant for, qualifies the driving video with the runtime's own
preprocessing ("source/wan/modules/animate/preprocess/preprocess_data.py": pose, face and, in
replacement mode, the performer's mask), and only then runs the runtime's generation program
("source/generate.py", the animate task) on the preprocessed driver. The receipt (--receipt, JSON)
records the driver's qualification ("driver_qualification": usable, the preprocessing's return
code and the reasons it was not usable), the settings, and the clip's SHA-256. A driver that does
not qualify ends the run before any generation; this adapter never bypasses the qualification.

Usage: sivora_wan_animate_generate.py --source-root DIR --checkpoint DIR --reference-image IMG
       --driving-video CLIP --output FILE --receipt FILE --prompt TEXT --negative-prompt TEXT
       --seed N --steps N --frame-num N --refert-num N --guide-scale F --resolution W*H
       --cuda-visible-devices LIST --expected-gpu-name NAME [--replace --use-relighting-lora]
"""

import argparse
import hashlib
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def parse_args(argv):
    parser = argparse.ArgumentParser()
    for flag in ("--source-root", "--checkpoint", "--reference-image", "--driving-video", "--output", "--receipt",
                 "--prompt", "--negative-prompt", "--resolution", "--cuda-visible-devices", "--expected-gpu-name"):
        parser.add_argument(flag, required=True)
    for flag in ("--seed", "--steps", "--frame-num", "--refert-num"):
        parser.add_argument(flag, type=int, required=True)
    parser.add_argument("--guide-scale", type=float, required=True)
    parser.add_argument("--replace", action="store_true")
    parser.add_argument("--use-relighting-lora", action="store_true")
    return parser.parse_args(argv)


def check_gpu(expected):
    import torch

    if not torch.cuda.is_available():
        return "no CUDA GPU is visible to the Wan2.2-Animate runtime"
    name = torch.cuda.get_device_name(0)
    if expected.lower() not in name.lower():
        return f"the visible GPU is {name}, not the expected {expected}"
    return None


def write_receipt(path, receipt):
    Path(path).write_text(json.dumps(receipt, sort_keys=True))


def main(argv):
    args = parse_args(argv)
    started = time.time()
    source = Path(args.source_root)
    width, height = (int(v) for v in args.resolution.split("*"))
    receipt = {"ok": False, "replace": args.replace, "seed": args.seed, "steps": args.steps,
               "frame_num": args.frame_num, "resolution": args.resolution,
               "driving_video_sha256": sha256(args.driving_video),
               "reference_image_sha256": sha256(args.reference_image),
               "driver_qualification_bypassed": False}
    why = check_gpu(args.expected_gpu_name)
    if why:
        print(why, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="sivo-animate-") as work:
        processed = Path(work) / "process_results"
        prep = [sys.executable, str(source / "wan/modules/animate/preprocess/preprocess_data.py"),
                "--ckpt_path", str(Path(args.checkpoint) / "process_checkpoint"),
                "--video_path", args.driving_video, "--refer_path", args.reference_image,
                "--save_path", str(processed), "--resolution_area", str(width), str(height)]
        if args.replace:
            prep += ["--replace_flag", "--iterations", "3", "--k", "7", "--w_len", "1", "--h_len", "1"]
        else:
            prep += ["--retarget_flag"]
        run = subprocess.run(prep, stdin=subprocess.DEVNULL, capture_output=True, cwd=str(source))
        reasons = []
        if run.returncode != 0:
            tail = run.stderr.decode("utf-8", "replace").strip().splitlines()[-1:] or ["no message"]
            reasons.append(f"preprocessing exited with status {run.returncode}: {tail[0]}")
        for needed in ("src_pose.mp4", "src_face.mp4", "src_ref.png"):
            if not (processed / needed).is_file():
                reasons.append(f"preprocessing wrote no {needed}")
        if args.replace:
            for needed in ("src_bg.mp4", "src_mask.mp4"):
                if not (processed / needed).is_file():
                    reasons.append(f"preprocessing wrote no {needed} for replacement")
        receipt["driver_qualification"] = {"usable": not reasons, "returncode": run.returncode, "reasons": reasons}
        if reasons:
            write_receipt(args.receipt, receipt)
            print("driving video did not qualify: " + "; ".join(reasons), file=sys.stderr)
            return 1
        generate = [sys.executable, str(source / "generate.py"), "--task", "animate-14b",
                    "--ckpt_dir", args.checkpoint, "--src_root_path", str(processed),
                    "--refert_num", str(args.refert_num), "--frame_num", str(args.frame_num),
                    "--sample_steps", str(args.steps), "--sample_guide_scale", str(args.guide_scale),
                    "--base_seed", str(args.seed), "--prompt", args.prompt,
                    "--sample_neg_prompt", args.negative_prompt, "--save_file", args.output, "--offload_model", "True"]
        if args.replace:
            generate.append("--replace_flag")
        if args.use_relighting_lora:
            generate.append("--use_relighting_lora")
        run = subprocess.run(generate, stdin=subprocess.DEVNULL, capture_output=True, cwd=str(source))
        sys.stdout.write(run.stdout.decode("utf-8", "replace"))
        if run.returncode != 0 or not Path(args.output).is_file():
            sys.stderr.write(run.stderr.decode("utf-8", "replace"))
            print(f"Wan2.2-Animate generation exited with status {run.returncode}")
            return 1
    receipt.update({"ok": True, "output": args.output, "output_sha256": sha256(args.output),
                    "seconds": round(time.time() - started, 1)})
    write_receipt(args.receipt, receipt)
    print(json.dumps(receipt, sort_keys=True))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as error:  # the last line of standard output is the failure the node reports
        print(f"{type(error).__name__}: {error}")
        sys.exit(1)
