# Sharpens a finished picture in place of a copy: an unsharp mask, then the profile's
# enhancements, saved as PNG. Arguments: source path, destination path, profile.
import sys

from PIL import Image, ImageEnhance, ImageFilter

PROFILES = {
    "product": ((1.85, 190, 2), (("Contrast", 1.05), ("Sharpness", 1.12))),
    "anime": ((1.45, 215, 2), (("Contrast", 1.06), ("Color", 1.05))),
    "portrait": ((1.45, 150, 2), (("Contrast", 1.025), ("Sharpness", 1.04))),
}
GENERAL = ((1.55, 160, 2), (("Contrast", 1.03), ("Sharpness", 1.03)))

source, destination, profile = sys.argv[1], sys.argv[2], sys.argv[3]
(radius, percent, threshold), enhancements = PROFILES.get(profile, GENERAL)
image = Image.open(source).convert("RGB")
image = image.filter(ImageFilter.UnsharpMask(radius=radius, percent=percent, threshold=threshold))
for name, factor in enhancements:
    image = getattr(ImageEnhance, name)(image).enhance(factor)
image.save(destination, format="PNG", quality=95)
