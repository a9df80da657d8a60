#!/usr/bin/python3
# Draws the pages of the fidelity benchmark: a book page with a hatched
# engraving and a drop cap, photographs alone, a magazine page, a map and a
# chart with thin touching lines of six colors, a brochure with tinted boxes,
# inverse bars and large bold headings, and colored handwriting on ruled
# paper. Each is drawn at 300 dpi and "scanned" (blur, noise, paper tint, a
# dark scanner border) at 300, 150 and 100 dpi, and once damaged by JPEG at
# quality 50. Writes OUT/<page>-<variant>.ppm, OUT/<page>.orig.ppm (the clean
# drawing at 300 dpi, the reference of each 300 dpi variant), OUT/<page>-<dpi>.ref.ppm
# (the clean drawing at that resolution) and OUT/<page>.words (the words drawn).
# Usage: make_pages.py OUT_DIR   (python3-pil, python3-numpy, python3-skimage,
# fonts-dejavu-core)
import io
import math
import os
import random
import re
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
W, H = 1275, 1650  # half a letter page at 300 dpi
TEXT = "/usr/share/common-licenses/GPL-3"


def font(name, px):
    return ImageFont.truetype(FONTS + name, px)


def words_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [w for w in re.split(r"\s+", f.read()) if re.fullmatch(r"[A-Za-z]{3,}[.,;:]?", w)]


class Page:
    def __init__(self, seed, paper=(250, 248, 242)):
        self.rng = random.Random(seed)
        self.words = WORDS
        self.pos = self.rng.randrange(len(WORDS) // 2)
        self.drawn = []
        self.img = Image.new("RGB", (W, H), paper)
        self.draw = ImageDraw.Draw(self.img)

    def take(self, n):
        out = [self.words[(self.pos + i) % len(self.words)] for i in range(n)]
        self.pos += n
        return out

    def text(self, xy, s, fnt, fill, record=True):
        self.draw.text(xy, s, font=fnt, fill=fill)
        if record:
            self.drawn += s.split()

    def paragraph(self, x0, y0, x1, lines, fnt, fill, leading=1.4, first_indent=0):
        y = y0
        for n in range(lines):
            x = x0 + (first_indent if n == 0 else 0)
            line = []
            while True:
                w = self.words[self.pos % len(self.words)]
                wl = self.draw.textlength(w + " ", font=fnt)
                if x + wl > x1 and line:
                    break
                line.append(w)
                self.pos += 1
                x += wl
            self.text((x0 + (first_indent if n == 0 else 0), y), " ".join(line), fnt, fill)
            y += int(fnt.size * leading)
        return y

    def photo(self, name, box):
        from skimage import data
        a = getattr(data, name)()
        im = Image.fromarray(a).convert("RGB")
        im = im.resize((box[2] - box[0], box[3] - box[1]), Image.LANCZOS)
        self.img.paste(im, box[:2])


def hatch(draw, box, inside, angle, gap, width, fill):
    """Parallel lines across box, drawn where inside(x, y) holds."""
    x0, y0, x1, y1 = box
    dx, dy = math.cos(angle), math.sin(angle)
    nx, ny = -dy, dx
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    r = math.hypot(x1 - x0, y1 - y0) / 2
    t = -r
    while t < r:
        px, py = cx + nx * t, cy + ny * t
        pts, run = [], []
        s = -r
        while s < r:
            x, y = px + dx * s, py + dy * s
            if x0 <= x < x1 and y0 <= y < y1 and inside(x, y):
                run.append((x, y))
            elif run:
                pts.append(run)
                run = []
            s += 2
        if run:
            pts.append(run)
        for run in pts:
            if len(run) > 1:
                draw.line(run, fill=fill, width=width)
        t += gap


def book(seed):
    p = Page(seed, paper=(244, 236, 216))
    ink = (28, 22, 18)
    body = font("DejaVuSerif.ttf", 36)
    p.text((120, 90), "CHAPTER THE THIRD", font("DejaVuSerif-Bold.ttf", 44), ink)
    # A drop cap four lines high, then the text around it.
    p.draw.text((120, 180), "W", font=font("DejaVuSerif-Bold.ttf", 190), fill=(120, 20, 20))
    p.drawn.append("W")
    y = p.paragraph(330, 185, 1160, 4, body, ink)
    y = p.paragraph(120, y, 1160, 5, body, ink)
    # The engraving: a hatched sphere with a cross-hatched shadow, a hatched
    # ground and a framed sky of fine horizontal lines.
    box = (160, y + 30, 1120, y + 650)
    p.draw.rectangle(box, outline=ink, width=3)
    bx0, by0, bx1, by1 = box
    hatch(p.draw, (bx0 + 4, by0 + 4, bx1 - 4, by0 + 330), lambda x, yy: True, 0.0, 9, 1, ink)
    cx, cy, rad = bx0 + 600, by0 + 300, 170
    inside = lambda x, yy: (x - cx) ** 2 + (yy - cy) ** 2 < rad * rad
    shadow = lambda x, yy: inside(x, yy) and (x - cx - 70) ** 2 + (yy - cy + 70) ** 2 > (rad * 1.05) ** 2
    p.draw.ellipse((cx - rad, cy - rad, cx + rad, cy + rad), fill=(244, 236, 216), outline=ink, width=2)
    hatch(p.draw, (cx - rad, cy - rad, cx + rad, cy + rad), inside, 0.8, 8, 2, ink)
    hatch(p.draw, (cx - rad, cy - rad, cx + rad, cy + rad), shadow, -0.8, 7, 2, ink)
    hatch(p.draw, (bx0 + 4, by0 + 420, bx1 - 4, by1 - 4), lambda x, yy: True, 0.25, 6, 2, ink)
    p.draw.polygon([(bx0 + 60, by0 + 420), (bx0 + 260, by0 + 250), (bx0 + 420, by0 + 420)], fill=ink)
    y = box[3] + 30
    p.text((330, y), "The globe of the world, engraved", font("DejaVuSerif-Italic.ttf", 30), ink)
    y = p.paragraph(120, y + 70, 1160, 6, body, ink)
    return p


def photo(name, longest=1000):
    def make(seed):
        from skimage import data
        a = getattr(data, name)()
        im = Image.fromarray(a).convert("RGB")
        scale = longest / max(im.size) if longest else 1
        p = Page(seed)
        p.img = im.resize((int(im.size[0] * scale), int(im.size[1] * scale)), Image.LANCZOS)
        p.draw = ImageDraw.Draw(p.img)
        return p
    return make


def magazine(seed):
    p = Page(seed, paper=(252, 252, 250))
    ink = (20, 20, 24)
    p.text((90, 60), "The Coffee Issue", font("DejaVuSans-Bold.ttf", 92), (150, 30, 20))
    p.photo("coffee", (90, 210, 730, 630))
    p.text((90, 645), "Morning cup, photographed", font("DejaVuSans-Oblique.ttf", 26), (90, 90, 90))
    p.paragraph(760, 220, 1190, 13, font("DejaVuSerif.ttf", 30), ink)
    p.photo("chelsea", (700, 720, 1190, 1046))
    p.text((700, 1055), "The editor's cat", font("DejaVuSans-Oblique.ttf", 26), (90, 90, 90))
    p.paragraph(90, 720, 660, 24, font("DejaVuSerif.ttf", 30), ink)
    p.paragraph(700, 1110, 1190, 12, font("DejaVuSerif.ttf", 30), ink)
    return p


COLORS6 = [(210, 30, 30), (240, 140, 20), (235, 205, 30), (40, 150, 60), (120, 170, 230), (120, 50, 160)]


def map_page(seed):
    p = Page(seed, paper=(246, 243, 232))
    r = random.Random(seed)
    # A light-blue river, then roads of six colors that run side by side.
    pts = [(0, 400 + 200 * math.sin(x / 180)) for x in range(0, W + 20, 20)]
    pts = [(x, y + 0) for (x, _), y in zip([(x, 0) for x in range(0, W + 20, 20)], [q[1] for q in pts])]
    p.draw.line(pts, fill=(140, 190, 240), width=14)
    for i, c in enumerate(COLORS6):
        off = 600 + 110 * i
        road = [(x, off + 90 * math.sin(x / 230 + i * 0.4) + 20 * math.sin(x / 37)) for x in range(0, W + 10, 10)]
        p.draw.line(road, fill=c, width=4 if i % 2 else 3)
        # A parallel road of the next color touching it.
        road2 = [(x, y + 5) for x, y in road]
        p.draw.line(road2, fill=COLORS6[(i + 1) % 6], width=3)
    for i in range(8):
        x = r.randrange(60, W - 320)
        y = r.randrange(120, H - 100)
        name = " ".join(p.take(1)).strip(".,;:").capitalize()
        p.draw.ellipse((x - 7, y - 7, x + 7, y + 7), fill=(30, 30, 30))
        p.text((x + 14, y - 16), name, font("DejaVuSans.ttf", 30), (30, 30, 30))
    p.text((60, 40), "County Roads", font("DejaVuSans-Bold.ttf", 56), (30, 30, 30))
    return p


def chart(seed):
    p = Page(seed, paper=(255, 255, 255))
    r = random.Random(seed)
    x0, y0, x1, y1 = 150, 200, 1200, 1200
    for gx in range(x0, x1 + 1, 75):
        p.draw.line([(gx, y0), (gx, y1)], fill=(210, 210, 225), width=1)
    for gy in range(y0, y1 + 1, 75):
        p.draw.line([(x0, gy), (x1, gy)], fill=(210, 210, 225), width=1)
    p.draw.line([(x0, y1), (x1, y1)], fill=(0, 0, 0), width=3)
    p.draw.line([(x0, y0), (x0, y1)], fill=(0, 0, 0), width=3)
    for i, c in enumerate(COLORS6):
        v = 500 + 40 * i
        pts = []
        for k in range(0, 15):
            v += r.uniform(-60, 60)
            pts.append((x0 + k * 75, min(y1 - 10, max(y0 + 10, v))))
        p.draw.line(pts, fill=c, width=3)
    f = font("DejaVuSans.ttf", 28)
    for k in range(0, 15, 2):
        p.text((x0 + k * 75 - 14, y1 + 15), str(1990 + k), f, (0, 0, 0))
    p.text((150, 80), "Yearly Rainfall by Region", font("DejaVuSans-Bold.ttf", 52), (0, 0, 0))
    for i, c in enumerate(COLORS6):
        yy = 1320 + 50 * (i // 2)
        xx = 150 + 520 * (i % 2)
        p.draw.line([(xx, yy + 16), (xx + 60, yy + 16)], fill=c, width=6)
        p.text((xx + 80, yy), " ".join(p.take(2)), f, (0, 0, 0))
    return p


def brochure(seed):
    p = Page(seed, paper=(255, 255, 255))
    p.text((80, 40), "Summer", font("DejaVuSans-Bold.ttf", 400 // 2), (20, 90, 160))
    p.text((80, 260), "Courses", font("DejaVuSans-Bold.ttf", 200 * 3 // 5), (200, 60, 30))
    y = 420
    bar = (0, y, W, y + 110)
    p.draw.rectangle(bar, fill=(30, 35, 60))
    p.text((90, y + 25), "Registration Opens Monday", font("DejaVuSans-Bold.ttf", 56), (255, 255, 255))
    y += 150
    for col, tint in ((0, (222, 236, 250)), (1, (252, 236, 214))):
        x = 60 + col * 600
        p.draw.rectangle((x, y, x + 560, y + 520), fill=tint)
        p.text((x + 25, y + 20), " ".join(p.take(2)).title(), font("DejaVuSans-Bold.ttf", 48), (40, 40, 60))
        p.paragraph(x + 25, y + 100, x + 540, 11, font("DejaVuSans.ttf", 28), (30, 30, 30))
    y += 560
    p.draw.rectangle((60, y, W - 60, y + 90), fill=(170, 30, 60))
    p.text((90, y + 18), "Call now for details", font("DejaVuSans-Bold.ttf", 48), (255, 240, 240))
    y += 130
    p.paragraph(80, y, W - 80, 8, font("DejaVuSans.ttf", 30), (30, 30, 30))
    return p


def handwriting(seed):
    p = Page(seed, paper=(252, 252, 247))
    for ly in range(160, H, 64):
        p.draw.line([(0, ly), (W, ly)], fill=(160, 195, 235), width=2)
    p.draw.line([(150, 0), (150, H)], fill=(235, 120, 120), width=2)
    pens = [(20, 40, 150), (20, 20, 20), (180, 20, 30), (20, 110, 50)]
    layer = Image.new("L", (W, H), 0)
    colors = Image.new("RGB", (W, H), (0, 0, 0))
    d = ImageDraw.Draw(layer)
    dc = ImageDraw.Draw(colors)
    f = font("DejaVuSans-Oblique.ttf", 44)
    line = 0
    for ly in range(160 + 64, H - 64, 64):
        pen = pens[(line // 4) % len(pens)]
        s = " ".join(p.take(5))
        d.text((180, ly - 50), s, font=f, fill=255)
        dc.rectangle((0, ly - 64, W, ly), fill=pen)
        p.drawn += s.split()
        line += 1
    # Wobble the writing like a hand, thin its strokes like a pen.
    a = np.asarray(layer).astype(np.float32)
    yy, xx = np.mgrid[0:H, 0:W]
    sx = (xx + 3 * np.sin(yy / 11.0) + 2 * np.sin(xx / 23.0)).clip(0, W - 1).astype(int)
    sy = (yy + 3 * np.sin(xx / 17.0)).clip(0, H - 1).astype(int)
    a = a[sy, sx]
    alpha = Image.fromarray(a.astype(np.uint8)).filter(ImageFilter.MinFilter(3))
    p.img.paste(colors, (0, 0), alpha)
    p.draw = ImageDraw.Draw(p.img)
    # Pencil: a faint sketch in the margin.
    for k in range(12):
        p.draw.line([(20 + k * 9, 1300), (70 + k * 9, 1560)], fill=(150, 150, 150), width=1)
    return p


PAGES = [("book", book), ("chelsea", photo("chelsea")), ("coffee", photo("coffee")),
         ("chelsea_native", photo("chelsea", 0)), ("coffee_native", photo("coffee", 0)),
         ("astronaut", photo("astronaut")), ("magazine", magazine), ("map", map_page),
         ("chart", chart), ("brochure", brochure), ("handwriting", handwriting)]


def scanned(img, dpi, seed):
    """The drawing as a scanner at dpi gives it: resampled, blurred, tinted,
    noisy, with the dark edge of the scanner bed along one side."""
    w, h = img.size
    if dpi != 300:
        img = img.resize((round(w * dpi / 300), round(h * dpi / 300)), Image.LANCZOS)
    ref = img
    img = img.filter(ImageFilter.GaussianBlur(0.8 * dpi / 300 + 0.3))
    a = np.asarray(img).astype(np.float32)
    a = a * np.array([0.97, 0.96, 0.93], np.float32) + 2
    a += np.random.RandomState(seed).normal(0, 3.5, a.shape).astype(np.float32)
    edge = max(4, round(14 * dpi / 300))
    a[:, :edge] = 25 + np.random.RandomState(seed + 1).normal(0, 4, a[:, :edge].shape)
    return ref, Image.fromarray(np.clip(a + 0.5, 0, 255).astype(np.uint8), "RGB")


def main():
    out = sys.argv[1]
    only = sys.argv[2:] or None
    os.makedirs(out, exist_ok=True)
    for n, (name, make) in enumerate(PAGES):
        if only and name not in only:
            continue
        p = make(n + 1)
        p.img.save(os.path.join(out, name + ".orig.ppm"))
        with open(os.path.join(out, name + ".words"), "w") as f:
            f.write("\n".join(p.drawn) + "\n")
        for dpi in (300, 150, 100):
            ref, scan = scanned(p.img, dpi, 7 * n + dpi)
            ref.save(os.path.join(out, "%s-%d.ref.ppm" % (name, dpi)))
            scan.save(os.path.join(out, "%s-%d.ppm" % (name, dpi)))
            if dpi == 300:
                buf = io.BytesIO()
                scan.save(buf, "JPEG", quality=50)
                Image.open(io.BytesIO(buf.getvalue())).convert("RGB").save(
                    os.path.join(out, "%s-jpeg50.ppm" % name))
                ref.save(os.path.join(out, "%s-jpeg50.ref.ppm" % name))


WORDS = words_of(TEXT)

if __name__ == "__main__":
    main()
