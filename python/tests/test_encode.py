"""The encoders against pnmtolumo: the same bytes for the same image and options."""
import numpy as np
import pytest

import lumo
from conftest import pnm_bytes, synthetic_scan

SCAN_CASES = [
    ([], {}),
    (["-dpi", "150", "-quality", "60"], {"dpi": 150, "quality": 60}),
    (["-photo"], {"kind": "photo"}),
    (["-compound", "-quality", "90"], {"kind": "compound", "quality": 90}),
    (["-slices", "60,80", "-chroma", "half"], {"slices": (60, 80), "chroma": "half"}),
]


@pytest.mark.parametrize("color", [True, False], ids=["ppm", "pgm"])
@pytest.mark.parametrize("args,kw", SCAN_CASES, ids=[" ".join(a) or "defaults" for a, _ in SCAN_CASES])
def test_scan_as_pnmtolumo(programs, scan_rgb, scan_gray, color, args, kw):
    image = scan_rgb if color else scan_gray
    assert lumo.encode_scan(image, **kw) == programs.pnmtolumo(*args, data=pnm_bytes(image))


def test_scan_defaults_analyse_the_page(scan_rgb):
    # The synthetic page has text and a picture: the analysis makes it compound.
    data = lumo.encode_scan(scan_rgb)
    assert lumo.encode_scan(scan_rgb, threads=1) == data == lumo.encode_scan(scan_rgb, threads=5)
    page = lumo.open(data, threads=1)
    assert page.info.kind == "compound"
    assert page.render().shape == scan_rgb.shape


def test_bilevel_true_is_black(programs):
    mask = np.zeros((70, 90), bool)
    mask[10:60, 20:25] = True
    mask[30:35, 10:80] = True
    data = lumo.encode_bilevel(mask, dpi=200)
    assert data == programs.pnmtolumo("-dpi", "200", data=pnm_bytes(mask))
    rendered = lumo.open(data).render(mode="L")
    np.testing.assert_array_equal(rendered == 0, mask)
    # uint8 masks count values below 128 as black.
    assert lumo.encode_bilevel(np.where(mask, 0, 255).astype(np.uint8), dpi=200) == data


@pytest.mark.parametrize("color", [True, False])
def test_photo_and_wavelet_images(programs, color):
    image = synthetic_scan(160, 120, seed=4, color=color)
    pnm = pnm_bytes(image)
    assert lumo.encode_photo(image, dpi=100) == programs.pnmtolumo("-photo", "-dpi", "100",
                                                                   data=pnm)
    assert lumo.encode_photo(image, iw44=True) == programs.pnmtolumo("-iw44", data=pnm)


def test_compound_with_mask_and_annotation(programs, tmp_path, scan_rgb):
    mask = scan_rgb[:, :, 0] < 100
    (tmp_path / "m.pbm").write_bytes(pnm_bytes(mask))
    (tmp_path / "bg.ppm").write_bytes(pnm_bytes(scan_rgb))
    (tmp_path / "anno.txt").write_text("(note \u00e9t\u00e9)")
    want = programs.pnmtolumo("-mask", tmp_path / "m.pbm", "-anno", tmp_path / "anno.txt",
                              "-fgcolor", "102030", tmp_path / "bg.ppm")
    got = lumo.encode_compound(mask, scan_rgb, annotation="(note \u00e9t\u00e9)",
                               fgcolor="102030")
    assert got == want
    assert lumo.open(got).annotation == "(note \u00e9t\u00e9)"


@pytest.mark.parametrize("call,message", [
    (lambda a: lumo.encode_scan(a.astype(np.float32)), "uint8"),
    (lambda a: lumo.encode_scan(a[:, :, :2]), "shape"),
    (lambda a: lumo.encode_scan(a, kind="text"), "kind"),
    (lambda a: lumo.encode_scan(a, dpi=10), "resolution"),
    (lambda a: lumo.encode_scan(a, quality=101), "quality"),
    (lambda a: lumo.encode_scan(a, slices=(80, 60)), "slice"),
    (lambda a: lumo.encode_scan(a, chroma="most"), "chroma"),
    (lambda a: lumo.encode_compound(a[:, :, 0] < 9, a, a, fgcolor=1), "exclude"),
    (lambda a: lumo.encode_bilevel(np.zeros((0, 4), bool)), "pixels"),
    (lambda a: lumo.encode_scan(a, threads=-1), "threads"),
    (lambda a: lumo.encode_scan(a, maxval=256), "maximum"),
])
def test_bad_arguments(scan_rgb, call, message):
    with pytest.raises(lumo.ArgumentError, match=message) as e:
        call(scan_rgb)
    assert isinstance(e.value, ValueError)


def test_strided_rgba_and_non_contiguous_input(scan_rgb):
    flipped = np.ascontiguousarray(scan_rgb[:, ::-1])
    assert lumo.encode_scan(scan_rgb[:, ::-1]) == lumo.encode_scan(flipped)
    alpha = np.arange(scan_rgb.size // 3, dtype=np.uint8).reshape(scan_rgb.shape[:2])
    assert lumo.encode_scan(np.dstack([scan_rgb, alpha])) == lumo.encode_scan(scan_rgb)
