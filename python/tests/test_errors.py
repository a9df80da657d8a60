"""Failures become the package's exceptions, with the library's message."""
import numpy as np
import pytest

import lumo
from conftest import SAMPLES

COMPOUND = (SAMPLES / "compound.lumo").read_bytes()


@pytest.mark.parametrize("data", [
    b"",
    b"not a page at all",
    COMPOUND[:40],
    COMPOUND[:len(COMPOUND) // 2],
    COMPOUND[:30] + bytes(200) + COMPOUND[230:],
], ids=["empty", "text", "header", "half", "zeroed"])
def test_corrupt_data(data):
    try:
        page = lumo.open(data)
    except lumo.DataError as e:
        assert str(e)
        return
    # A page cut inside a later chunk may open; it still renders or fails cleanly.
    try:
        page.render(subsample=4)
    except lumo.LumoError as e:
        assert str(e)


@pytest.mark.parametrize("kw", [{"max_pixels": 10000}, {"max_wavelet_pixels": 100}])
def test_limits(kw):
    with pytest.raises(lumo.LimitError, match="limit") as e:
        lumo.open(COMPOUND, **kw)
    assert isinstance(e.value, lumo.DataError)
    lumo.open(COMPOUND, max_pixels=0, max_wavelet_pixels=0, max_work=0).render(subsample=12)


def test_rendering_over_the_pixel_limit():
    page = lumo.open(COMPOUND, max_pixels=3_000_000)
    with pytest.raises(lumo.LimitError):
        page.render(size=(3000, 3000))


def test_missing_file(tmp_path):
    with pytest.raises(lumo.FileError) as e:
        lumo.open(tmp_path / "missing.lumo")
    assert isinstance(e.value, OSError) and "missing.lumo" in str(e.value)


@pytest.mark.parametrize("kw,message", [
    ({"subsample": 0}, "subsampling"),
    ({"subsample": 2, "dpi": 50}, "at most one"),
    ({"size": (0, 10)}, "size"),
    ({"dpi": -1}, "resolution"),
    ({"layer": "text"}, "layer"),
    ({"mode": "CMYK"}, "mode"),
    ({"segment": (0, 0, 5000, 10)}, "segment"),
    ({"segment": (1, 2)}, "segment"),
    ({"out": np.zeros((3, 3, 3), np.uint8)}, "shape"),
    ({"subsample": 12, "out": np.zeros((137, 106), np.uint8)}, "shape"),
    ({"subsample": 12, "out": np.zeros((137, 106, 3), np.float32)}, "uint8"),
    ({"subsample": 12, "out": np.zeros((137, 106 * 2, 3), np.uint8)[:, ::2]}, "side by side"),
    ({"limit": 3}, "unexpected keyword"),
])
def test_bad_render_arguments(kw, message):
    page = lumo.open(COMPOUND)
    with pytest.raises((lumo.ArgumentError, TypeError), match=message):
        page.render(**kw)


def test_read_only_out():
    page = lumo.open(COMPOUND)
    out = np.zeros((137, 106, 3), np.uint8)
    out.flags.writeable = False
    with pytest.raises(lumo.ArgumentError, match="read-only"):
        page.render(subsample=12, out=out)


def test_nothing_to_render():
    page = lumo.open(SAMPLES / "bilevel.lumo")
    with pytest.raises(lumo.UnavailableError, match="Cannot render"):
        page.render(layer="background")


def test_open_needs_bytes_or_a_name():
    with pytest.raises(lumo.ArgumentError):
        lumo.open(12)
