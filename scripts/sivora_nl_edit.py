#!/usr/bin/env python3
"""A plain-language edit of one picture, made with ffmpeg's filters.

  sivora_nl_edit.py SOURCE INSTRUCTION OUTPUT FORMAT

FORMAT is the picture format the caller read in SOURCE's header, as ffmpeg's demuxer name (one of
FORMATS below); ffmpeg reads SOURCE as that format alone and opens no file but SOURCE, so a
playlist or a concat list under a picture's name is never followed. The instruction is read for
the edits named below (any case, several at once, applied in the order of this list); OUTPUT is
written as a PNG. An instruction that names none of them, another format, or a picture ffmpeg
cannot read ends with exit code 2 and the reason on standard error, and nothing is written.

  black and white, grayscale, greyscale, monochrome     colour removed
  sepia                                                 warm brown tones
  invert, negative                                      colours inverted
  brighter, brighten, lighter                           brightness raised
  darker, darken                                        brightness lowered
  more contrast, higher contrast                        contrast raised
  vivid, more saturated, more colorful, more colourful  saturation raised
  blur, soften                                          Gaussian blur
  sharpen, sharper                                      unsharp mask
  mirror, flip horizontally                             left and right swapped
  flip vertically, upside down                          top and bottom swapped
  rotate left, counterclockwise, anticlockwise          a quarter turn to the left
  rotate (right, clockwise or alone)                    a quarter turn to the right
"""
import os
import re
import shutil
import subprocess
import sys

EDITS = [
    (("black and white", "grayscale", "greyscale", "monochrome"), "hue=s=0"),
    (("sepia",), "colorchannelmixer=.393:.769:.189:0:.349:.686:.168:0:.272:.534:.131"),
    (("invert", "negative"), "negate"),
    (("brighter", "brighten", "lighter"), "eq=brightness=0.12"),
    (("darker", "darken"), "eq=brightness=-0.12"),
    (("more contrast", "higher contrast"), "eq=contrast=1.35"),
    (("vivid", "more saturated", "more colorful", "more colourful"), "eq=saturation=1.5"),
    (("blur", "soften"), "gblur=sigma=3"),
    (("sharpen", "sharper"), "unsharp=5:5:1.2"),
    (("mirror", "flip horizontally"), "hflip"),
    (("flip vertically", "upside down"), "vflip"),
]
FORMATS = ("png_pipe", "jpeg_pipe", "gif", "bmp_pipe", "webp_pipe")
LEFT_TURN = ("rotate left", "counterclockwise", "anticlockwise", "counter-clockwise")


def filters_for(instruction):
    text = " " + re.sub(r"\s+", " ", instruction.lower()) + " "
    chain = [f for words, f in EDITS if any(w in text for w in words)]
    if any(w in text for w in LEFT_TURN):
        chain.append("transpose=2")
    elif "rotate" in text or "clockwise" in text:
        chain.append("transpose=1")
    return chain


def main(argv):
    if len(argv) != 5:
        print("usage: sivora_nl_edit.py SOURCE INSTRUCTION OUTPUT FORMAT", file=sys.stderr)
        return 2
    source, instruction, output, form = argv[1], argv[2], argv[3], argv[4]
    if form not in FORMATS:
        print("the picture format must be one of " + ", ".join(FORMATS), file=sys.stderr)
        return 2
    chain = filters_for(instruction)
    if not chain:
        print("the instruction names no edit this script makes", file=sys.stderr)
        return 2
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        print("ffmpeg was not found", file=sys.stderr)
        return 2
    partial = output + ".partial.png"
    done = subprocess.run([ffmpeg, "-nostdin", "-y", "-loglevel", "error", "-protocol_whitelist", "file",
                           "-f", form, "-i", "file:" + os.path.abspath(source), "-vf", ",".join(chain),
                           "-frames:v", "1", "-update", "1", partial], capture_output=True)
    if done.returncode != 0 or not os.path.isfile(partial):
        print(done.stderr.decode(errors="replace").strip() or "ffmpeg made no picture", file=sys.stderr)
        if os.path.exists(partial):
            os.remove(partial)
        return 2
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
