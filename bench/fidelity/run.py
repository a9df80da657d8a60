#!/usr/bin/python3
# The fidelity benchmark: each page of make_pages.py coded by pnmtolumo and,
# at the same bytes and at quality 75, by cjpeg, opj_compress, cwebp and
# avifenc; each result measured against the scan it was made from by butteraugli
# (max and 3-norm, libjxl's butteraugli_main), SSIM of luminance and the OCR
# word recall of tesseract. Prints a Markdown table; writes crops
# (original | pnmtolumo | JPEG at the same bytes) to OUT/crops/.
# Usage: run.py BUILD_DIR OUT_DIR [PAGE...]   (bench/fidelity.sh installs the tools)
import collections
import concurrent.futures as cf
import json
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT_PAGES = {"book", "magazine", "map", "chart", "brochure", "handwriting"}
# The part of each page (at 300 dpi: x, y, width, height) its crop shows.
CROP = {"book": (160, 1000, 420, 300), "map": (300, 560, 420, 300), "magazine": (90, 560, 420, 300),
        "chart": (150, 300, 420, 300), "brochure": (40, 380, 420, 300),
        "handwriting": (150, 200, 420, 300), "chelsea": (300, 150, 420, 300)}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def size(path):
    return os.path.getsize(path)


def load(path):
    return np.asarray(Image.open(path).convert("RGB"))


def butteraugli(ref, dist):
    out = run(["butteraugli_main", ref, dist, "--pnorm", "3"]).stdout.decode()
    nums = re.findall(r"[-+0-9.eE]+", out)
    return float(nums[0]), float(re.search(r"3-norm:\s*([0-9.eE+-]+)", out).group(1))


def ssim(ref, dist):
    from skimage.metrics import structural_similarity
    wt = np.array([0.299, 0.587, 0.114])
    a = load(ref) @ wt
    b = load(dist) @ wt
    return structural_similarity(a, b, data_range=255)


def recall(words_file, img, work):
    want = collections.Counter(w.strip(".,;:").lower() for w in open(words_file).read().split())
    if not want:
        return None
    png = work + ".ocr.png"
    Image.open(img).save(png)
    got = run(["tesseract", png, "-", "--psm", "3"], env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    have = collections.Counter(re.sub(r"[^a-z]", "", w.lower())
                               for w in got.decode(errors="replace").split())
    hit = sum(min(n, have[w]) for w, n in want.items())
    return 100.0 * hit / sum(want.values())


def at_bytes(encode, lo, hi, target):
    """The largest quality in [lo, hi] whose file is at most target bytes
    (or the smallest quality's file); encode(q) writes and returns a path."""
    best = None
    while lo <= hi:
        mid = (lo + hi) // 2
        path = encode(mid)
        if size(path) <= target:
            best, lo = mid, mid + 1
        else:
            hi = mid - 1
    return encode(best if best is not None else 0 if lo == 0 else 1)


def codecs(src, work):
    """Encoders: name -> function(quality or None for q75, target) -> decoded ppm."""
    def jpeg(q):
        out = "%s.jpg%d" % (work, q)
        run(["cjpeg", "-quality", str(q), "-outfile", out, src])
        return out

    def jpeg_dec(path):
        run(["djpeg", "-outfile", path + ".ppm", path])
        return path + ".ppm"

    def webp(q):
        out = "%s.webp%d" % (work, q)
        run(["cwebp", "-quiet", "-q", str(q), src, "-o", out])
        return out

    def webp_dec(path):
        run(["dwebp", "-quiet", path, "-ppm", "-o", path + ".ppm"])
        return path + ".ppm"

    def avif(q):
        # avifenc's quantizer: 0 best, 63 worst; q here runs the other way.
        out = "%s.q%d.avif" % (work, q)
        qz = 63 - q
        png = work + ".src.png"
        if not os.path.exists(png):
            Image.open(src).save(png)
        run(["avifenc", "-s", "6", "-j", "1", "--min", str(qz), "--max", str(qz),
             "--minalpha", "0", "--maxalpha", "0", png, out])
        return out

    def avif_dec(path):
        run(["avifdec", "-j", "1", path, path + ".png"])
        Image.open(path + ".png").convert("RGB").save(path + ".ppm")
        return path + ".ppm"

    def jp2(ratio):
        out = "%s.r%g.jp2" % (work, ratio)
        run(["opj_compress", "-i", src, "-o", out, "-r", "%g" % ratio])
        return out

    def jp2_dec(path):
        run(["opj_decompress", "-i", path, "-o", path + ".ppm"])
        return path + ".ppm"

    raw = size(src)
    return {
        "cjpeg": (lambda t: jpeg_dec(at_bytes(jpeg, 1, 95, t)), lambda: jpeg_dec(jpeg(75))),
        "cwebp": (lambda t: webp_dec(at_bytes(webp, 0, 100, t)), lambda: webp_dec(webp(75))),
        "avifenc": (lambda t: avif_dec(at_bytes(avif, 0, 63, t)), lambda: avif_dec(avif(40))),
        "opj_compress": (lambda t: jp2_dec(jp2(max(1.0, raw / t))), None),
    }


def measure(page, variant, build, out):
    src = os.path.join(out, "%s-%s.ppm" % (page, variant))
    # The scan a codec is given is the original it is judged against.
    ref = src
    words = os.path.join(out, page + ".words")
    work = os.path.join(out, "work", "%s-%s" % (page, variant))
    dpi = {"300": 300, "150": 150, "100": 100, "jpeg50": 300}[variant]
    rows = []

    def row(codec, setting, coded_bytes, decoded):
        bmax, b3 = butteraugli(ref, decoded)
        r = recall(words, decoded, decoded) if page in TEXT_PAGES else None
        rows.append(dict(page=page, variant=variant, codec=codec, setting=setting,
                         bytes=coded_bytes, bmax=bmax, b3=b3, ssim=ssim(ref, decoded), ocr=r))

    lumo = work + ".lumo"
    verbose = run([os.path.join(build, "pnmtolumo"), "-v", "-dpi", str(dpi), src, lumo]).stderr.decode()
    kind = re.search(r": (\w+) page from", verbose).group(1)
    run([os.path.join(build, "lumotopnm"), "-1", lumo, work + ".lumo.ppm"])
    target = size(lumo)
    row("pnmtolumo", kind, target, work + ".lumo.ppm")
    for name, (same, q75) in codecs(src, work).items():
        dec = same(target)
        coded = dec[:-4]
        row(name, "same bytes", size(coded), dec)
        if q75 and name == "cjpeg":
            dec = q75()
            row(name, "q75", size(dec[:-4]), dec)
    rows.append(dict(page=page, variant=variant, codec="original", setting="", bytes=size(src),
                     bmax=0, b3=0, ssim=1, ocr=recall(words, src, work + ".src") if page in TEXT_PAGES else None))
    return rows


def crop(page, variant, out, rows):
    ref = load(os.path.join(out, "%s-%s.ppm" % (page, variant)))
    lumo = load(os.path.join(out, "work", "%s-%s.lumo.ppm" % (page, variant)))
    jpeg = [r for r in rows if r["codec"] == "cjpeg" and r["setting"] == "same bytes"]
    h, w = ref.shape[:2]
    scale = {"300": 1, "150": 0.5, "100": 1 / 3, "jpeg50": 1}[variant]
    x0, y0, cw, ch = CROP.get(page, (w // 4, h // 3, 300, 300))
    cx, cy = int(x0 * scale), int(y0 * scale)
    cw, ch = min(int(cw * scale), w - cx), min(int(ch * scale), h - cy)
    parts = [ref[cy:cy + ch, cx:cx + cw]]
    parts.append(lumo[cy:cy + ch, cx:cx + cw])
    jpath = [f for f in os.listdir(os.path.join(out, "work"))
             if f.startswith("%s-%s.jpg" % (page, variant)) and f.endswith(".ppm")]
    if jpeg and jpath:
        # The file of the same bytes is the one whose size was recorded.
        for f in jpath:
            if size(os.path.join(out, "work", f[:-4])) == jpeg[0]["bytes"]:
                parts.append(load(os.path.join(out, "work", f))[cy:cy + ch, cx:cx + cw])
                break
    sep = np.full((ch, 6, 3), 255, np.uint8)
    strip = np.concatenate([x for p in parts for x in (p, sep)][:-1], axis=1)
    os.makedirs(os.path.join(out, "crops"), exist_ok=True)
    Image.fromarray(strip).save(os.path.join(out, "crops", "%s-%s.png" % (page, variant)))


def main():
    build, out = sys.argv[1], sys.argv[2]
    pages = sys.argv[3:]
    os.makedirs(os.path.join(out, "work"), exist_ok=True)
    if not os.path.exists(os.path.join(out, "book-300.ppm")):
        run(["/usr/bin/python3", os.path.join(HERE, "make_pages.py"), out])
    from make_pages import PAGES
    names = pages or [n for n, _ in PAGES]
    jobs = [(p, v) for p in names for v in ("300", "150", "100", "jpeg50")]
    rows = []
    with cf.ProcessPoolExecutor(max_workers=int(os.environ.get("JOBS", os.cpu_count()))) as ex:
        futs = {ex.submit(measure, p, v, build, out): (p, v) for p, v in jobs}
        for f in cf.as_completed(futs):
            p, v = futs[f]
            r = f.result()
            rows += r
            crop(p, v, out, r)
    json.dump(rows, open(os.path.join(out, "results.json"), "w"), indent=1)
    print("| page | variant | codec | setting | bytes | butteraugli max | 3-norm | SSIM | OCR % |")
    print("|---|---|---|---|---|---|---|---|---|")
    order = {"original": 0, "pnmtolumo": 1, "cjpeg": 2, "opj_compress": 3, "cwebp": 4, "avifenc": 5}
    for r in sorted(rows, key=lambda r: (names.index(r["page"]), jobs.index((r["page"], r["variant"])),
                                         order[r["codec"]], r["setting"])):
        ocr = "" if r["ocr"] is None else "%.1f" % r["ocr"]
        print("| %s | %s | %s | %s | %d | %.2f | %.2f | %.4f | %s |" % (
            r["page"], r["variant"], r["codec"], r["setting"], r["bytes"], r["bmax"], r["b3"],
            r["ssim"], ocr))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    main()
