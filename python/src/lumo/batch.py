"""Batch conversion: ``python3 -m lumo convert SRC... DEST``.

Netpbm (PBM, PGM, PPM) or PNG files become ``DEST/<stem>.lumo`` (as pnmtolumo
makes them); Lumo pages and wavelet images become ``DEST/<stem>.pbm``,
``.pgm`` or ``.ppm`` (as ``lumotopnm -N`` writes them, full size unless
``--subsample``) or ``.png`` with ``--png``. The work runs in one process
per core, each with one library thread (``-j N`` to choose), or on a Dask
cluster with ``--scheduler ADDRESS``, whose workers read and write the
files (``--ship`` sends each file's bytes to a worker and back instead, for
workers that share no folder with the client).
"""
from __future__ import annotations

import argparse
import concurrent.futures
import io
import os
import sys
import time
from dataclasses import dataclass
from typing import Iterable, Iterator, List, Optional, Sequence, Tuple

PNM_SUFFIXES = (".pbm", ".pgm", ".ppm", ".pnm", ".png")
LUMO_SUFFIXES = (".lumo", ".pm44", ".bm44")


@dataclass(frozen=True)
class Settings:
    """What each conversion is asked for; the same in every worker."""

    dpi: int = 300
    quality: Optional[int] = None
    kind: str = "auto"
    subsample: int = 1
    png: bool = False
    threads: int = 1


def _pnm_of(pixels, content: str, levels: int) -> bytes:
    """The file lumotopnm writes for a rendering (PBM, PGM or PPM, raw)."""
    import numpy as np

    h, w = pixels.shape[:2]
    if content == "bilevel":
        bits = np.packbits(pixels < 128, axis=1)
        return b"P4\n%d %d\n" % (w, h) + bits.tobytes()
    if content == "gray":
        maxval = levels - 1
        # Gray g of the rendering is level round(g * maxval / 255), 0 black.
        samples = (pixels.astype(np.uint32) * maxval * 2 + 255) // 510
        return b"P5\n%d %d\n%d\n" % (w, h, maxval) + samples.astype(np.uint8).tobytes()
    return b"P6\n%d %d\n255\n" % (w, h) + pixels.tobytes()


def convert_data(data: bytes, name: str, settings: Settings) -> Tuple[bytes, str]:
    """Converts one file's bytes; returns the result and its suffix."""
    import lumo

    if name.lower().endswith(LUMO_SUFFIXES):
        with lumo.open(data, threads=settings.threads) as page:
            # Only a bilevel page renders gray levels; all else is color.
            pixels, content, levels = page._render(
                page._request(settings.subsample, None, None, "composite", None),
                "L" if page.info.kind == "bilevel" else "RGB", None)
        if settings.png:
            from PIL import Image

            out = io.BytesIO()
            image = Image.fromarray(pixels, "RGB" if pixels.ndim == 3 else "L")
            if content == "bilevel":
                image = image.convert("1", dither=Image.Dither.NONE)
            image.save(out, "PNG")
            return out.getvalue(), ".png"
        if content != "color" and pixels.ndim == 3:
            pixels = pixels[:, :, 0]
        suffix = {"bilevel": ".pbm", "gray": ".pgm", "color": ".ppm"}[content]
        return _pnm_of(pixels, content, levels), suffix

    import numpy as np
    from PIL import Image

    from . import pillow

    image = Image.open(io.BytesIO(data))
    image.load()
    if image.mode == "1":
        return lumo.encode_bilevel(~np.asarray(image), dpi=settings.dpi,
                                   threads=settings.threads), ".lumo"
    if image.mode not in ("L", "RGB"):
        image = image.convert("L" if image.mode in ("I", "I;16", "LA", "F") else "RGB")
    pixels, maxval = pillow._pnm_samples(image)
    return lumo.encode_scan(pixels, dpi=settings.dpi, quality=settings.quality,
                            kind=settings.kind, maxval=maxval, threads=settings.threads), ".lumo"


def _convert_named(name: str, data: bytes, settings: Settings) -> Tuple[str, bytes, str]:
    result, suffix = convert_data(data, name, settings)
    return name, result, suffix


def _convert_path(source: str, dest: str, settings: Settings) -> str:
    with open(source, "rb") as f:
        data = f.read()
    result, suffix = convert_data(data, os.path.basename(source), settings)
    return _write(dest, source, result, suffix)


def _write(dest: str, source: str, data: bytes, suffix: str) -> str:
    target = os.path.join(dest, os.path.splitext(os.path.basename(source))[0] + suffix)
    partial = target + ".part"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, target)
    return target


def sources(paths: Iterable[str]) -> List[str]:
    """The files to convert: the files named and those of the folders named."""
    found: List[str] = []
    for path in paths:
        if os.path.isdir(path):
            found.extend(os.path.join(path, n) for n in sorted(os.listdir(path))
                         if n.lower().endswith(PNM_SUFFIXES + LUMO_SUFFIXES))
        else:
            found.append(path)
    return found


class Progress:
    """A one-line progress bar on a stream (nothing when quiet)."""

    def __init__(self, total: int, stream=sys.stderr, quiet: bool = False) -> None:
        self.total, self.done, self.failed = total, 0, 0
        self.stream, self.quiet = stream, quiet
        self.start = time.monotonic()

    def step(self, failed: bool = False) -> None:
        self.done += 1
        self.failed += failed
        if self.quiet:
            return
        width = 30
        filled = width * self.done // max(1, self.total)
        rate = self.done / max(1e-9, time.monotonic() - self.start)
        self.stream.write("\r[%s%s] %d/%d files, %.1f/s%s" % (
            "#" * filled, "." * (width - filled), self.done, self.total, rate,
            ", %d failed" % self.failed if self.failed else ""))
        if self.done == self.total:
            self.stream.write("\n")
        self.stream.flush()


def default_jobs() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on every system
        return max(1, os.cpu_count() or 1)


def run_local(files: Sequence[str], dest: str, settings: Settings, jobs: int,
              progress: Progress) -> List[Tuple[str, str]]:
    """Converts in jobs processes; returns the (file, message) of each failure."""
    failures: List[Tuple[str, str]] = []
    if jobs == 1:
        for f in files:
            try:
                _convert_path(f, dest, settings)
                progress.step()
            except Exception as e:  # reported per file; the others go on
                failures.append((f, str(e)))
                progress.step(failed=True)
        return failures
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(_convert_path, f, dest, settings): f for f in files}
        for fut in concurrent.futures.as_completed(futures):
            try:
                fut.result()
                progress.step()
            except Exception as e:
                failures.append((futures[fut], str(e)))
                progress.step(failed=True)
    return failures


def run_dask(files: Sequence[str], dest: str, settings: Settings, client,
             progress: Progress, ship: bool = False) -> List[Tuple[str, str]]:
    """Converts on the workers of a Dask client, a bounded number of files in
    flight. The workers read and write the files themselves (the paths must
    be theirs too: one host, or a shared folder); with ship, each file's
    bytes go to a worker and the result comes back, which costs a transfer
    of each file but needs no shared folder."""
    from distributed import as_completed

    failures: List[Tuple[str, str]] = []
    nthreads = client.nthreads()
    # Each worker in turn gets a file's bytes, straight and not through the
    # scheduler, and then runs its task where its bytes are.
    slots = [w for w, n in sorted(nthreads.items()) for _ in range(max(1, n))]
    in_flight = max(2, 2 * len(slots))
    todo: Iterator[str] = iter(files)
    by_future = {}
    scattered = {}
    turn = [0]
    dest_path = os.path.abspath(dest)

    def submit_next() -> bool:
        for f in todo:
            if not ship:
                fut = client.submit(_convert_path, os.path.abspath(f), dest_path, settings,
                                    pure=False)
            else:
                worker = slots[turn[0] % len(slots)]
                turn[0] += 1
                with open(f, "rb") as fh:
                    data = client.scatter(fh.read(), workers=[worker], direct=True)
                fut = client.submit(_convert_named, os.path.basename(f), data, settings,
                                    pure=False)
                scattered[fut] = data
            by_future[fut] = f
            pending.add(fut)
            return True
        return False

    pending = as_completed()
    for _ in range(in_flight):
        if not submit_next():
            break
    for fut in pending:
        source = by_future.pop(fut)
        try:
            if ship:
                _, data, suffix = fut.result()
                _write(dest, source, data, suffix)
            else:
                fut.result()
            progress.step()
        except Exception as e:
            failures.append((source, str(e)))
            progress.step(failed=True)
        fut.release()
        if fut in scattered:
            scattered.pop(fut).release()
        submit_next()
    return failures


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m lumo convert",
        description="Converts PBM, PGM, PPM or PNG files to Lumo pages and Lumo pages "
                    "(or wavelet images) to PBM, PGM or PPM files, many at once.")
    parser.add_argument("sources", nargs="+", metavar="SRC",
                        help="files, or folders whose files are converted")
    parser.add_argument("dest", metavar="DEST", help="the folder that receives the results")
    parser.add_argument("-j", "--jobs", type=int, default=0,
                        help="processes (default: one per core)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="runs on the Dask cluster of that scheduler instead (its workers "
                             "read and write the files: one host or a shared folder)")
    parser.add_argument("--ship", action="store_true",
                        help="with --scheduler: sends each file's bytes to a worker and the "
                             "result back (no shared folder needed)")
    parser.add_argument("--dpi", type=int, default=300, help="resolution of new pages")
    parser.add_argument("--quality", type=int, help="pnmtolumo's -quality (1..100)")
    parser.add_argument("--kind", choices=("auto", "compound", "photo"), default="auto",
                        help="pnmtolumo's analysis, -compound or -photo")
    parser.add_argument("--subsample", type=int, default=1, metavar="N",
                        help="renders pages at 1/N, as lumotopnm -N (default 1)")
    parser.add_argument("--png", action="store_true", help="writes PNG instead of PNM")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.jobs < 0 or args.subsample < 1:
        parser.error("-j takes 1 or more (0: one per core), --subsample 1 or more")
    files = sources(args.sources)
    if not os.path.isdir(args.dest):
        parser.error("%s is not a folder" % args.dest)
    settings = Settings(dpi=args.dpi, quality=args.quality, kind=args.kind,
                        subsample=args.subsample, png=args.png)
    progress = Progress(len(files), quiet=args.quiet)
    if args.scheduler:
        from distributed import Client

        with Client(args.scheduler) as client:
            failures = run_dask(files, args.dest, settings, client, progress, ship=args.ship)
    else:
        failures = run_local(files, args.dest, settings, args.jobs or default_jobs(), progress)
    for f, message in failures:
        print("%s: %s" % (f, message), file=sys.stderr)
    return 1 if failures else 0
