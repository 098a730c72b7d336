# Finishes a native render: enlarges a small picture towards a target long edge, then applies the
# mode's sharpening and colour chain, and saves it as PNG.
# Arguments: source path, destination path, mode, target long edge (0: never enlarge).
import sys

from PIL import Image, ImageEnhance, ImageFilter

source, destination, mode, target = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
image = Image.open(source).convert("RGB")
long_edge = max(image.size)
if target > 0 and long_edge < target:
    factor = target / long_edge
    size = tuple(max(32, round(side * factor / 8) * 8) for side in image.size)
    image = image.resize(size, Image.LANCZOS)


def unsharp(picture, radius, percent, threshold):
    return picture.filter(ImageFilter.UnsharpMask(radius=radius, percent=percent, threshold=threshold))


def enhance(picture, name, factor):
    return getattr(ImageEnhance, name)(picture).enhance(factor)


CHAINS = {
    "product": (("unsharp", 1.65, 185, 2), ("Contrast", 1.075), ("Color", 1.035), ("Sharpness", 1.12)),
    "turbo_product": (("unsharp", 0.85, 70, 4), ("Contrast", 1.025), ("Color", 1.01), ("Sharpness", 1.015)),
    "anime": (("unsharp", 1.35, 205, 2), ("Contrast", 1.065), ("Color", 1.055)),
    "portrait": (("unsharp", 1.35, 135, 2), ("Contrast", 1.035), ("Sharpness", 1.045)),
    "outdoor_human": (("warm",), ("Color", 0.88), ("Contrast", 1.025), ("unsharp", 1.15, 105, 3),
                      ("Sharpness", 1.025)),
}
GENERAL = (("unsharp", 1.45, 150, 2), ("Contrast", 1.045), ("Color", 1.025), ("Sharpness", 1.055))

for step in CHAINS.get(mode, GENERAL):
    if step[0] == "unsharp":
        image = unsharp(image, *step[1:])
    elif step[0] == "warm":
        red, green, blue = image.split()
        red = red.point(lambda v: min(255, int(v * 1.025 + 1)))
        green = green.point(lambda v: min(255, int(v * 0.92)))
        blue = blue.point(lambda v: min(255, int(v * 1.035 + 2)))
        image = Image.merge("RGB", (red, green, blue))
    else:
        image = enhance(image, *step)
image.save(destination, format="PNG", optimize=True, quality=96)
