"""python3 -m lumo convert: the programs' output, locally and on a Dask cluster."""
import subprocess
import sys

import numpy as np
import pytest

from conftest import SAMPLES, pnm_bytes, read_pnm, synthetic_scan


def make_scans(folder, count):
    folder.mkdir()
    for i in range(count):
        scan = synthetic_scan(160 + 8 * i, 120, seed=i, color=i % 3 != 1)
        name = "page%02d.%s" % (i, "ppm" if scan.ndim == 3 else "pgm")
        (folder / name).write_bytes(pnm_bytes(scan))
    return sorted(folder.iterdir())


def convert(*args):
    # A cluster that never answers fails the test instead of holding the run.
    return subprocess.run([sys.executable, "-m", "lumo", "convert", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_both_ways_with_processes(programs, tmp_path):
    scans = make_scans(tmp_path / "in", 5)
    (tmp_path / "pages").mkdir()
    (tmp_path / "back").mkdir()
    r = convert("-j", 3, "-q", tmp_path / "in", tmp_path / "pages")
    assert r.returncode == 0, r.stderr
    for scan in scans:
        made = (tmp_path / "pages" / scan.name).with_suffix(".lumo").read_bytes()
        assert made == programs.pnmtolumo(scan)
    pages = sorted((tmp_path / "pages").iterdir()) + [SAMPLES / "bilevel.lumo",
                                                      SAMPLES / "gray.bm44"]
    r = convert("-j", 2, "--subsample", 2, *pages, tmp_path / "back")
    assert r.returncode == 0, r.stderr
    assert "%d/%d files" % (len(pages), len(pages)) in r.stderr
    for page in pages:
        want = programs.lumotopnm("-2", page)
        suffix = {b"P4": ".pbm", b"P5": ".pgm", b"P6": ".ppm"}[want[:2]]
        assert (tmp_path / "back" / page.name).with_suffix(suffix).read_bytes() == want


def test_png_in_and_out(programs, tmp_path):
    from PIL import Image

    scan = synthetic_scan(150, 110, seed=9)
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    Image.fromarray(scan).save(tmp_path / "in" / "scan.png")
    Image.fromarray(scan[:, :, 0] < 100).save(tmp_path / "in" / "mask.png")
    r = convert("-q", "-j", 2, tmp_path / "in", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "scan.lumo").read_bytes() == programs.pnmtolumo(data=pnm_bytes(scan))
    assert (tmp_path / "out" / "mask.lumo").read_bytes() == programs.pnmtolumo(
        data=pnm_bytes(scan[:, :, 0] >= 100))
    (tmp_path / "back").mkdir()
    r = convert("-q", "--png", tmp_path / "out" / "scan.lumo", tmp_path / "back")
    assert r.returncode == 0, r.stderr
    _, _, want = read_pnm(programs.lumotopnm("-1", tmp_path / "out" / "scan.lumo"))
    assert (np.asarray(Image.open(tmp_path / "back" / "scan.png")) == want).all()


def test_failures_are_reported_and_the_rest_converted(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "in" / "bad.lumo").write_bytes(b"QZ&XFORM\0\0\0\4LUMO")
    (tmp_path / "in" / "good.pbm").write_bytes(pnm_bytes(synthetic_scan(40, 30)[:, :, 0] < 99))
    r = convert("-j", 1, tmp_path / "in", tmp_path / "out")
    assert r.returncode == 1
    assert "bad.lumo" in r.stderr and "1 failed" in r.stderr
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["good.lumo"]


def test_usage_errors(tmp_path):
    assert convert(tmp_path / "missing", tmp_path / "not-a-folder").returncode == 2
    r = subprocess.run([sys.executable, "-m", "lumo"], capture_output=True, text=True)
    assert r.returncode == 2 and "convert" in r.stderr


def test_dask_local_cluster(programs, tmp_path):
    distributed = pytest.importorskip("distributed")
    scans = make_scans(tmp_path / "in", 20)
    (tmp_path / "out").mkdir()
    (tmp_path / "shipped").mkdir()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        r = convert("--scheduler", cluster.scheduler_address, "-q", tmp_path / "in",
                    tmp_path / "out")
        assert r.returncode == 0, r.stderr
        r = convert("--scheduler", cluster.scheduler_address, "--ship", "-q", *scans[:4],
                    tmp_path / "shipped")
        assert r.returncode == 0, r.stderr
    for scan in scans:
        made = (tmp_path / "out" / scan.name).with_suffix(".lumo").read_bytes()
        assert made == programs.pnmtolumo(scan), scan.name
    for scan in scans[:4]:
        shipped = (tmp_path / "shipped" / scan.name).with_suffix(".lumo").read_bytes()
        assert shipped == (tmp_path / "out" / scan.name).with_suffix(".lumo").read_bytes()
