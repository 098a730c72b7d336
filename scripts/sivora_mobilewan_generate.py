"""Renders one MobileWan text-to-video clip with Diffusers in the MobileWan runtime's own Python.

The pruned MobileWan transformer (the runtime root's "transformer" folder, a Diffusers model) takes
the place of the Wan 2.2 TI2V 5B base's transformer; the base gives the text encoder, tokenizer and
VAE. The recipe is fixed: 832 x 480, 81 frames at 16 fps, 3 flow-Euler steps with shift 5,
guidance 1. The model is offloaded to the CPU between uses so it fits a 16 GB card. On success the
MP4 is at --output and the last line of standard output is the JSON receipt.

Usage: sivora_mobilewan_generate.py --source DIR --runtime-root DIR --prompt TEXT --output FILE
       --seed N [--high-quality]
"""

import argparse
import json
import sys
import time
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--runtime-root", required=True)
    parser.add_argument("--prompt", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--high-quality", action="store_true")
    args = parser.parse_args()

    import torch
    from diffusers import AutoencoderKLWan, FlowMatchEulerDiscreteScheduler, WanPipeline, WanTransformer3DModel
    from diffusers.utils import export_to_video

    root = Path(args.runtime_root)
    base = root / "base-wan22-ti2v-5b-diffusers"
    started = time.time()
    transformer = WanTransformer3DModel.from_pretrained(root / "transformer", torch_dtype=torch.bfloat16)
    vae = AutoencoderKLWan.from_pretrained(base / "vae", torch_dtype=torch.float32)
    pipe = WanPipeline.from_pretrained(base, transformer=transformer, vae=vae, torch_dtype=torch.bfloat16)
    pipe.scheduler = FlowMatchEulerDiscreteScheduler.from_config(pipe.scheduler.config, shift=5.0)
    pipe.enable_model_cpu_offload()
    generator = torch.Generator(device="cpu").manual_seed(args.seed % (2**63))
    frames = pipe(prompt=args.prompt, height=480, width=832, num_frames=81, num_inference_steps=3,
                  guidance_scale=1.0, generator=generator).frames[0]
    export_to_video(frames, args.output, fps=16)
    receipt = {
        "ok": True,
        "output": args.output,
        "seed": args.seed,
        "frames": len(frames),
        "seconds": round(time.time() - started, 1),
        "high_quality": args.high_quality,
    }
    print(json.dumps(receipt, sort_keys=True))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the last line of output is the failure the node reports
        print(f"{type(error).__name__}: {error}")
        sys.exit(1)
