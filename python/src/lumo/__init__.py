"""Lumo document pages as numpy arrays.

    >>> import lumo
    >>> page = lumo.open("page.lumo")
    >>> page.info.width, page.info.kind
    (2550, 'compound')
    >>> rgb = page.render(subsample=3)          # numpy uint8, shape (H, W, 3)
    >>> data = lumo.encode_scan(rgb, dpi=100)   # what pnmtolumo writes for it

Pixels are uint8 arrays with rows top first: (H, W, 3) for "RGB", (H, W, 4)
for "RGBA", (H, W) for "L" (0 black, 255 white). Failures raise LumoError or
one of its subclasses. The interpreter lock is released while a page decodes,
renders or encodes, and one page may be rendered from several threads at once.
``lumo.pillow`` registers the format with Pillow; ``python3 -m lumo convert``
converts many files at once.
"""
from __future__ import annotations

import builtins
import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _lumo
from ._errors import (ArgumentError, CancelledError, DataError, FileError, LimitError,
                      LumoError, OutOfMemoryError, UnavailableError)

__all__ = [
    "ArgumentError", "CancelledError", "DataError", "FileError", "Info", "LimitError",
    "LumoError", "OutOfMemoryError", "Page", "Stream", "UnavailableError", "encode_bilevel",
    "encode_compound",
    "encode_photo", "encode_scan", "library_version", "open", "probe",
]

__version__ = "1.0.0"

_KINDS = {1: "bilevel", 2: "photo", 3: "compound", 4: "wavelet", 5: "other"}
_LAYER_BITS = ((1, "mask"), (2, "background"), (4, "foreground"))
_RENDER_LAYERS = {"composite": 0, "mask": 1, "foreground": 2, "background": 3}
_CONTENTS = {1: "bilevel", 2: "gray", 3: "color"}
_CHROMA = {"none": 0, "half": 1, "normal": 2, "full": 3}
_SCAN_KINDS = {"auto": 0, "compound": 1, "photo": 2}
_GRAY, _RGB, _RGBA = 1, 3, 4

PathOrData = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview]
# Called with the fraction done, 0 to 1; a truthy return stops the call.
ProgressCallback = Callable[[float], Any]


def _progress(fn: Optional[ProgressCallback]) -> Optional[ProgressCallback]:
    if fn is not None and not callable(fn):
        raise ArgumentError("progress must be a callable or None")
    return fn


def library_version() -> str:
    """The version of the Lumo library inside the extension."""
    return _lumo.version()


@dataclass(frozen=True)
class Info:
    """What a page is, known without rendering it.

    ``kind`` is "bilevel", "photo", "compound", "wavelet" (a stand-alone
    wavelet image) or "other"; ``layers`` names the layers present ("mask",
    "background", "foreground"); ``color`` is true when the background or
    image has color; ``gamma`` is the gamma of the page's colors.
    """

    width: int
    height: int
    dpi: int
    gamma: float
    kind: str
    layers: Tuple[str, ...]
    color: bool
    version: int


def _info_of(t: Tuple[Any, ...]) -> Info:
    width, height, dpi, gamma, version, kind, layers, color = t
    return Info(width=width, height=height, dpi=dpi, gamma=gamma, kind=_KINDS.get(kind, "other"),
                layers=tuple(name for bit, name in _LAYER_BITS if layers & bit), color=bool(color),
                version=version)


def _data_or_path(source: PathOrData) -> Tuple[Optional[str], Any]:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return None, source
    if isinstance(source, (str, os.PathLike)):
        return os.fsdecode(source), None
    raise ArgumentError("expected a file name or bytes, not %s" % type(source).__name__)


def probe(data: PathOrData) -> Info:
    """Describes a page (size, resolution, kind, layers) from its bytes or file name.

    Only the chunk headers are read and nothing is decoded; bytes may be any
    start of the file that holds the page information (then kind, layers
    and color describe the layers whose first chunk is there). Raises
    UnavailableError for bytes that end before the page information.
    """
    path, buffer = _data_or_path(data)
    if path is not None:
        # Read, not mapped: a file cut short by another process while mapped
        # would end this one with SIGBUS.
        with builtins.open(path, "rb") as f:
            buffer = f.read()
    return _info_of(_lumo.probe(buffer))



def _limit(name: str, value: Optional[int]) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ArgumentError("%s must be a whole number of 0 or more (0: no limit)" % name)
    return value


def _threads(value: Optional[int]) -> int:
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ArgumentError("threads must be 0 (the library's choice) or more")
    return value


class Page:
    """A decoded page; made by :func:`lumo.open`.

    A page may be rendered from several threads at once. ``close()`` (or the
    end of a ``with`` block) frees it; renderings under way finish first.
    """

    def __init__(self, handle: Any, threads: int = 0) -> None:
        self._page = handle
        self._threads = threads
        self._info: Optional[Info] = None

    def __enter__(self) -> "Page":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Frees the page; later calls raise ArgumentError."""
        self._page.close()

    @property
    def closed(self) -> bool:
        return bool(self._page.closed)

    @property
    def info(self) -> Info:
        """The page's :class:`Info`."""
        if self._info is None:
            self._info = _info_of(self._page.info())
        return self._info

    @property
    def annotation(self) -> str:
        """The page's annotation text (its ANTa chunks), "" when it has none;
        bytes that are not UTF-8 become U+FFFD."""
        return self._page.annotation().decode("utf-8", "replace")

    def __repr__(self) -> str:
        if self.closed:
            return "<lumo.Page closed>"
        i = self.info
        return "<lumo.Page %s %dx%d at %d dpi>" % (i.kind, i.width, i.height, i.dpi)

    def _request(self, subsample: Optional[int], dpi: Optional[float],
                 size: Optional[Tuple[int, int]], layer: str,
                 segment: Optional[Tuple[int, int, int, int]],
                 threads: Optional[int] = None,
                 progress: Optional[ProgressCallback] = None) -> tuple:
        given = [n for n, v in (("subsample", subsample), ("dpi", dpi), ("size", size))
                 if v is not None]
        if len(given) > 1:
            raise ArgumentError("give at most one of subsample, dpi and size, not %s"
                                % " and ".join(given))
        if layer not in _RENDER_LAYERS:
            raise ArgumentError("layer must be one of %s, not %r"
                                % (", ".join(_RENDER_LAYERS), layer))
        scaling, sub, d, w, h = 0, 1, 0.0, 0, 0
        if subsample is not None:
            sub = _whole(subsample, "subsample")
        elif dpi is not None:
            scaling, d = 1, float(dpi)
        elif size is not None:
            w, h = _pair(size, "size")
            scaling = 2
        seg = None
        if segment is not None:
            try:
                x, y, sw, sh = segment
                seg = (_whole(x, "segment"), _whole(y, "segment"), _whole(sw, "segment"),
                       _whole(sh, "segment"))
            except (TypeError, ValueError):
                raise ArgumentError("segment must be (x, y, width, height)") from None
        threads = self._threads if threads is None else _threads(threads)
        return (_RENDER_LAYERS[layer], scaling, sub, d, w, h, seg, threads, _progress(progress))

    def render_size(self, *, subsample: Optional[int] = None, dpi: Optional[float] = None,
                    size: Optional[Tuple[int, int]] = None, layer: str = "composite",
                    segment: Optional[Tuple[int, int, int, int]] = None) -> Tuple[int, int]:
        """The (width, height) that :meth:`render` gives for the same arguments."""
        w, h = self._page.render_size(self._request(subsample, dpi, size, layer, segment))
        return w, h

    def render(self, *, subsample: Optional[int] = None, dpi: Optional[float] = None,
               size: Optional[Tuple[int, int]] = None, layer: str = "composite",
               segment: Optional[Tuple[int, int, int, int]] = None, mode: str = "RGB",
               out: Optional[np.ndarray] = None, threads: Optional[int] = None,
               progress: Optional[ProgressCallback] = None) -> np.ndarray:
        """Renders the page or one layer as a uint8 array, rows top first.

        Scaling: ``subsample=N`` (1/N of full resolution), ``dpi=D`` or
        ``size=(width, height)``; at most one, full resolution by default.
        ``segment=(x, y, width, height)`` renders only that rectangle of the
        scaled page, from its top-left corner. ``layer`` is "composite",
        "mask", "foreground" or "background". ``mode`` "RGB" gives shape
        (H, W, 3), "RGBA" (H, W, 4) with alpha 255, "L" (H, W): colors as
        (77 R + 150 G + 29 B + 128) / 256. The pixels are those lumotopnm
        writes for the same request; a mask rendered reduced has gray levels
        spread over 0 (black) to 255. ``out``, an array of that shape (or a
        view with rows apart), receives the pixels in place and is returned.
        ``threads`` (0: as many as the CPU affinity mask and quota allow; 1: the
        calling thread only) is the page's count from :func:`open` unless given.
        ``progress``, a callable, is called now and then with the fraction
        done (0 to 1) on this thread; a truthy return stops the rendering with
        CancelledError (``out`` then holds what was written so far), and an
        exception it raises stops it and is raised here.
        """
        request = self._request(subsample, dpi, size, layer, segment, threads, progress)
        return self._render(request, mode, out)[0]

    def _render(self, request: tuple, mode: str,
                out: Optional[np.ndarray]) -> Tuple[np.ndarray, str, int]:
        if mode == "RGB":
            fmt, shape = _RGB, 3
        elif mode == "L":
            fmt, shape = _GRAY, None
        elif mode == "RGBA":
            fmt, shape = _RGBA, 4
        else:
            raise ArgumentError('mode must be "RGB", "RGBA" or "L", not %r' % (mode,))
        if out is None:
            w, h = self._page.render_size(request)
            out = np.empty((h, w, shape) if shape else (h, w), np.uint8)
        elif not isinstance(out, np.ndarray):
            raise ArgumentError("out must be a numpy array")
        content, levels = self._page.render_into(request, fmt, out)
        return out, _CONTENTS[content], levels


def _whole(v: Any, name: str) -> int:
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise ArgumentError("%s must be whole numbers" % name)
    return int(v)


def _pair(v: Any, name: str) -> Tuple[int, int]:
    try:
        a, b = v
    except (TypeError, ValueError):
        raise ArgumentError("%s must be (width, height)" % name) from None
    return _whole(a, name), _whole(b, name)


def open(source: PathOrData, *, max_pixels: Optional[int] = None,
         max_wavelet_pixels: Optional[int] = None, max_work: Optional[int] = None,
         threads: int = 0) -> Page:
    """Decodes a page from a file name or from bytes.

    The limits bound what a corrupt or hostile page may cost (None: the
    library's defaults, those of lumotopnm; 0: no bound): ``max_pixels`` for
    a layer or a rendering, ``max_wavelet_pixels`` for a wavelet-coded layer,
    ``max_work`` for the coder work a chunk may demand per byte. ``threads``
    is the count of threads decoding and, by default, rendering it may use
    (0: as many as the CPU affinity mask and quota allow; 1: the calling
    thread only).
    Raises DataError (LimitError past a limit), FileError or ArgumentError.
    """
    path, buffer = _data_or_path(source)
    limits = (_limit("max_pixels", max_pixels), _limit("max_wavelet_pixels", max_wavelet_pixels),
              _limit("max_work", max_work))
    threads = _threads(threads)
    if path is not None:
        # As bytes: a name that is not UTF-8 reaches the system as it is.
        handle = _lumo.Page.open_file(os.fsencode(path), *limits, threads)
    else:
        handle = _lumo.Page.open_memory(buffer, *limits, threads)
    return Page(handle, threads)


# ---- Encoding


def _pixels(array: Any, what: str) -> np.ndarray:
    """A C-contiguous uint8 array of shape (H, W), (H, W, 3) or (H, W, 4)."""
    a = np.asarray(array)
    if a.dtype != np.uint8:
        raise ArgumentError("the %s must be an array of uint8, not %s" % (what, a.dtype))
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[:, :, 0]
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] in (3, 4))):
        raise ArgumentError("the %s must have shape (H, W), (H, W, 3) or (H, W, 4), not %r"
                            % (what, a.shape))
    if a.shape[0] < 1 or a.shape[1] < 1 or max(a.shape[:2]) > 0x7FFFFFFF:
        raise ArgumentError("the %s has no pixels or too many" % what)
    return np.ascontiguousarray(a)


def _bilevel(array: Any, what: str) -> np.ndarray:
    """A gray image for the library's mask: True black, or uint8 below 128 black."""
    a = np.asarray(array)
    if a.dtype == np.bool_:
        if a.ndim != 2:
            raise ArgumentError("the %s must have shape (H, W), not %r" % (what, a.shape))
        return _pixels(np.where(a, np.uint8(0), np.uint8(255)), what)
    return _pixels(a, what)


def _values(v: Iterable[Any], name: str) -> list:
    try:
        return list(v)
    except TypeError:
        raise ArgumentError("%s must be a sequence of numbers" % name) from None


def _settings(*, dpi: int = 300, gamma: float = 2.2, refine: bool = True,
              slices: Sequence[int] = (), bytes: Sequence[int] = (),
              decibels: Sequence[float] = (), chroma: str = "normal",
              annotation: Optional[str] = None, quality: Optional[int] = None,
              bgreduce: Optional[int] = None, fgreduce: Optional[int] = None,
              fgcolor: Union[int, str, None] = None, maxval: Optional[int] = None,
              threads: int = 0, progress: Optional[ProgressCallback] = None) -> dict:
    if chroma not in _CHROMA:
        raise ArgumentError("chroma must be one of %s, not %r" % (", ".join(_CHROMA), chroma))
    if annotation is not None and not isinstance(annotation, str):
        raise ArgumentError("the annotation must be a str")
    if fgcolor is not None:
        if isinstance(fgcolor, str):
            text = fgcolor.lstrip("#")
            try:
                fgcolor = int(text, 16) if len(text) == 6 else -1
            except ValueError:
                fgcolor = -1
        if not isinstance(fgcolor, int) or not 0 <= fgcolor <= 0xFFFFFF:
            raise ArgumentError("fgcolor must be 0xRRGGBB or \"RRGGBB\"")
    return {
        "dpi": _whole(dpi, "dpi"), "gamma": float(gamma), "refine": bool(refine),
        "slices": [_whole(v, "slices") for v in _values(slices, "slices")],
        "bytes": [_whole(v, "bytes") for v in _values(bytes, "bytes")],
        "decibels": [float(v) for v in _values(decibels, "decibels")],
        "chroma": _CHROMA[chroma], "annotation": annotation,
        "quality": 0 if quality is None else _whole(quality, "quality") or -1,
        "bgreduce": 0 if bgreduce is None else _whole(bgreduce, "bgreduce") or -1,
        "fgreduce": 0 if fgreduce is None else _whole(fgreduce, "fgreduce") or -1,
        "fgcolor": fgcolor, "threads": _threads(threads),
        "maxval": 0 if maxval is None else _whole(maxval, "maxval") or -1,
        "progress": _progress(progress),
    }


def encode_scan(array: Any, *, dpi: int = 300, quality: Optional[int] = None,
                kind: str = "auto", gamma: float = 2.2, refine: bool = True,
                slices: Sequence[int] = (), bytes: Sequence[int] = (),
                decibels: Sequence[float] = (), chroma: str = "normal",
                annotation: Optional[str] = None, maxval: Optional[int] = None,
                threads: int = 0, progress: Optional[ProgressCallback] = None) -> bytes:
    """Makes a page of a scanned gray (H, W) or RGB (H, W, 3) uint8 image
    (RGBA, (H, W, 4), is taken as its RGB, the alpha ignored).

    The bytes are those pnmtolumo writes for the same PGM or PPM image and
    options: ``kind`` "auto" makes a compound page (text and line art in a
    mask over background and foreground) when the page holds text, else a
    photo page; "compound" and "photo" decide instead. ``quality`` 1 to 100
    is pnmtolumo's ``-quality`` (None: its default, 90 for compound pages;
    photo pages keep the coder's own settings). ``slices``, ``bytes`` and
    ``decibels`` are the cumulative stopping points of the wavelet chunks;
    ``chroma`` is "none", "half", "normal" or "full". ``maxval`` (1 to 255,
    None: 255) is the largest sample value, that of the PGM or PPM file the
    samples come from: such an image is encoded as pnmtolumo encodes that file.
    ``progress`` as for :meth:`Page.render` (a stopped encoding makes nothing).
    """
    if kind not in _SCAN_KINDS:
        raise ArgumentError("kind must be one of %s, not %r" % (", ".join(_SCAN_KINDS), kind))
    s = _settings(dpi=dpi, gamma=gamma, refine=refine, slices=slices, bytes=bytes,
                  decibels=decibels, chroma=chroma, annotation=annotation, quality=quality,
                  maxval=maxval, threads=threads, progress=progress)
    return _lumo.encode_scan(_pixels(array, "image"), _SCAN_KINDS[kind], s)


def encode_photo(array: Any, *, iw44: bool = False, dpi: int = 300, gamma: float = 2.2,
                 slices: Sequence[int] = (), bytes: Sequence[int] = (),
                 decibels: Sequence[float] = (), chroma: str = "normal",
                 annotation: Optional[str] = None, maxval: Optional[int] = None,
                 threads: int = 0, progress: Optional[ProgressCallback] = None) -> bytes:
    """Makes a photo page (or, with ``iw44``, a stand-alone wavelet image) of a
    gray (H, W) or RGB (H, W, 3) uint8 image: pnmtolumo's ``-photo`` output
    (``-iw44`` with ``iw44``) for the same image and options; ``maxval`` as
    for :func:`encode_scan`.
    """
    s = _settings(dpi=dpi, gamma=gamma, slices=slices, bytes=bytes, decibels=decibels,
                  chroma=chroma, annotation=annotation, maxval=maxval, threads=threads,
                  progress=progress)
    return _lumo.encode_photo(_pixels(array, "image"), bool(iw44), s)


def encode_bilevel(array: Any, *, dpi: int = 300, refine: bool = True,
                   annotation: Optional[str] = None, threads: int = 0,
                   progress: Optional[ProgressCallback] = None) -> bytes:
    """Makes a bilevel page of a bool (H, W) array whose True pixels are black
    (a uint8 array counts values below 128 as black): the bytes pnmtolumo
    writes for the PBM file of the same image and options.
    """
    s = _settings(dpi=dpi, refine=refine, annotation=annotation, threads=threads,
                  progress=progress)
    return _lumo.encode_bilevel(_bilevel(array, "mask"), s)


def encode_compound(mask: Any, background: Any, foreground: Any = None, *, dpi: int = 300,
                    gamma: float = 2.2, refine: bool = True, slices: Sequence[int] = (),
                    bytes: Sequence[int] = (), decibels: Sequence[float] = (),
                    chroma: str = "normal", annotation: Optional[str] = None,
                    bgreduce: Optional[int] = None, fgreduce: Optional[int] = None,
                    fgcolor: Union[int, str, None] = None, maxval: Optional[int] = None,
                    threads: int = 0, progress: Optional[ProgressCallback] = None) -> bytes:
    """Makes a compound page of a mask (as for :func:`encode_bilevel`), a
    background image at full size or reduced by ``bgreduce`` and, optionally,
    a foreground image giving the colors under the mask (or ``fgcolor``,
    0xRRGGBB, one color for the whole mask): pnmtolumo's ``-mask`` output.
    ``maxval`` applies to the background and foreground as for :func:`encode_scan`.
    """
    s = _settings(dpi=dpi, gamma=gamma, refine=refine, slices=slices, bytes=bytes,
                  decibels=decibels, chroma=chroma, annotation=annotation, bgreduce=bgreduce,
                  fgreduce=fgreduce, fgcolor=fgcolor, maxval=maxval, threads=threads,
                  progress=progress)
    if foreground is not None and fgcolor is not None:
        raise ArgumentError("a foreground image and fgcolor exclude each other")
    fg = None if foreground is None else _pixels(foreground, "foreground")
    return _lumo.encode_compound(_bilevel(mask, "mask"), _pixels(background, "background"),
                                 fg, s)


class Stream:
    """Decodes a page whose bytes arrive in pieces (a download, a pipe).

        >>> with lumo.Stream() as s:
        ...     for piece in pieces:
        ...         s.feed(piece)
        ...         page = s.page()      # None until something renders
        ...         if page is not None:
        ...             preview = page.render(subsample=8)

    Each chunk is decoded once, as soon as its data is all there. ``page()``
    gives a :class:`Page` of the chunks complete so far (independent of the
    stream and of later pages; once the whole page has arrived it renders as
    :func:`open` of the whole file would). A corrupt page raises in ``feed``
    what :func:`open` of the whole file would raise, and again at every later
    call. The limits and ``threads`` are those of :func:`open`.
    """

    def __init__(self, *, max_pixels: Optional[int] = None,
                 max_wavelet_pixels: Optional[int] = None, max_work: Optional[int] = None,
                 threads: int = 0) -> None:
        self._threads = _threads(threads)
        self._stream = _lumo.Stream(_limit("max_pixels", max_pixels),
                                    _limit("max_wavelet_pixels", max_wavelet_pixels),
                                    _limit("max_work", max_work), self._threads)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def feed(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Takes the next bytes of the page and decodes the chunks they complete."""
        self._stream.feed(data)

    def page(self) -> Optional[Page]:
        """A page of what has arrived, or None before the page information and a
        first layer chunk (a wavelet image: its first chunk) are there."""
        handle = self._stream.page()
        return None if handle is None else Page(handle, self._threads)

    @property
    def layer_chunks(self) -> int:
        """Chunks decoded so far that changed what the page renders."""
        return self._stream.state()[0]

    @property
    def complete(self) -> bool:
        """True once the whole page has arrived."""
        return self._stream.state()[1]

    def close(self) -> None:
        """Frees the stream; the pages it gave stay usable."""
        self._stream.close()
