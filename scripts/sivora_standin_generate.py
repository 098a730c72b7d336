"""Renders one Stand-In identity clip in the Stand-In runtime's own Python and writes its receipt.

The node runs this adapter with the runtime's interpreter. The adapter does not sample by itself:
it checks what it was given, prepares the run (the reference photographs, the GPU, the memory
limit, the base model), starts the runtime's own inference program ("source/infer.py" under the
runtime root, found beside this interpreter's runtime) with the settings mapped onto that
program's options, and then checks the clip the program wrote before it reports success:

- the clip exists, decodes, and has the asked size and about the asked number of frames;
- the receipt (--receipt, JSON) records the inputs by their SHA-256, the settings, the program's
  exit status, the clip's probe and the time taken.

Two kinds of run exist. The first run renders the clip from the prompt with the identity branches
conditioned on --reference-image (and --reference-images, comma-separated, when given). A repair
run (--input-video with --face-localized-refine) re-renders only the face region of an earlier
clip at --denoising-strength, keeping the rest of the picture.

On failure the last line of standard error names the cause, which the node reports.

Usage: sivora_standin_generate.py --reference-image IMG --prompt TEXT --negative-prompt TEXT
       [--input-video CLIP --face-localized-refine --denoising-strength F]
       --output FILE --receipt FILE --seed N --width W --height H --frames N --fps N --steps N
       --cfg F --base-format official_bf16|compact_fp8 --official-base-path DIR --sigma-shift F
       --switch-boundary F --vram-limit-gib F [--reference-images IMG,IMG...]
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

# Where the image server keeps the scaled-FP8 experts and the VAE the compact base borrows.
COMFYUI_MODELS = Path(os.environ.get("SIVO_COMFYUI_MODELS_DIR", str(Path.home() / "ComfyUI/models")))
COMPACT_HIGH = "diffusion_models/wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors"
COMPACT_LOW = "diffusion_models/wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors"
VAE = "vae/wan_2.1_vae.safetensors"


def fail(message):
    print(message, file=sys.stderr)
    return 1


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def parse_args(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference-image", required=True)
    parser.add_argument("--reference-images", default="")
    parser.add_argument("--prompt", required=True)
    parser.add_argument("--negative-prompt", required=True)
    parser.add_argument("--input-video")
    parser.add_argument("--face-localized-refine", action="store_true")
    parser.add_argument("--denoising-strength", type=float, default=0.65)
    parser.add_argument("--output", required=True)
    parser.add_argument("--receipt", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--width", type=int, required=True)
    parser.add_argument("--height", type=int, required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--fps", type=int, required=True)
    parser.add_argument("--steps", type=int, required=True)
    parser.add_argument("--cfg", type=float, required=True)
    parser.add_argument("--base-format", choices=["official_bf16", "compact_fp8"], required=True)
    parser.add_argument("--official-base-path", required=True)
    parser.add_argument("--sigma-shift", type=float, required=True)
    parser.add_argument("--switch-boundary", type=float, required=True)
    parser.add_argument("--vram-limit-gib", type=float, required=True)
    return parser.parse_args(argv)


def runtime_root():
    """The runtime root: the interpreter lives in its "venv/bin"; SIVO_STANDIN_ROOT when given."""
    if os.environ.get("SIVO_STANDIN_ROOT"):
        return Path(os.environ["SIVO_STANDIN_ROOT"])
    return Path(sys.executable).resolve().parent.parent.parent


def check_inputs(args):
    """Why the run cannot start, or None."""
    images = [args.reference_image] + [p for p in args.reference_images.split(",") if p]
    for image in images:
        if not Path(image).is_file():
            return f"reference image {image} does not exist"
    if args.face_localized_refine != bool(args.input_video):
        return "a repair run needs both --input-video and --face-localized-refine"
    if args.input_video and not Path(args.input_video).is_file():
        return f"input video {args.input_video} does not exist"
    if not 0.0 < args.denoising_strength <= 1.0:
        return f"denoising strength {args.denoising_strength} is outside (0, 1]"
    if args.width % 16 or args.height % 16:
        return f"size {args.width}x{args.height} is not a multiple of 16"
    if args.frames < 17 or (args.frames - 1) % 4:
        return f"frame count {args.frames} is not of the form 4k+1 from 17"
    if args.base_format == "official_bf16":
        for expert in ("high_noise_model", "low_noise_model"):
            if not (Path(args.official_base_path) / expert).is_dir():
                return f"official base expert {expert} is missing under {args.official_base_path}"
    else:
        for name in (COMPACT_HIGH, COMPACT_LOW):
            if not (COMFYUI_MODELS / name).is_file():
                return f"scaled-FP8 expert {COMFYUI_MODELS / name} is missing"
    if not (COMFYUI_MODELS / VAE).is_file():
        return f"Wan 2.1 VAE {COMFYUI_MODELS / VAE} is missing"
    return None


def gpu_report(limit_gib):
    """The visible GPU's name and memory, or why the run cannot use it."""
    import torch

    if not torch.cuda.is_available():
        return None, "no CUDA GPU is visible to the Stand-In runtime"
    props = torch.cuda.get_device_properties(0)
    total_gib = props.total_memory / (1 << 30)
    if total_gib + 0.25 < limit_gib:
        return None, f"GPU {props.name} has {total_gib:.1f} GiB, below the {limit_gib:g} GiB limit"
    fraction = min(limit_gib / total_gib, 1.0)
    torch.cuda.set_per_process_memory_fraction(fraction, 0)
    return {"name": props.name, "total_gib": round(total_gib, 2), "memory_fraction": round(fraction, 4)}, None


def runtime_argv(args, root):
    """The runtime's inference program and its options for this run."""
    argv = [sys.executable, str(root / "source/infer.py"),
            "--ip_image", args.reference_image,
            "--prompt", args.prompt,
            "--negative_prompt", args.negative_prompt,
            "--output", args.output,
            "--seed", str(args.seed),
            "--width", str(args.width), "--height", str(args.height),
            "--num_frames", str(args.frames), "--fps", str(args.fps),
            "--num_inference_steps", str(args.steps), "--cfg_scale", str(args.cfg),
            "--sigma_shift", str(args.sigma_shift), "--switch_boundary", str(args.switch_boundary),
            "--stand_in_high", str(root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_high.ckpt"),
            "--stand_in_low", str(root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt"),
            "--antelopev2", str(root / "checkpoints/antelopev2"),
            "--text_encoder", str(root / "checkpoints/common/models_t5_umt5-xxl-enc-bf16.pth"),
            "--vae", str(COMFYUI_MODELS / VAE)]
    if args.base_format == "official_bf16":
        argv += ["--base_path", args.official_base_path]
    else:
        argv += ["--high_noise_fp8", str(COMFYUI_MODELS / COMPACT_HIGH),
                 "--low_noise_fp8", str(COMFYUI_MODELS / COMPACT_LOW)]
    if args.reference_images:
        argv += ["--extra_ip_images", args.reference_images]
    if args.input_video:
        argv += ["--input_video", args.input_video, "--face_localized_refine",
                 "--denoising_strength", str(args.denoising_strength)]
    return argv


def probe(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "v:0",
                          "-count_frames", "-show_entries", "stream=width,height,nb_read_frames", "-of", "json",
                          path], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if run.returncode != 0:
        return None
    streams = json.loads(run.stdout.decode("utf-8", "replace") or "{}").get("streams") or [{}]
    stream = streams[0]
    return {"width": int(stream.get("width", 0)), "height": int(stream.get("height", 0)),
            "frames": int(stream.get("nb_read_frames", 0) or 0)}


def main(argv):
    args = parse_args(argv)
    started = time.time()
    why = check_inputs(args)
    if why:
        return fail(why)
    gpu, why = gpu_report(args.vram_limit_gib)
    if why:
        return fail(why)
    root = runtime_root()
    run = subprocess.run(runtime_argv(args, root), stdin=subprocess.DEVNULL, capture_output=True,
                         cwd=str(root / "source"))
    sys.stdout.write(run.stdout.decode("utf-8", "replace"))
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        return fail(f"the Stand-In inference program exited with status {run.returncode}")
    if not Path(args.output).is_file():
        return fail(f"the Stand-In inference program wrote no clip at {args.output}")
    measured = probe(args.output)
    if measured is None:
        return fail(f"the clip at {args.output} does not decode")
    if (measured["width"], measured["height"]) != (args.width, args.height):
        return fail(f"the clip is {measured['width']}x{measured['height']}, not {args.width}x{args.height}")
    if abs(measured["frames"] - args.frames) > 1:
        return fail(f"the clip has {measured['frames']} frames, not {args.frames}")
    receipt = {
        "ok": True,
        "mode": "face_localized_repair" if args.input_video else "identity_generation",
        "output": args.output,
        "output_sha256": sha256(args.output),
        "reference_image_sha256": sha256(args.reference_image),
        "extra_reference_images": [p for p in args.reference_images.split(",") if p],
        "input_video": args.input_video,
        "seed": args.seed,
        "frames": measured["frames"],
        "fps": args.fps,
        "steps": args.steps,
        "cfg": args.cfg,
        "base_format": args.base_format,
        "sigma_shift": args.sigma_shift,
        "switch_boundary": args.switch_boundary,
        "gpu": gpu,
        "seconds": round(time.time() - started, 1),
    }
    Path(args.receipt).write_text(json.dumps(receipt, sort_keys=True))
    print(json.dumps(receipt, sort_keys=True))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as error:  # the last line of standard error is the failure the node reports
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
