#!/usr/bin/env python3
"""Draws the wizard's two pictures and writes them as XPM data to resources/pictures.cpp.

backImage (158 x 286): a calm evening landscape, a soft vertical sky gradient with a
pale moon and three layers of rolling hills. iconImage (256 x 256): an amber folder
with a sheet of paper and a downward arrow, on a transparent background.

Pure python3 and deterministic (no randomness, sorted palettes): on a given
machine the same script always writes the same file; another maths library may
round a few edge pixels differently, which is harmless.
  tools/gen_pictures.py            rewrites resources/pictures.cpp
  tools/gen_pictures.py --check    exits 1 when resources/pictures.cpp differs
"""

import math
import os
import sys

BACK_W, BACK_H = 158, 286
ICON_W, ICON_H = 256, 256
SUPERSAMPLE = 3  # samples per pixel side, for smooth edges
MAX_COLOURS = 256

# Two characters per pixel; '"' and '\\' are left out so every row is a plain
# C string literal. Two blanks stand for the transparent colour.
ALPHABET = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
TRANSPARENT_CODE = "  "

TRANSPARENT = None


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return (lerp(c1[0], c2[0], t), lerp(c1[1], c2[1], t), lerp(c1[2], c2[2], t))


def hex_rgb(text):
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16))


# ---------------------------------------------------------------- side picture

SKY_TOP = hex_rgb("1F3F66")
SKY_MID = hex_rgb("4F7FAF")
SKY_LOW = hex_rgb("B9D3E6")
MOON = hex_rgb("F4F1E4")
HILLS = [
    # (base y, amplitude, wavelength, phase, colour at crest, colour below)
    (188.0, 9.0, 150.0, 0.6, hex_rgb("7FA6C4"), hex_rgb("6B93B3")),
    (214.0, 12.0, 120.0, 2.1, hex_rgb("5E8AA3"), hex_rgb("4A7590")),
    (246.0, 10.0, 170.0, 4.0, hex_rgb("3F6A7D"), hex_rgb("2C5262")),
]
MOON_X, MOON_Y, MOON_R = 108.0, 74.0, 19.0


def back_colour(x, y):
    t = y / BACK_H
    if t < 0.55:
        colour = mix(SKY_TOP, SKY_MID, t / 0.55)
    else:
        colour = mix(SKY_MID, SKY_LOW, (t - 0.55) / 0.45)
    # A faint halo, then the moon's disc.
    d = math.hypot(x - MOON_X, y - MOON_Y)
    if d < MOON_R * 3.2:
        colour = mix(colour, MOON, 0.22 * (1.0 - d / (MOON_R * 3.2)) ** 2)
    if d <= MOON_R:
        colour = mix(MOON, hex_rgb("E2DDC8"), (y - (MOON_Y - MOON_R)) / (2 * MOON_R) * 0.6)
    for base, amp, wave, phase, crest, below in HILLS:
        ridge = base + amp * math.sin(x / wave * 2 * math.pi + phase) \
            + amp * 0.35 * math.sin(x / wave * 5.1 + phase * 1.7)
        if y >= ridge:
            colour = mix(crest, below, (y - ridge) / 60.0)
    return colour


# ------------------------------------------------------------------------ icon

FOLDER_BACK_TOP = hex_rgb("C9861E")
FOLDER_BACK_LOW = hex_rgb("A86A12")
FOLDER_FRONT_TOP = hex_rgb("F6C453")
FOLDER_FRONT_LOW = hex_rgb("E29A2C")
FOLDER_EDGE = hex_rgb("9A5F10")
PAPER = hex_rgb("FBFBF7")
PAPER_LINE = hex_rgb("C8CED6")
ARROW_TOP = hex_rgb("3C8FCB")
ARROW_LOW = hex_rgb("23699E")


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def icon_colour(x, y):
    colour = TRANSPARENT
    # Back of the folder with its tab.
    if in_rounded_rect(x, y, 22, 44, 112, 84, 10) or in_rounded_rect(x, y, 22, 62, 234, 220, 12):
        colour = mix(FOLDER_BACK_TOP, FOLDER_BACK_LOW, (y - 44) / 176.0)
    # A sheet of paper standing in the folder.
    if in_rounded_rect(x, y, 46, 40, 210, 150, 6):
        colour = PAPER
        if 60 <= x <= 196 and any(abs(y - ly) <= 2.0 for ly in (62, 80, 98)):
            colour = PAPER_LINE
    # Front of the folder, slightly lower and wider, with a darker rim.
    if in_rounded_rect(x, y, 16, 96, 240, 224, 14):
        colour = FOLDER_EDGE
        if in_rounded_rect(x, y, 20, 100, 236, 220, 11):
            colour = mix(FOLDER_FRONT_TOP, FOLDER_FRONT_LOW, (y - 100) / 120.0)
    # The downward arrow: into the folder.
    if in_rounded_rect(x, y, 114, 116, 142, 166, 4) or \
            in_triangle(x, y, (90.0, 158.0), (166.0, 158.0), (128.0, 202.0)):
        colour = mix(ARROW_TOP, ARROW_LOW, (y - 116) / 86.0)
    return colour


# -------------------------------------------------------------------- pipeline

def render(width, height, colour_at):
    """Averages SUPERSAMPLE^2 samples per pixel. A pixel is transparent when most
    of its samples are; otherwise it takes the mean of its opaque samples."""
    pixels = []
    n = SUPERSAMPLE
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = 0.0
            opaque = 0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    if c is TRANSPARENT:
                        continue
                    r += c[0]
                    g += c[1]
                    b += c[2]
                    opaque += 1
            if opaque * 2 <= n * n:
                row.append(TRANSPARENT)
            else:
                row.append((int(round(r / opaque)), int(round(g / opaque)), int(round(b / opaque))))
        pixels.append(row)
    return pixels


def median_cut(histogram, limit):
    """Reduces {colour: count} to at most `limit` colours; returns {colour: palette colour}."""
    boxes = [sorted(histogram.items())]
    while len(boxes) < limit:
        best, best_range, best_channel = None, 0, 0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            for ch in range(3):
                values = [c[ch] for c, _ in box]
                spread = max(values) - min(values)
                if spread > best_range:
                    best, best_range, best_channel = i, spread, ch
        if best is None:
            break
        box = sorted(boxes[best], key=lambda item: (item[0][best_channel], item[0]))
        total = sum(count for _, count in box)
        half, acc, cut = total / 2.0, 0, 1
        for j, (_, count) in enumerate(box):
            acc += count
            if acc >= half:
                cut = max(1, min(len(box) - 1, j + 1))
                break
        boxes[best:best + 1] = [box[:cut], box[cut:]]
    mapping = {}
    for box in boxes:
        total = sum(count for _, count in box)
        mean = tuple(int(round(sum(c[ch] * count for c, count in box) / total)) for ch in range(3))
        for c, _ in box:
            mapping[c] = mean
    return mapping


def code(index):
    return ALPHABET[index // len(ALPHABET)] + ALPHABET[index % len(ALPHABET)]


def to_xpm(pixels):
    height, width = len(pixels), len(pixels[0])
    histogram = {}
    has_transparent = False
    for row in pixels:
        for c in row:
            if c is TRANSPARENT:
                has_transparent = True
            else:
                histogram[c] = histogram.get(c, 0) + 1
    mapping = median_cut(histogram, MAX_COLOURS - (1 if has_transparent else 0))
    palette = sorted(set(mapping.values()))
    codes = {c: code(i) for i, c in enumerate(palette)}
    lines = ["%d %d %d 2" % (width, height, len(palette) + (1 if has_transparent else 0))]
    if has_transparent:
        lines.append(TRANSPARENT_CODE + " c None")
    for c in palette:
        lines.append("%s c #%02X%02X%02X" % (codes[c], c[0], c[1], c[2]))
    for row in pixels:
        lines.append("".join(TRANSPARENT_CODE if c is TRANSPARENT else codes[mapping[c]] for c in row))
    return lines


def cpp_array(name, lines):
    out = ["static const char* %s[] = {" % name]
    out.extend('    "%s",' % line for line in lines)
    out.append("};")
    return out


def generate():
    back = to_xpm(render(BACK_W, BACK_H, back_colour))
    icon = to_xpm(render(ICON_W, ICON_H, icon_colour))
    out = [
        "// The two pictures of the interface as XPM data (2 characters per pixel, at",
        "// most 256 colours): the side picture of the wizard pages and the window icon.",
        "// Written by tools/gen_pictures.py; change the drawing there and rerun it.",
        "// clang-format off",
        '#include "resources/resources.h"',
        "",
    ]
    out += cpp_array("kBackXpm", back)
    out.append("")
    out += cpp_array("kIconXpm", icon)
    out += [
        "",
        "const char* const* backImage = kBackXpm;",
        "const char* const* iconImage = kIconXpm;",
    ]
    return "\n".join(out) + "\n"


def main(argv):
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "pictures.cpp")
    text = generate()
    if len(argv) > 1 and argv[1] == "--check":
        with open(target, encoding="ascii") as f:
            if f.read() != text:
                print("%s is not what tools/gen_pictures.py draws; rerun it" % target)
                return 1
        return 0
    with open(target, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
