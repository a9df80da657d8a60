"""Page.render against lumotopnm: the same pixels for the same request."""
import os
import threading

import numpy as np
import pytest

import lumo
from conftest import SAMPLES, read_pnm

PAGES = ["compound.lumo", "bilevel.lumo", "photo.lumo", "photo.pm44", "gray.bm44"]

# lumotopnm's options and the same request to Page.render.
REQUESTS = [
    (["-1"], {}),
    (["-3"], {"subsample": 3}),
    (["-scale", "75"], {"dpi": 75}),
    (["-size", "301x203"], {"size": (301, 203)}),
    # lumotopnm counts the segment's offset from the bottom-left corner.
    (["-2", "-segment", "120x80+30+40"], {"subsample": 2, "segment": (30, "40 from below", 120, 80)}),
    (["-1", "-black"], {"layer": "mask"}),
    (["-3", "-black"], {"subsample": 3, "layer": "mask"}),
    (["-4", "-foreground"], {"subsample": 4, "layer": "foreground"}),
    (["-2", "-background"], {"subsample": 2, "layer": "background"}),
]


def expected_gray(magic, maxval, pixels):
    """The gray rendering the library gives for what lumotopnm wrote."""
    if magic == b"P4":
        return np.where(pixels, 0, 255).astype(np.uint8)
    levels = pixels.astype(np.int64)
    return ((levels * 255 + maxval // 2) // maxval).astype(np.uint8)


@pytest.mark.parametrize("name", PAGES)
@pytest.mark.parametrize("args,request_", REQUESTS, ids=[" ".join(a) for a, _ in REQUESTS])
def test_same_pixels_as_lumotopnm(programs, name, args, request_):
    path = SAMPLES / name
    page = lumo.open(path)
    if "segment" in request_:
        x, _, w, h = request_["segment"]
        full_h = page.render_size(subsample=request_["subsample"])[1]
        request_ = dict(request_, segment=(x, full_h - 40 - h, w, h))
    try:
        written = programs.lumotopnm(*args, path)
    except AssertionError as e:
        # Nothing to render for lumotopnm: the same for the library.
        assert "Cannot render" in str(e)
        with pytest.raises(lumo.UnavailableError):
            page.render(**request_)
        return
    magic, maxval, pixels = read_pnm(written)
    rgb = page.render(**request_)
    assert page.render_size(**request_) == (rgb.shape[1], rgb.shape[0])
    if magic == b"P6":
        np.testing.assert_array_equal(rgb, pixels)
        r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
        luminance = ((77 * r + 150 * g + 29 * b + 128) >> 8).astype(np.uint8)
        np.testing.assert_array_equal(page.render(mode="L", **request_), luminance)
    else:
        gray = expected_gray(magic, maxval, pixels)
        np.testing.assert_array_equal(page.render(mode="L", **request_), gray)
        np.testing.assert_array_equal(rgb, np.repeat(gray[:, :, None], 3, axis=2))
    rgba = page.render(mode="RGBA", **request_)
    np.testing.assert_array_equal(rgba[..., :3], rgb)
    assert (rgba[..., 3] == 255).all()


@pytest.mark.parametrize("mode,channels", [("RGB", 3), ("L", 0), ("RGBA", 4)])
def test_render_into_a_view_of_a_larger_array(mode, channels):
    page = lumo.open(SAMPLES / "photo.lumo")
    want = page.render(subsample=4, mode=mode)
    h, w = want.shape[:2]
    big = np.full((h + 10, w + 7) + ((channels,) if channels else ()), 7, np.uint8)
    view = big[3:3 + h, 5:5 + w]
    assert page.render(subsample=4, mode=mode, out=view) is view
    np.testing.assert_array_equal(view, want)
    big[3:3 + h, 5:5 + w] = 7
    assert (big == 7).all(), "pixels written outside the view"


def test_info_and_annotation():
    page = lumo.open(SAMPLES / "compound.lumo")
    info = page.info
    assert (info.width, info.height, info.dpi, info.kind) == (1275, 1650, 150, "compound")
    assert info.layers == ("mask", "background", "foreground") and info.color
    assert page.annotation == "(sample compound page)"
    assert lumo.__version__ == lumo.library_version()
    assert lumo.open(SAMPLES / "photo.lumo").annotation == ""


@pytest.mark.parametrize("name", PAGES)
def test_probe_tells_what_open_tells(name):
    data = (SAMPLES / name).read_bytes()
    info = lumo.open(data).info
    assert lumo.probe(SAMPLES / name) == lumo.probe(data) == info
    with pytest.raises(lumo.UnavailableError):
        lumo.probe(data[:20])
    with pytest.raises(lumo.DataError):
        lumo.probe(b"P6\n1 1\n255\n" + bytes(30))


def test_bytes_and_file_give_the_same_page(tmp_path):
    data = (SAMPLES / "compound.lumo").read_bytes()
    odd_name = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"page\xff.lumo"))
    with open(odd_name, "wb") as f:
        f.write(data)
    want = lumo.open(data).render(subsample=6)
    for source in (bytearray(data), memoryview(data), str(SAMPLES / "compound.lumo"), odd_name):
        np.testing.assert_array_equal(lumo.open(source).render(subsample=6), want)
    assert lumo.probe(odd_name) == lumo.open(odd_name).info


def test_threads_render_one_page_at_once():
    page = lumo.open(SAMPLES / "compound.lumo")
    requests = [{"subsample": n, "threads": t} for n in (1, 2, 3, 5) for t in (0, 1, 3)]
    want = [page.render(subsample=r["subsample"]) for r in requests]
    got = [None] * len(requests)

    def work(i):
        got[i] = page.render(**requests[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def test_closing_a_page_while_threads_render_it():
    page = lumo.open(SAMPLES / "compound.lumo")
    want = page.render(subsample=1)
    results, errors = [], []

    def work():
        try:
            results.append(page.render(subsample=1))
        except lumo.ArgumentError as e:  # started after the close
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    page.close()
    for t in threads:
        t.join()
    assert len(results) + len(errors) == 4
    for r in results:
        np.testing.assert_array_equal(r, want)
    with pytest.raises(lumo.ArgumentError, match="closed"):
        page.render()


def test_progress_and_cancelling():
    page = lumo.open(SAMPLES / "compound.lumo")
    seen = []
    want = page.render(progress=seen.append)
    assert seen and seen == sorted(seen) and 0 <= seen[0] and seen[-1] <= 1
    with pytest.raises(lumo.CancelledError):
        page.render(progress=lambda done: True)

    def fails(done):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        page.render(progress=fails)
    np.testing.assert_array_equal(page.render(), want)  # the page stays usable
    with pytest.raises(lumo.CancelledError):
        lumo.encode_photo(want, progress=lambda done: True)
    with pytest.raises(lumo.ArgumentError):
        page.render(progress=3)


def test_stream_pieces_give_the_page():
    data = (SAMPLES / "compound.lumo").read_bytes()
    want = lumo.open(data).render(subsample=4)
    chunks, pages = [], 0
    with lumo.Stream() as stream:
        for at in range(0, len(data), 997):
            stream.feed(data[at:at + 997])
            chunks.append(stream.layer_chunks)
            page = stream.page()
            if page is not None:
                pages += 1
                assert page.render(subsample=4).shape == want.shape
        assert stream.complete and chunks == sorted(chunks) and pages
        np.testing.assert_array_equal(stream.page().render(subsample=4), want)
    with pytest.raises(lumo.ArgumentError, match="closed"):
        stream.feed(b"")
    with lumo.Stream() as stream:
        assert stream.page() is None
        with pytest.raises(lumo.DataError):
            stream.feed(b"P6\n1 1\n255\n" + bytes(30))
