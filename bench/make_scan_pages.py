#!/usr/bin/python3
# Draws color test pages like 300 dpi scans: real text in real fonts on
# tinted, uneven paper, with colored headings, links, a shaded box, inverse
# text on a dark bar and a picture, then blurred and noised like a scanner.
# Writes OUT/NAME.ppm and OUT/NAME.words (the words drawn, one a line).
# Usage: make_scan_pages.py OUT_DIR [TEXT_FILE]   (needs python3-pil, numpy)
import os
import random
import re
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
W, H = 2550, 3300  # letter size at 300 dpi


def font(name, px):
    return ImageFont.truetype(FONTS + name, px)


def words_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [w for w in re.split(r"\s+", text) if w]


class Page:
    def __init__(self, seed, words):
        self.rng = random.Random(seed)
        self.words = words
        self.pos = self.rng.randrange(len(words) // 2)
        self.drawn = []
        # Tinted paper, darker toward one corner, with a faint stain.
        y, x = np.mgrid[0:H, 0:W].astype(np.float32)
        shade = 1.0 - 0.06 * (x / W) - 0.05 * (y / H)
        tint = np.array([246, 240, 226], np.float32)
        paper = tint[None, None, :] * shade[:, :, None]
        self.img = Image.fromarray(np.clip(paper, 0, 255).astype(np.uint8), "RGB")
        self.draw = ImageDraw.Draw(self.img)

    def next_words(self, n):
        out = []
        for _ in range(n):
            out.append(self.words[self.pos % len(self.words)])
            self.pos += 1
        return out

    def paragraph(self, x0, y0, x1, lines, fnt, color, leading=1.35, record=True):
        """Fills lines of text between x0 and x1; returns the next y."""
        size = fnt.size
        y = y0
        for _ in range(lines):
            x = x0
            line = []
            while True:
                w = self.words[self.pos % len(self.words)]
                wl = self.draw.textlength(w + " ", font=fnt)
                if x + wl > x1 and line:
                    break
                line.append(w)
                self.pos += 1
                x += wl
            self.draw.text((x0, y), " ".join(line), font=fnt, fill=color)
            if record:
                self.drawn += line
            y += int(size * leading)
        return y

    def heading(self, x, y, text, fnt, color):
        self.draw.text((x, y), text, font=fnt, fill=color)
        self.drawn += text.split()

    def picture(self, x0, y0, w, h, seed):
        """A photograph-like picture: sky, hills, a sun, foliage texture."""
        r = np.random.RandomState(seed)
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        img = np.zeros((h, w, 3), np.float32)
        sky = np.array([120, 160, 215], np.float32) * (0.75 + 0.25 * yy[:, :, None] / h)
        img[:] = sky
        # Rolling hills from a few sines, with grass texture below them.
        ridge = h * (0.55 + 0.08 * np.sin(xx[0] / 97.0) + 0.05 * np.sin(xx[0] / 41.0 + 1.3))
        ground = yy > ridge[None, :]
        noise = np.zeros((h, w), np.float32)
        for octave in range(5):
            s = 2 ** (octave + 2)
            small = r.rand(h // s + 2, w // s + 2).astype(np.float32)
            big = np.kron(small, np.ones((s, s), np.float32))[:h, :w]
            noise += big / (octave + 1)
        noise /= noise.max()
        grass = np.stack([60 + 70 * noise, 110 + 80 * noise, 40 + 30 * noise], axis=2)
        img[ground] = grass[ground]
        # A sun with a soft glow.
        cx, cy = w * 0.75, h * 0.22
        d = np.sqrt((xx - cx) ** 2 + (yy - cy) ** 2)
        glow = np.clip(1.0 - d / (h * 0.25), 0, 1)[:, :, None]
        img = img * (1 - glow) + np.array([255, 240, 180], np.float32) * glow
        img[d < h * 0.07] = [255, 250, 220]
        # A tree: trunk and a textured crown.
        tx = int(w * 0.25)
        img[int(h * 0.35):int(h * 0.8), tx - 12:tx + 12] = [90, 60, 30]
        crown = ((xx - tx) ** 2 / (w * 0.12) ** 2 + (yy - h * 0.33) ** 2 / (h * 0.2) ** 2) < 1
        leaves = np.stack([30 + 60 * noise, 80 + 90 * noise, 25 + 30 * noise], axis=2)
        img[crown] = leaves[crown]
        pic = Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")
        self.img.paste(pic, (x0, y0))

    def scanned(self, blur=1.0, noise=4.0, seed=0):
        img = self.img.filter(ImageFilter.GaussianBlur(blur))
        a = np.asarray(img).astype(np.float32)
        a += np.random.RandomState(seed).normal(0, noise, a.shape).astype(np.float32)
        return Image.fromarray(np.clip(a + 0.5, 0, 255).astype(np.uint8), "RGB")


def article(words, seed):
    """A magazine-like page: every element the issue names."""
    p = Page(seed, words)
    serif, sans = "DejaVuSerif.ttf", "DejaVuSans.ttf"
    body = font(serif, 40)  # about 10 pt at 300 dpi
    p.heading(200, 160, "Terms and Conditions", font("DejaVuSans-Bold.ttf", 110), (170, 25, 30))
    y = p.paragraph(200, 330, 2350, 9, body, (25, 22, 20))
    p.heading(200, y + 30, "Basic Permissions", font("DejaVuSans-Bold.ttf", 64), (20, 60, 150))
    y = p.paragraph(200, y + 130, 2350, 6, body, (25, 22, 20))
    # Links in blue.
    y = p.paragraph(200, y + 20, 2350, 2, font(sans, 40), (30, 60, 190))
    # A shaded box with text in it.
    box = (200, y + 50, 2350, y + 50 + 520)
    p.draw.rectangle(box, fill=(214, 226, 238))
    p.heading(250, y + 80, "Note", font("DejaVuSans-Bold.ttf", 56), (120, 30, 110))
    p.paragraph(250, y + 170, 2300, 6, font(sans, 38), (30, 30, 40))
    y = box[3] + 60
    # Inverse text on a dark bar.
    bar = (200, y, 2350, y + 130)
    p.draw.rectangle(bar, fill=(38, 48, 110))
    p.heading(240, y + 30, "Conveying Verbatim Copies", font("DejaVuSans-Bold.ttf", 66),
              (245, 245, 240))
    y = bar[3] + 50
    # A picture with text beside it.
    p.picture(200, y, 1100, 800, seed)
    p.paragraph(1360, y, 2350, 16, font(serif, 40), (25, 22, 20))
    y += 840
    p.heading(200, y, "Figure 1: hills under the sun.", font("DejaVuSerif-Italic.ttf", 36),
              (90, 90, 90))
    y = p.paragraph(200, y + 80, 2350, 9, body, (25, 22, 20))
    return p


def letter(words, seed):
    """A text page: two columns of small print under red headings."""
    p = Page(seed, words)
    small = font("DejaVuSerif.ttf", 34)  # about 8.5 pt
    p.heading(200, 150, "Section Four", font("DejaVuSerif-Bold.ttf", 90), (150, 20, 20))
    y0 = 320
    for col in (0, 1):
        x0 = 200 + col * 1100
        y = y0
        for part in range(3):
            p.heading(x0, y, "Article %d" % (part + 1 + 3 * col), font("DejaVuSans-Bold.ttf", 48),
                      (170, 30, 30))
            y = p.paragraph(x0, y + 80, x0 + 1000, 18, small, (20, 20, 20))
            y += 40
    return p


def main():
    out = sys.argv[1]
    text = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/common-licenses/GPL-3"
    os.makedirs(out, exist_ok=True)
    words = words_of(text)
    for name, make, seed in (("article", article, 1), ("letter", letter, 2)):
        p = make(words, seed)
        p.scanned(blur=1.0, noise=4.0, seed=seed).save(os.path.join(out, name + ".ppm"))
        with open(os.path.join(out, name + ".words"), "w") as f:
            f.write("\n".join(p.drawn) + "\n")


if __name__ == "__main__":
    main()
