"""Fixtures: the repository's programs (to compare with), its sample pages and
small synthetic scans made here.

The programs are taken from $LUMO_BUILD (a CMake build folder holding
lumotopnm and pnmtolumo; an error when it lacks them), else from build/ at
the top of the repository (the tests that need them are skipped without).
"""
import os
import pathlib
import subprocess

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = REPO / "samples"


def _build_dir():
    given = os.environ.get("LUMO_BUILD")
    folder = pathlib.Path(given) if given else REPO / "build"
    missing = [p for p in ("lumotopnm", "pnmtolumo") if not (folder / p).is_file()]
    if missing and given:
        raise RuntimeError("LUMO_BUILD=%s has no %s" % (given, " or ".join(missing)))
    return None if missing else folder


BUILD = _build_dir()


class Programs:
    def __init__(self, folder):
        self.folder = folder

    def run(self, program, *args, stdin=None):
        r = subprocess.run([str(self.folder / program), *map(str, args)], input=stdin,
                           capture_output=True)
        if r.returncode:
            raise AssertionError("%s %s failed: %s" % (program, args, r.stderr.decode()))
        return r.stdout

    def lumotopnm(self, *args):
        """What lumotopnm writes to standard output for these arguments."""
        return self.run("lumotopnm", *args)

    def pnmtolumo(self, *args, data=None):
        """The file pnmtolumo writes for the arguments (its input on stdin when data)."""
        if data is not None:
            return self.run("pnmtolumo", *args, "-", "-", stdin=data)
        return self.run("pnmtolumo", *args, "-")


@pytest.fixture(scope="session")
def programs():
    if BUILD is None:
        pytest.skip("lumotopnm and pnmtolumo not built (set LUMO_BUILD or build into build/)")
    return Programs(BUILD)


def read_pnm(data):
    """(magic, maxval, pixels) of a raw PBM, PGM or PPM file; PBM pixels True black."""
    fields, pos = [], 2
    magic = data[:2]
    want = 2 if magic == b"P4" else 3
    while len(fields) < want:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    pos += 1
    w, h = fields[0], fields[1]
    body = np.frombuffer(data, np.uint8, offset=pos)
    if magic == b"P4":
        bits = np.unpackbits(body.reshape(h, -1), axis=1)[:, :w]
        return magic, 1, bits.astype(bool)
    shape = (h, w, 3) if magic == b"P6" else (h, w)
    return magic, fields[2], body[:int(np.prod(shape))].reshape(shape)


def pnm_bytes(pixels, maxval=255):
    """A raw PGM or PPM file of uint8 samples (or PBM of a bool array, True black)."""
    h, w = pixels.shape[:2]
    if pixels.dtype == bool:
        return b"P4\n%d %d\n" % (w, h) + np.packbits(pixels, axis=1).tobytes()
    magic = b"P6" if pixels.ndim == 3 else b"P5"
    return magic + b"\n%d %d\n%d\n" % (w, h, maxval) + pixels.astype(np.uint8).tobytes()


def synthetic_scan(width=420, height=300, seed=1, color=True):
    """A page of dark glyph-like strokes in lines over paper, with a colored picture."""
    rng = np.random.default_rng(seed)
    page = np.full((height, width, 3), 246, np.uint8)
    y = np.arange(height)[:, None]
    x = np.arange(width)[None, :]
    # A picture in the lower right: smooth colors the analysis keeps as background.
    py, px = slice(height // 2, height - 20), slice(width // 2, width - 20)
    page[py, px, 0] = (60 + 120 * np.sin(x[:, px] / 17.0) ** 2 + 0 * y[py]).astype(np.uint8)
    page[py, px, 1] = (90 + 100 * np.cos(y[py] / 23.0) ** 2 + 0 * x[:, px]).astype(np.uint8)
    page[py, px, 2] = 140
    # Lines of "words": small dark strokes in rows.
    for row in range(20, height // 2, 18):
        col = 20
        while col < width - 30:
            for _ in range(rng.integers(2, 7)):
                gw, gh = rng.integers(3, 8), rng.integers(7, 12)
                page[row:row + gh, col:col + 2] = 20
                page[row:row + 2, col:col + gw] = 20
                page[row + gh - 2:row + gh, col:col + gw] = 20
                col += gw + 2
            col += 8
    return page if color else page[:, :, 1].copy()


@pytest.fixture(scope="session")
def scan_rgb():
    return synthetic_scan()


@pytest.fixture(scope="session")
def scan_gray():
    return synthetic_scan(color=False, seed=2)
