#!/usr/bin/env python3
"""What the Python package costs, side by side with the C API and the programs.

    python_bench.py BUILD_DIR [WORK_DIR]

Run with the interpreter that has the package installed (see the README's
"Python" section); BUILD_DIR is a CMake build with liblumo.a, pnmtolumo and
lumoassemble (the synthetic pages); needs valgrind for the instruction
counts. Prints one line per figure:

- Page.render against the same C API call, in instructions (callgrind; each
  is a run that opens and renders a 2550x3300 page once less the run that
  only opens it, one library thread);
- Image.open of that page against its full load, and draft to a quarter
  then load against the full load, in instructions;
- four Python threads rendering four pages against one thread rendering
  them one after another (wall time, one library thread per call);
- python3 -m lumo convert of 50 letter pages at 300 dpi with 8 processes against 1, and on a
  Dask LocalCluster of 8 one-thread workers (wall time; outputs compared).
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent


def callgrind(argv, env=None):
    """Instructions of a whole run, every thread counted."""
    env = dict(env or os.environ, PYTHONHASHSEED="0")  # the same dictionaries each run
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        *argv], check=True, capture_output=True, env=env)
        for line in open(out):
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


def pages(build, work, count, size):
    """count synthetic scans (PPM) of size WxH in work/scans, made once."""
    folder = work / ("scans-%s" % size)
    folder.mkdir(exist_ok=True)
    for i in range(count):
        ppm = folder / ("page%02d.ppm" % i)
        if not ppm.exists():
            subprocess.run([str(build / "lumoassemble"), "synth", size, str(ppm),
                            str(work / "mask.pbm"), "--seed", str(i + 1)], check=True)
    return sorted(folder.glob("*.ppm"))


def python_run(code):
    return [sys.executable, "-c", code]


def instructions(build, page):
    env = None
    c_prog = build / "python_render"
    subprocess.run(["cc", "-O2", "-std=c99", str(HERE / "python_render.c"), "-I",
                    str(REPO / "include"), str(build / "liblumo.a"), "-lstdc++", "-lm",
                    "-lpthread", "-o", str(c_prog)], check=True)
    c_open = callgrind([str(c_prog), str(page), "0"], env)
    c_render = callgrind([str(c_prog), str(page), "1"], env) - c_open
    head = "import lumo; p = lumo.open(%r, threads=1)\n" % str(page)
    py_open = callgrind(python_run(head), env)
    py_render = callgrind(python_run(head + "p.render()\n"), env) - py_open
    print("Page.render of a %s page: %d instructions, the C API call %d: %.4fx"
          % (page.name, py_render, c_render, py_render / c_render))

    # Pillow imports all its plugins at the first open it cannot place: once a
    # process, so in the baseline.
    base = ("import lumo.pillow\nfrom PIL import Image\nImage.init()\n"
            "lumo.pillow.LumoImageFile.threads = 1\n")
    opened = base + "im = Image.open(%r)\n" % str(page)
    i_base = callgrind(python_run(base), env)
    i_open = callgrind(python_run(opened), env)
    # The first open also imports what Pillow loads lazily: the cost of
    # each further one, from 200 more (two runs differ by a few million
    # instructions, whatever they do: where the allocator's blocks fall).
    i_more = callgrind(python_run(opened + "for _ in range(200): Image.open(%r)\n" % str(page)), env)
    i_load = callgrind(python_run(opened + "im.load()\n"), env)
    i_draft = callgrind(python_run(
        opened + "im.draft('RGB', (im.width // 4, im.height // 4))\nim.load()\n"), env)
    full = i_load - i_open
    each = (i_more - i_open) / 200
    print("Image.open: %d instructions each, %.3f%% of a full load (%d); the first in a"
          " process, with what Pillow imports then, %d" % (each, 100.0 * each / full, full,
                                                             i_open - i_base))
    print("draft to a quarter, then load: %d instructions, %.3fx a full load"
          % (i_draft - i_open, (i_draft - i_open) / full))


def thread_throughput(encoded, repeats=5, rounds=5):
    """Each of the pages rendered rounds times, by one thread or a thread each."""
    import lumo

    docs = [lumo.open(d) for d in encoded]
    # Each page renders into its own array, made once: a new array for each
    # rendering takes its page faults in the kernel, which the threads share.
    outs = [d.render(threads=1) for d in docs]

    def render(d, o):
        for _ in range(rounds):
            d.render(threads=1, out=o)

    def render_new(d, o):
        for _ in range(rounds):
            d.render(threads=1)

    def timed(fn, threads):
        runs = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            if threads:
                ts = [threading.Thread(target=fn, args=(d, o)) for d, o in zip(docs, outs)]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
            else:
                for d, o in zip(docs, outs):
                    fn(d, o)
            runs.append(time.perf_counter() - t0)
        return statistics.median(runs)

    for fn, what in ((render, "into arrays made once"), (render_new, "into new arrays")):
        one, four = timed(fn, False), timed(fn, True)
        print("%d pages %d times each %s: one thread %.3f s, a thread each %.3f s: %.2fx the"
              " throughput (median of %d)" % (len(docs), rounds, what, one, four, one / four,
                                             repeats))


def batch(build, scans, work):
    def run(args, dest):
        if dest.exists():
            shutil.rmtree(dest)
        dest.mkdir()
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-m", "lumo", "convert", "-q", *args,
                        *map(str, scans), str(dest)], check=True)
        return time.perf_counter() - t0

    one = run(["-j", "1"], work / "out1")
    eight = run(["-j", "8"], work / "out8")
    same = all((work / "out1" / s.with_suffix(".lumo").name).read_bytes() ==
               (work / "out8" / s.with_suffix(".lumo").name).read_bytes() for s in scans)
    ref = subprocess.run([str(build / "pnmtolumo"), str(scans[0]), "-"], check=True,
                         capture_output=True).stdout
    same = same and ref == (work / "out8" / scans[0].with_suffix(".lumo").name).read_bytes()
    print("convert %d pages: 1 process %.2f s, 8 processes %.2f s: %.2fx; outputs %s"
          % (len(scans), one, eight, one / eight, "identical" if same else "DIFFER"))
    try:
        from distributed import LocalCluster
    except ImportError:
        print("Dask: distributed not installed")
        return
    with LocalCluster(n_workers=8, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster:
        dask = run(["--scheduler", cluster.scheduler_address], work / "outd")
    same = all((work / "out1" / s.with_suffix(".lumo").name).read_bytes() ==
               (work / "outd" / s.with_suffix(".lumo").name).read_bytes() for s in scans)
    print("convert %d pages on a Dask LocalCluster of 8 workers: %.2f s: %.2fx one process;"
          " outputs %s" % (len(scans), dask, one / dask, "identical" if same else "DIFFER"))


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    work = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()).resolve()
    work.mkdir(exist_ok=True)
    big = pages(build, work, 4, "2550x3300")[:4]  # the folder may hold the batch's 50
    encoded = []
    for i, ppm in enumerate(big):
        lumo_file = work / ("big%d.lumo" % i)
        if not lumo_file.exists():
            subprocess.run([str(build / "pnmtolumo"), str(ppm), str(lumo_file)], check=True)
        encoded.append(lumo_file.read_bytes())
    which = set(sys.argv[3:]) or {"instructions", "threads", "batch"}
    if "instructions" in which:
        instructions(build, work / "big0.lumo")
    if "threads" in which:
        thread_throughput(encoded)
    if "batch" in which:
        batch(build, pages(build, work, 50, "2550x3300"), work)


if __name__ == "__main__":
    main()
