"""Lumo pages in Pillow: ``import lumo.pillow`` registers the format.

    >>> import lumo.pillow
    >>> from PIL import Image
    >>> im = Image.open("page.lumo")        # size and mode only: nothing decoded
    >>> im.draft("RGB", (im.width // 4, im.height // 4))   # a quarter, rendered small
    >>> im.save("thumb.png")                # load() renders
    >>> Image.open("scan.ppm").save("scan.lumo", dpi=300, quality=90)

Files ending in ``.lumo``, ``.pm44`` and ``.bm44`` open as format "LUMO".
Mode "1" is a bilevel page, "RGB" any other (``draft("L", ...)`` renders
gray instead); the pixels are those ``lumotopnm -1`` writes, so that
``Image.open(page).save("page.ppm")`` writes its very bytes. A bilevel page
drafted smaller is "L", with the gray levels lumotopnm writes as PGM. Saving as "LUMO" encodes
mode "1" as a bilevel page and "L" or "RGB" as a scanned page (as pnmtolumo
does; ``dpi``, ``quality``, ``kind``, ``annotation`` are passed on); a name
ending in ``.pm44`` or ``.bm44`` makes a stand-alone wavelet image.

PGM and PPM files whose sample maximum is below 255 open with that maximum
in ``im.info["maxval"]``, so that saving them as "LUMO" gives the bytes
pnmtolumo makes of the same file (which scales such samples its own way).
"""
from __future__ import annotations

import os
from typing import Any, Optional, Tuple

import numpy as np
from PIL import Image, ImageFile, PpmImagePlugin

import lumo

__all__ = ["LumoImageFile", "register"]

_MAGIC = b"QZ&XFORM"
_EXTENSIONS = (".lumo", ".pm44", ".bm44")


def _accept(prefix: bytes) -> bool:
    return prefix[:8] == _MAGIC


def _scaled(n: int, width: int, height: int, dpi: int) -> Tuple[int, int]:
    """The size of a rendering at 1/n, as the library computes it."""
    scale = dpi / n
    return max(1, int(scale * width / dpi)), max(1, int(scale * height / dpi))


def _set_mode(im: Image.Image, mode: str) -> None:
    # Pillow 10 made mode a read-only property over _mode.
    if isinstance(getattr(type(im), "mode", None), property):
        im._mode = mode
    else:
        im.mode = mode


class LumoImageFile(ImageFile.ImageFile):
    """A Lumo page or wavelet image; rendered by ``load()`` at the drafted size."""

    format = "LUMO"
    format_description = "Lumo document page"
    #: Threads that load() decodes and renders with (0: as many as the CPU
    #: affinity mask and quota allow); set on the class or on one image.
    threads = 0

    def _open(self) -> None:
        self._data = self.fp.read()
        info = lumo.probe(self._data)
        self.lumo_info = info
        self._subsample = 1
        self._size = (info.width, info.height)
        # What lumotopnm writes: PBM for a bilevel page, PPM for all else.
        mode = "1" if info.kind == "bilevel" else "RGB"
        _set_mode(self, mode)
        self._native_mode = mode
        self.info["dpi"] = (info.dpi, info.dpi)
        self.info["gamma"] = info.gamma
        self.tile: list = []

    def draft(self, mode: Optional[str], size: Optional[Tuple[int, int]]) -> Any:
        """Picks the largest subsample whose rendering is at least ``size``;
        ``mode`` "L" or "RGB" renders straight into that mode."""
        if self.im is not None:  # type: ignore[has-type]
            return None
        info = self.lumo_info
        n = 1
        if size is not None:
            want_w, want_h = max(1, size[0]), max(1, size[1])
            while n < 64:
                w, h = _scaled(n + 1, info.width, info.height, info.dpi)
                if w < want_w or h < want_h:
                    break
                n += 1
        self._subsample = n
        w, h = _scaled(n, info.width, info.height, info.dpi)
        self._size = (w, h)
        new_mode = self._native_mode
        if new_mode == "1" and n > 1:
            new_mode = "L"
        if mode in ("L", "RGB") and new_mode != "1":
            new_mode = mode
        _set_mode(self, new_mode)
        box = (0, 0, min(w, info.width / n), min(h, info.height / n))
        return new_mode, box

    def load(self) -> Any:
        if self.im is None:  # type: ignore[has-type]
            page = lumo.open(self._data, threads=self.threads)
            try:
                if self.mode == "RGB":
                    pixels = page.render(subsample=self._subsample, mode="RGB")
                    rendered = Image.fromarray(pixels, "RGB")
                else:
                    pixels = page.render(subsample=self._subsample, mode="L")
                    rendered = Image.fromarray(pixels, "L")
                    if self.mode == "1":
                        rendered = rendered.convert("1", dither=Image.Dither.NONE)
            finally:
                page.close()
            self.im = rendered.im
            self._size = rendered.size
            self._data = b""
        return Image.Image.load(self)


def _pnm_samples(im: Image.Image) -> Tuple[np.ndarray, Optional[int]]:
    """The samples of a PGM or PPM file and its maximum (None: 255), for the
    encoders to take them as pnmtolumo takes the file.

    Pillow scales the samples s of a file of maximum m below 255 to
    round(255 s / m), which keeps them apart, so they come back exactly."""
    a = np.asarray(im)
    m = im.info.get("maxval")
    if not m or m >= 255 or im.mode not in ("L", "RGB"):
        return a, None
    return np.rint(a.astype(np.float64) * m / 255.0).astype(np.uint8), int(m)


def _save(im: Image.Image, fp: Any, filename: Any) -> None:
    opts = im.encoderinfo
    dpi = opts.get("dpi", im.info.get("dpi", 300))
    if isinstance(dpi, (tuple, list)):
        dpi = dpi[0]
    dpi = int(round(float(dpi)))
    annotation = opts.get("annotation")
    name = os.fsdecode(filename) if isinstance(filename, (str, bytes, os.PathLike)) else ""
    wavelet = name.lower().endswith((".pm44", ".bm44"))
    if im.mode == "1":
        if wavelet:
            raise OSError("a bilevel image cannot be saved as a wavelet image")
        data = lumo.encode_bilevel(~np.asarray(im), dpi=dpi, annotation=annotation)
    elif im.mode in ("L", "RGB"):
        pixels, maxval = _pnm_samples(im)
        if wavelet:
            data = lumo.encode_photo(pixels, iw44=True, dpi=dpi, maxval=maxval,
                                     chroma="none" if name.lower().endswith(".bm44") else
                                     opts.get("chroma", "normal"))
        else:
            data = lumo.encode_scan(pixels, dpi=dpi, quality=opts.get("quality"),
                                    kind=opts.get("kind", "auto"), annotation=annotation,
                                    maxval=maxval)
    else:
        raise OSError("cannot write mode %s as LUMO (convert to 1, L or RGB)" % im.mode)
    fp.write(data)


class _PpmWithMaxval(PpmImagePlugin.PpmImageFile):
    """Pillow's PGM and PPM reader, keeping the file's sample maximum."""

    def _open(self) -> None:
        super()._open()
        for tile in self.tile:
            args = tile[-1]
            if isinstance(args, tuple) and len(args) == 2 and isinstance(args[1], int):
                self.info["maxval"] = args[1]
            elif isinstance(args, tuple) and args[:1] and args[0] in ("L", "RGB"):
                self.info.setdefault("maxval", 255)


def register() -> None:
    """Registers the format with Pillow (done on import)."""
    Image.register_open(LumoImageFile.format, LumoImageFile, _accept)
    Image.register_save(LumoImageFile.format, _save)
    Image.register_extensions(LumoImageFile.format, list(_EXTENSIONS))
    Image.register_mime(LumoImageFile.format, "image/x-lumo")
    Image.register_open(PpmImagePlugin.PpmImageFile.format, _PpmWithMaxval,
                        PpmImagePlugin._accept)


register()
