# A synthetic camera move over a still or a clip: pan, zoom and rotation rendered with ffmpeg into
# an H.264 MP4. Arguments: --source, --out, --frames, --fps, optional --width and --height (else
# the source's size), and optional motion: --translation_x and --translation_y (the pan over the
# whole clip, as a fraction of the frame), --zoom (the zoom reached at the end, 1 = none) and
# --angle (the rotation reached at the end, in degrees). The output must not exist yet.
import argparse
import json
import subprocess
import sys


def read_source(path):
    """The source's size, and whether it is a still picture (an image format) rather than a clip."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "v:0",
         "-show_entries", "stream=width,height:format=format_name", "-of", "json", path],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    found = json.loads(probe.stdout or "{}")
    stream = (found.get("streams") or [{}])[0]
    container = (found.get("format") or {}).get("format_name", "")
    still = container == "image2" or container.endswith("_pipe")
    return int(stream.get("width") or 0), int(stream.get("height") or 0), still


def even(value):
    return max(2, int(value) // 2 * 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--fps", type=int, required=True)
    parser.add_argument("--width", type=int, default=0)
    parser.add_argument("--height", type=int, default=0)
    parser.add_argument("--translation_x", type=float, default=0.0)
    parser.add_argument("--translation_y", type=float, default=0.0)
    parser.add_argument("--zoom", type=float, default=1.0)
    parser.add_argument("--angle", type=float, default=0.0)
    args = parser.parse_args()

    src_w, src_h, still = read_source(args.source)
    if src_w <= 0 or src_h <= 0:
        print("the source has no picture to move over", file=sys.stderr)
        return 2
    width = even(args.width if args.width > 0 else src_w)
    height = even(args.height if args.height > 0 else src_h)
    tx = max(-1.0, min(1.0, args.translation_x))
    ty = max(-1.0, min(1.0, args.translation_y))
    zoom_end = max(0.1, min(10.0, args.zoom))
    last = max(1, args.frames - 1)
    # Room to pan: the frame starts zoomed in by the pan's extent, and the window moves within it.
    base = 1.0 + max(abs(tx), abs(ty))
    z_start, z_end = base, base * max(1.0, zoom_end)
    zoom = f"{z_start}+({z_end}-{z_start})*on/{last}"
    x = f"max(0,min(iw-iw/zoom,(iw-iw/zoom)/2+{tx}*(iw/zoom)*(on/{last}-0.5)))"
    y = f"max(0,min(ih-ih/zoom,(ih-ih/zoom)/2+{ty}*(ih/zoom)*(on/{last}-0.5)))"
    work_w, work_h = width * 2, height * 2
    chain = [
        f"scale={work_w}:{work_h}:force_original_aspect_ratio=increase",
        f"crop={work_w}:{work_h}",
        f"zoompan=z='{zoom}':x='{x}':y='{y}':d=1:s={width}x{height}:fps={args.fps}",
    ]
    if args.angle:
        chain.append(f"rotate=a='{args.angle}*PI/180*n/{last}':ow=iw:oh=ih")
    chain.append("format=yuv420p")
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-n", "-protocol_whitelist", "file,pipe"]
    if still:
        command += ["-loop", "1", "-framerate", str(args.fps)]
    command += ["-i", args.source, "-vf", ",".join(chain), "-frames:v", str(args.frames), "-an",
                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", str(args.fps), args.out]
    run = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if run.returncode != 0:
        print(run.stderr.strip(), file=sys.stderr)
        return run.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
