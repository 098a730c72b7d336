# Draws clean, legible text onto a generated design picture and saves the result as a copy.
# Arguments: source, destination, layout kind, title, subtitle, button, secondary button (empty for
# none), navigation items, fields, card titles (the three lists joined with "||").
import subprocess
import sys

from PIL import Image, ImageDraw, ImageFont

source, destination, kind, title, subtitle, button, secondary, nav, fields, cards = sys.argv[1:11]
split = lambda text: [item for item in text.split("||") if item]
nav, fields, cards = split(nav), split(fields), split(cards)

image = Image.open(source).convert("RGBA")
w, h = image.size
overlay = Image.new("RGBA", image.size, (0, 0, 0, 0))
draw = ImageDraw.Draw(overlay)


def font_file(pattern):
    try:
        found = subprocess.run(["fc-match", "-f", "%{file}", pattern], capture_output=True, text=True, timeout=10)
        return found.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


REGULAR = font_file("Noto Sans:style=Regular")
BOLD = font_file("Noto Sans:style=Bold") or REGULAR


def font(size, bold=False):
    path = BOLD if bold else REGULAR
    try:
        return ImageFont.truetype(path, max(10, int(size))) if path else ImageFont.load_default()
    except OSError:
        return ImageFont.load_default()


def text_width(text, face):
    box = draw.textbbox((0, 0), text, font=face)
    return box[2] - box[0]


def wrap(text, face, width):
    lines, line = [], ""
    for word in text.split():
        candidate = (line + " " + word).strip()
        if text_width(candidate, face) <= width or not line:
            line = candidate
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


def fitted(text, width, start, smallest, max_lines, bold=False):
    size = start
    while True:
        face = font(size, bold)
        lines = wrap(text, face, width)
        if len(lines) <= max_lines or size - 2 < smallest:
            if len(lines) > max_lines:
                lines = lines[:max_lines]
                lines[-1] = lines[-1].rstrip(".") + "..."
            return face, lines
        size -= 2


def draw_lines(x, y, lines, face, fill):
    for line in lines:
        draw.text((x, y), line, font=face, fill=fill)
        y += int(face.size * 1.25) if hasattr(face, "size") else 14
    return y


if kind == "landing":
    px, py, pw, ph = int(w * 0.055), int(h * 0.08), int(w * 0.89), int(h * 0.84)
    draw.rounded_rectangle((px, py, px + pw, py + ph), radius=max(12, pw // 60), fill=(248, 250, 252, 242),
                           outline=(224, 231, 255))
    bar = max(52, int(ph * 0.12))
    draw.line((px, py + bar, px + pw, py + bar), fill=(224, 231, 255), width=2)
    for i, colour in enumerate(((239, 68, 68), (234, 179, 8), (34, 197, 94))):
        cx, cy = px + 24 + i * 22, py + bar // 2
        draw.ellipse((cx - 6, cy - 6, cx + 6, cy + 6), fill=colour)
    logo_x = px + 110
    draw.ellipse((logo_x, py + bar // 2 - 9, logo_x + 18, py + bar // 2 + 9), fill=(59, 130, 246))
    draw.text((logo_x + 26, py + bar // 2 - 11), "Sivo", font=font(20, True), fill=(15, 23, 42))
    nav_face = font(max(14, w // 90))
    x = px + int(pw * 0.43)
    for item in nav[:4]:
        draw.text((x, py + bar // 2 - 9), item, font=nav_face, fill=(51, 65, 85))
        x += text_width(item, nav_face) + 28
    hero_x, hero_w, y = px + int(pw * 0.05), int(pw * 0.40), py + bar + int(ph * 0.08)
    face, lines = fitted(title, hero_w, max(48, w // 20), 22, 4, True)
    y = draw_lines(hero_x, y, lines, face, (15, 23, 42)) + 12
    face, lines = fitted(subtitle, hero_w, max(22, w // 52), 14, 3)
    y = draw_lines(hero_x, y, lines, face, (71, 85, 105)) + 20
    button_face = font(max(16, w // 70), True)
    bw = text_width(button, button_face) + 40
    draw.rounded_rectangle((hero_x, y, hero_x + bw, y + 44), radius=10, fill=(59, 130, 246))
    draw.text((hero_x + 20, y + 10), button, font=button_face, fill=(255, 255, 255))
    if secondary:
        sx = hero_x + bw + 16
        sw = text_width(secondary, button_face) + 40
        draw.rounded_rectangle((sx, y, sx + sw, y + 44), radius=10, fill=(255, 255, 255), outline=(59, 130, 246))
        draw.text((sx + 20, y + 10), secondary, font=button_face, fill=(59, 130, 246))
    card_x, card_y = px + int(pw * 0.55), py + int(ph * 0.46)
    card_w = int((pw * 0.42 - 24) / 3)
    for i, (name, price) in enumerate(zip(cards[:3], ("$29/mo", "$99/mo", "Custom"))):
        x0 = card_x + i * (card_w + 12)
        draw.rounded_rectangle((x0, card_y, x0 + card_w, card_y + int(ph * 0.42)), radius=12,
                               fill=(255, 255, 255), outline=(226, 232, 240))
        draw.text((x0 + 12, card_y + 14), name, font=font(max(15, w // 80), True), fill=(15, 23, 42))
        draw.text((x0 + 12, card_y + 44), price, font=font(max(18, w // 64), True), fill=(79, 70, 229))
        face, lines = fitted("Fast workflows Readable layouts Team handoff", card_w - 24, max(13, w // 96), 10, 3)
        draw_lines(x0 + 12, card_y + 84, lines, face, (71, 85, 105))
        by = card_y + int(ph * 0.42) - 48
        draw.rounded_rectangle((x0 + 12, by, x0 + card_w - 12, by + 34), radius=8, fill=(79, 70, 229))
        draw.text((x0 + 24, by + 7), "Choose", font=font(14, True), fill=(255, 255, 255))
else:
    cw, ch = int(w * 0.58), int(h * 0.58)
    cx, cy = (w - cw) // 2, int(h * 0.18)
    draw.rounded_rectangle((cx, cy, cx + cw, cy + ch), radius=max(12, cw // 40), fill=(247, 248, 251, 235))

    def centred(text, y, face, fill):
        draw.text((cx + (cw - text_width(text, face)) // 2, y), text, font=face, fill=fill)

    centred(title, cy + int(ch * 0.10), font(max(28, w // 18), True), (15, 23, 42))
    centred(subtitle, cy + int(ch * 0.22), font(max(15, w // 38)), (71, 85, 105))
    box_w, box_h, y = int(cw * 0.80), int(ch * 0.12), cy + int(ch * 0.34)
    field_face = font(max(14, w // 60))
    for field in fields[:3]:
        x0 = cx + (cw - box_w) // 2
        draw.rounded_rectangle((x0, y, x0 + box_w, y + box_h), radius=8, fill=(255, 255, 255),
                               outline=(203, 213, 225))
        draw.text((x0 + 14, y + box_h // 2 - 10), field, font=field_face, fill=(100, 116, 139))
        y += box_h + int(ch * 0.05)
    x0 = cx + (cw - box_w) // 2
    draw.rounded_rectangle((x0, y, x0 + box_w, y + box_h), radius=8, fill=(34, 197, 94))
    button_face = font(max(15, w // 50), True)
    draw.text((x0 + (box_w - text_width(button, button_face)) // 2, y + box_h // 2 - 10), button,
              font=button_face, fill=(255, 255, 255))

Image.alpha_composite(image, overlay).convert("RGB").save(destination)
