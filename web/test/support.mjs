// What the browser tests share: the project's programs, pages made for the
// tests, Debian's chromium driven by Playwright, and lumotopnm's output
// read back as RGB.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const rootDir = resolve(webDir, '..');
export const buildDir = resolve(process.env.LUMO_BUILD || join(rootDir, 'build'));
export const program = (name) => join(buildDir, name);

function onPath(...names) {
  for (const dir of (process.env.PATH || '').split(delimiter))
    for (const name of names)
      if (existsSync(join(dir, name)))
        return join(dir, name);
  return null;
}

export function findChromium() {
  return process.env.CHROMIUM || onPath('chromium', 'chromium-browser');
}

// Why the browser tests cannot run here, or null.
export function missing() {
  if (!existsSync(join(webDir, 'dist', 'lumo-st.wasm')))
    return 'the modules are not built (web/README.md)';
  if (!findChromium())
    return 'no chromium on PATH';
  if (!process.env.CXX && !onPath('c++'))
    return 'no C++ compiler (c++, or CXX) for the photo scene';
  for (const p of ['lumotopnm', 'pnmtolumo', 'lumoassemble'])
    if (!existsSync(program(p)))
      return `no ${program(p)} (build the project, or set LUMO_BUILD)`;
  return null;
}

// Playwright starts chromium with a new empty profile of its own (and
// --no-sandbox, which chromium needs as root).
export function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'lumo-web-'));
}

export function run(name, args, opts = {}) {
  return execFileSync(program(name), args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
}

// The pages the tests make: a 2550x3300 compound page (the size a letter
// page has at 300 dpi) and a photo page with pnmtolumo's default chunks,
// of the benchmarks' photographic scene.
export function makePages(dir) {
  run('lumoassemble', ['synth', '2550x3300', join(dir, 'big.ppm'), join(dir, 'big.pbm'), '--seed', '1']);
  run('pnmtolumo', ['-mask', join(dir, 'big.pbm'), join(dir, 'big.ppm'), join(dir, 'big.lumo')]);
  execFileSync(process.env.CXX || 'c++', ['-O2', '-o', join(dir, 'photo_scene'),
                                          join(rootDir, 'bench', 'photo_scene.cpp')]);
  execFileSync(join(dir, 'photo_scene'), ['1700', '2200', join(dir, 'photo.ppm')]);
  run('pnmtolumo', [join(dir, 'photo.ppm'), join(dir, 'photo.lumo')]);
  for (const f of ['big.ppm', 'big.pbm', 'photo.ppm', 'photo_scene'])
    rmSync(join(dir, f));
}

// lumotopnm's output for args + file as {width, height, rgb} (a PBM's black
// as 0, a PGM's levels spread as the C API spreads them), or {error}.
export function expected(args, file) {
  const r = spawnSync(program('lumotopnm'), [...args, file], { maxBuffer: 1 << 28 });
  if (r.status !== 0)
    return { error: r.stderr.toString().split('\n')[0] };
  return pnmToRgb(r.stdout);
}

export function pnmToRgb(data) {
  let at = 0;
  const token = () => {
    for (;;) {
      while (/\s/.test(String.fromCharCode(data[at])))
        at++;
      if (data[at] !== 0x23)
        break;
      while (data[at] !== 0x0a)
        at++;
    }
    const start = at;
    while (!/\s/.test(String.fromCharCode(data[at])))
      at++;
    return data.subarray(start, at).toString();
  };
  const magic = token(), width = +token(), height = +token();
  const maxval = magic === 'P4' ? 1 : +token();
  at++;
  const rgb = Buffer.alloc(width * height * 3);
  if (magic === 'P6') {
    data.copy(rgb, 0, at, at + rgb.length);
  } else if (magic === 'P5') {
    for (let i = 0; i < width * height; i++)
      rgb.fill(Math.floor((data[at + i] * 255 + Math.floor(maxval / 2)) / maxval), 3 * i, 3 * i + 3);
  } else if (magic === 'P4') {
    const rowBytes = (width + 7) >> 3;
    for (let y = 0; y < height; y++)
      for (let x = 0; x < width; x++) {
        const black = data[at + y * rowBytes + (x >> 3)] & (0x80 >> (x & 7));
        rgb.fill(black ? 0 : 255, 3 * (y * width + x), 3 * (y * width + x) + 3);
      }
  } else {
    throw new Error(`not a raw PNM file: ${magic}`);
  }
  return { width, height, rgb };
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The canvas#page of a page (or a part of it) as RGB: its size and digest;
// with pixels: true the bytes too.
export async function canvasRgb(page, { rect = null, pixels = false } = {}) {
  const r = await page.evaluate(async ({ rect, pixels }) => {
    const c = document.getElementById('page');
    const { x, y, width, height } = rect || { x: 0, y: 0, width: c.width, height: c.height };
    const data = c.getContext('2d').getImageData(x, y, width, height).data;
    const rgb = new Uint8Array(width * height * 3);
    for (let i = 0, j = 0; i < data.length; i += 4, j += 3) {
      rgb[j] = data[i];
      rgb[j + 1] = data[i + 1];
      rgb[j + 2] = data[i + 2];
    }
    const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', rgb));
    let bytes = null;
    if (pixels) {
      bytes = '';
      for (let i = 0; i < rgb.length; i += 0x8000)
        bytes += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
      bytes = btoa(bytes);
    }
    return { width, height, digest: Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join(''), bytes };
  }, { rect, pixels });
  if (r.bytes)
    r.rgb = Buffer.from(r.bytes, 'base64');
  return r;
}

// Where two RGB buffers of one size first differ, and how many pixels do.
export function difference(a, b, width) {
  let first = -1, count = 0;
  for (let i = 0; i < a.length; i += 3)
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) {
      if (first < 0)
        first = i / 3;
      count++;
    }
  return first < 0 ? 'none' : `${count} pixels, the first at ${first % width},${Math.floor(first / width)}`;
}

export const readBytes = (p) => readFileSync(p);
