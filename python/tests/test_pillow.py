"""The Pillow plugin: lazy open, draft, load and save against the programs."""
import io

import numpy as np
import pytest
from PIL import Image

import lumo
import lumo.pillow  # noqa: F401  (registers the format)
from conftest import SAMPLES, pnm_bytes, read_pnm, synthetic_scan
from test_render import PAGES, expected_gray


@pytest.mark.parametrize("name", PAGES)
def test_open_is_lazy_and_save_gives_lumotopnm_bytes(programs, tmp_path, name):
    im = Image.open(SAMPLES / name)
    info = lumo.probe(SAMPLES / name)
    assert im.format == "LUMO" and im.size == (info.width, info.height)
    assert im.im is None, "opening rendered the page"
    assert im.mode == ("1" if info.kind == "bilevel" else "RGB")
    want = programs.lumotopnm("-1", SAMPLES / name)
    suffix = ".pbm" if im.mode == "1" else ".ppm"
    im.save(tmp_path / ("out" + suffix))
    assert (tmp_path / ("out" + suffix)).read_bytes() == want


@pytest.mark.parametrize("name", ["compound.lumo", "bilevel.lumo", "photo.pm44"])
@pytest.mark.parametrize("mode", ["RGB", "L"])
def test_draft_renders_a_quarter(programs, name, mode):
    im = Image.open(SAMPLES / name)
    w, h = im.size
    im.draft(mode, (w // 4, h // 4))
    im.load()
    magic, maxval, pixels = read_pnm(programs.lumotopnm("-4", SAMPLES / name))
    got = np.asarray(im)
    if magic == b"P6":
        if mode == "L":
            pixels = lumo.open(SAMPLES / name).render(subsample=4, mode="L")
        np.testing.assert_array_equal(got, pixels)
    else:
        # A reduced mask has gray levels: "L" (or "RGB" when asked for).
        gray = expected_gray(magic, maxval, pixels)
        np.testing.assert_array_equal(got, gray if mode == "L" else np.dstack([gray] * 3))


def test_thumbnail():
    im = Image.open(SAMPLES / "compound.lumo")
    im.thumbnail((200, 200))
    assert max(im.size) == 200 and im.mode == "RGB"


def pnm_cases():
    scan = synthetic_scan(200, 150, seed=3)
    mask = scan[:, :, 0] < 100
    seven = (scan.astype(np.int64) * 7 // 255).astype(np.uint8)
    return [
        ("ppm", pnm_bytes(scan)),
        ("pgm", pnm_bytes(scan[:, :, 1])),
        ("pbm", pnm_bytes(mask)),
        ("ppm maxval 7", pnm_bytes(seven, maxval=7)),
        ("pgm maxval 7", pnm_bytes(seven[:, :, 0], maxval=7)),
        ("pgm maxval 100", pnm_bytes((scan[:, :, 1] * 100 // 255).astype(np.uint8), maxval=100)),
    ]


@pytest.mark.parametrize("name,data", pnm_cases(), ids=[n for n, _ in pnm_cases()])
@pytest.mark.parametrize("args,params", [([], {}), (["-dpi", "150", "-quality", "50"],
                                                    {"dpi": 150, "quality": 50})])
def test_save_gives_pnmtolumo_bytes(programs, name, data, args, params):
    if name == "pbm" and "-quality" in args:
        args, params = ["-dpi", "150"], {"dpi": 150}
    out = io.BytesIO()
    Image.open(io.BytesIO(data)).save(out, "LUMO", **params)
    assert out.getvalue() == programs.pnmtolumo(*args, data=data)


def test_save_wavelet_image(programs, tmp_path):
    scan = synthetic_scan(120, 90, seed=5)
    (tmp_path / "in.ppm").write_bytes(pnm_bytes(scan))
    Image.open(tmp_path / "in.ppm").save(tmp_path / "out.pm44")
    assert (tmp_path / "out.pm44").read_bytes() == programs.pnmtolumo("-iw44",
                                                                      tmp_path / "in.ppm")


def test_unsupported_mode():
    with pytest.raises(OSError, match="mode"):
        Image.new("CMYK", (4, 4)).save(io.BytesIO(), "LUMO")
