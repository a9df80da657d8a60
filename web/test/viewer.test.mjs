// The viewer in a real browser (Debian's chromium through Playwright)
// against lumotopnm: the same pixels for every sample, subsample and layer
// in both builds; tiles when zoomed in; a picture before the download ends;
// errors; a main thread that stays free. Skipped when the tools are missing
// (web/README.md says what to install).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import {
  canvasRgb, difference, expected, launch, makePages, missing, program, readBytes, rootDir, sha256,
  tempDir, webDir,
} from './support.mjs';

const why = missing();
const samplesDir = join(rootDir, 'samples');
const samples = readdirSync(samplesDir).filter((f) => /\.(lumo|pm44|bm44)$/.test(f)).sort();
const LAYERS = { composite: [], mask: ['-black'], foreground: ['-foreground'], background: ['-background'] };
const SUBSAMPLES = [1, 2, 5];

let browser, plain, isolated, fixtures;

before(async () => {
  if (why)
    return;
  fixtures = tempDir();
  makePages(fixtures);
  const mounts = { samples: samplesDir, fixtures };
  plain = await startServer({ root: webDir, mounts });
  isolated = await startServer({ root: webDir, mounts, isolated: true });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  plain?.close();
  isolated?.close();
  if (fixtures)
    rmSync(fixtures, { recursive: true, force: true });
});

// The chunks of a FORM file: {id, end} (the offset after its data).
function chunkEnds(data) {
  const chunks = [];
  for (let at = 16; at + 8 <= data.length;) {
    const size = data.readUInt32BE(at + 4);
    chunks.push({ id: data.toString('latin1', at, at + 4), end: at + 8 + size });
    at += 8 + size + (size & 1);
  }
  return chunks;
}

// Opens the viewer at query and waits for it to settle.
async function open(server, query, { viewport = { width: 1000, height: 800 }, init } = {}) {
  const page = await browser.newPage({ viewport });
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  if (init)
    await page.addInitScript(init);
  await page.goto(`${server.url}index.html?${query}`);
  await page.waitForFunction(() => ['ready', 'error'].includes(document.body.dataset.state),
                             null, { timeout: 60000 });
  return page;
}

async function state(page) {
  return page.evaluate(() => ({
    state: document.body.dataset.state, build: document.body.dataset.build,
    error: document.getElementById('error').textContent,
  }));
}

// Runs fn over items with up to n at once.
async function pool(items, n, fn) {
  const queue = [...items];
  await Promise.all(Array.from({ length: n }, async () => {
    while (queue.length)
      await fn(queue.shift());
  }));
}

for (const [build, server] of [['st', () => plain], ['mt', () => isolated]]) {
  test(`every sample, subsample and layer as lumotopnm writes it (${build} build)`, { skip: why || false }, async () => {
    const cases = [];
    for (const sample of samples)
      for (const subsample of SUBSAMPLES)
        for (const layer of Object.keys(LAYERS))
          cases.push({ sample, subsample, layer });
    const failures = [];
    await pool(cases, 4, async ({ sample, subsample, layer }) => {
      const want = expected([`-${subsample}`, ...LAYERS[layer]], join(samplesDir, sample));
      const page = await open(server(), `src=samples/${sample}&subsample=${subsample}&layer=${layer}&build=auto`);
      const s = await state(page);
      const label = `${sample} -${subsample} ${layer}`;
      if (s.build !== build)
        failures.push(`${label}: ran the ${s.build} build`);
      if (want.error) {
        if (s.state !== 'error' || !want.error.includes(s.error))
          failures.push(`${label}: lumotopnm says "${want.error}", the viewer ${s.state} "${s.error}"`);
      } else if (s.state !== 'ready') {
        failures.push(`${label}: ${s.state} ${s.error}`);
      } else {
        const got = await canvasRgb(page);
        if (got.width !== want.width || got.height !== want.height)
          failures.push(`${label}: ${got.width}x${got.height}, not ${want.width}x${want.height}`);
        else if (got.digest !== sha256(want.rgb))
          failures.push(`${label}: differs on ${difference((await canvasRgb(page, { pixels: true })).rgb, want.rgb, want.width)}`);
      }
      await page.close();
    });
    assert.deepEqual(failures, []);
  });
}

describe('the viewer', { skip: why || false }, () => {
  test('zoomed in, it renders only the tiles in view, each as lumotopnm renders that segment', async () => {
    const big = join(fixtures, 'big.lumo');
    const page = await open(plain, 'src=fixtures/big.lumo&zoom=0.75', { viewport: { width: 900, height: 700 } });
    assert.equal((await state(page)).state, 'ready');
    await page.evaluate(() => {
      const v = document.getElementById('viewport');
      v.scrollLeft = 700;
      v.scrollTop = 1100;
    });
    // The scroll is handled in the next frames.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.waitForFunction(() => window.lumoViewer.busy === false &&
                               document.body.dataset.state === 'ready' && !window.lumoViewer.again);
    const v = await page.evaluate(() => {
      const view = window.lumoViewer, vp = document.getElementById('viewport');
      return { log: view.log, mode: view.mode, generation: view.generation,
               scroll: [vp.scrollLeft, vp.scrollTop], client: [vp.clientWidth, vp.clientHeight],
               canvas: [document.getElementById('page').width, document.getElementById('page').height] };
    });
    assert.equal(v.mode, 'tiles');
    const mine = v.log.filter((e) => e.generation === v.generation);
    assert.ok(mine.length > 0 && mine.every((e) => e.segment), 'tiles only at this zoom');
    // Each tile met the view of its time; those since the scroll cover
    // little more than the view, and far less than the page.
    const meets = (s, r) => s.x < r.x + r.width && s.x + s.width > r.x && s.y < r.y + r.height && s.y + s.height > r.y;
    for (const e of mine)
      assert.ok(meets(e.segment, e.view), `tile ${JSON.stringify(e.segment)} out of ${JSON.stringify(e.view)}`);
    const [sx, sy] = v.scroll, [cw, ch] = v.client;
    const now = mine.filter((e) => e.view.x === sx && e.view.y === sy);
    assert.ok(now.length > 0, 'tiles for the scrolled view');
    const area = now.reduce((n, { segment: s }) => n + s.width * s.height, 0);
    const full = Math.round(2550 * 0.75) * Math.round(3300 * 0.75);
    assert.ok(area <= (cw + 1024) * (ch + 1024) && area < full / 3, `${area} pixels rendered`);

    // The canvas shows the view; the pixels of one tile as lumotopnm's segment.
    const tile = now.find((e) => e.segment.x >= sx && e.segment.y >= sy) || now[0];
    const s = tile.segment;
    const size = `${Math.round(2550 * 0.75)}x${Math.round(3300 * 0.75)}`;
    const x0 = Math.max(s.x, sx), y0 = Math.max(s.y, sy);
    const w = Math.min(s.x + s.width, sx + v.canvas[0]) - x0, h = Math.min(s.y + s.height, sy + v.canvas[1]) - y0;
    // (lumotopnm counts a segment's y from the bottom of the page.)
    const bottom = Math.round(3300 * 0.75) - s.y - s.height;
    const tilePixels = expected(['-size', size, '-segment', `${s.width}x${s.height}+${s.x}+${bottom}`], big);
    const want = Buffer.alloc(w * h * 3);
    for (let y = 0; y < h; y++)
      tilePixels.rgb.copy(want, y * w * 3, ((y0 - s.y + y) * s.width + x0 - s.x) * 3,
                          ((y0 - s.y + y) * s.width + x0 - s.x + w) * 3);
    const got = await canvasRgb(page, { rect: { x: x0 - sx, y: y0 - sy, width: w, height: h } });
    assert.equal(got.digest, sha256(want), `${w}x${h}+${x0}+${y0} of tile ${JSON.stringify(s)}`);
    await page.close();
  });

  test('a photo page shows its first chunk before the download has ended', async (t) => {
    const total = readBytes(join(fixtures, 'photo.lumo')).length;
    const page = await browser.newPage();
    await page.goto(`${plain.url}index.html?src=slow/fixtures/photo.lumo`);
    await page.waitForFunction(() => document.body.dataset.streaming !== undefined);
    if (await page.evaluate(() => document.body.dataset.streaming) !== 'true') {
      await page.close();
      t.skip('the library has no incremental decoding');
      return;
    }
    await page.waitForFunction(() => +document.body.dataset.frames > 0, null, { timeout: 60000 });
    const record = plain.slow.find((r) => r.path === '/fixtures/photo.lumo');
    const shownAt = +(await page.evaluate(() => document.body.dataset.firstFrameBytes));
    assert.ok(!record.done, 'the server was still sending');
    // Shown before the second background chunk was complete.
    const ends = chunkEnds(readBytes(join(fixtures, 'photo.lumo')));
    const bg = ends.filter((c) => c.id === 'BG44');
    assert.ok(bg.length >= 3, 'pnmtolumo made several background chunks');
    assert.ok(shownAt >= bg[0].end && shownAt < bg[1].end,
              `first picture at ${shownAt} of ${total} bytes; background chunks end at ${bg.map((c) => c.end)}`);
    console.log(`# first picture of the photo page at ${shownAt} of ${total} bytes (${(100 * shownAt / total).toFixed(1)} %; its first chunk ends at ${bg[0].end})`);
    // The finished page replaces the partial ones: the whole file's pixels.
    await page.waitForFunction(() => document.body.dataset.state === 'ready', null, { timeout: 120000 });
    const { width, height } = await page.evaluate(() => window.lumoViewer.scale);
    const want = expected(['-size', `${width}x${height}`], join(fixtures, 'photo.lumo'));
    assert.equal((await canvasRgb(page)).digest, sha256(want.rgb));
    await page.close();
  });

  test('a layer that has not arrived yet is asked for again only with a later page', async () => {
    const page = await browser.newPage();
    await page.goto(`${plain.url}index.html?src=slow/samples/compound.lumo&layer=foreground&subsample=2`);
    await page.waitForFunction(() => ['ready', 'error'].includes(document.body.dataset.state), null,
                               { timeout: 60000 });
    const r = await page.evaluate(() => ({ state: document.body.dataset.state, renders: window.lumoViewer.log.length,
                                           pages: new Set(window.lumoViewer.log.map((e) => e.generation)).size }));
    assert.equal(r.state, 'ready');
    assert.equal(r.renders, r.pages, 'one rendering a page');
    assert.equal((await canvasRgb(page)).digest,
                 sha256(expected(['-2', '-foreground'], join(samplesDir, 'compound.lumo')).rgb));
    await page.close();
  });

  test('the information panel shows the listing lumotopnm -v prints and the annotation', async () => {
    const page = await open(plain, 'src=samples/compound.lumo');
    await page.click('#info-toggle');
    const shown = await page.evaluate(() => ({
      listing: document.getElementById('listing').textContent,
      annotation: document.getElementById('annotation').textContent,
      facts: document.getElementById('facts').textContent,
      hidden: document.getElementById('info').hidden,
    }));
    const printed = spawnSync(program('lumotopnm'), ['-v', join(samplesDir, 'compound.lumo'), '/dev/null'])
      .stderr.toString();
    assert.equal(shown.hidden, false);
    assert.equal(shown.listing, printed.slice(0, printed.indexOf('Decoding time:')));
    assert.equal(shown.annotation, '(sample compound page)');
    assert.match(shown.facts, /1275 × 1650 pixels.*150 dpi.*compound.*mask, background, foreground/);
    await page.close();
  });

  test('a file that cannot be decoded shows the decoder\'s message', async () => {
    const good = readBytes(join(samplesDir, 'compound.lumo'));
    const cases = {
      'cut.lumo': good.subarray(0, Math.floor(good.length * 0.6)),
      'garbage.lumo': Buffer.from('not a page at all, only some text\n'),
      'empty.lumo': Buffer.alloc(0),
    };
    for (const [name, bytes] of Object.entries(cases)) {
      const file = join(fixtures, name);
      writeFileSync(file, bytes);
      const want = expected([], file);
      assert.ok(want.error, `${name}: lumotopnm fails`);
      const page = await open(plain, `src=fixtures/${name}`);
      const s = await state(page);
      assert.equal(s.state, 'error', name);
      assert.ok(s.error && want.error.includes(s.error), `${name}: "${s.error}" against "${want.error}"`);
      await page.close();
    }
    for (const [query, message] of [['src=fixtures/absent.lumo', /404/],
                                    ['src=samples/compound.lumo&subsample=0', /subsampling factor '0'/],
                                    ['src=samples/compound.lumo&layer=ink', /Unknown layer 'ink'/]]) {
      const page = await open(plain, query);
      const s = await state(page);
      assert.equal(s.state, 'error', query);
      assert.match(s.error, message);
      await page.close();
    }
  });

  test('the main thread keeps running while the worker decodes and renders', async () => {
    const init = () => {
      window.ticks = [];
      setInterval(() => window.ticks.push(performance.now()), 10);
    };
    const page = await open(plain, 'src=fixtures/big.lumo&subsample=1', { init });
    assert.equal((await state(page)).state, 'ready');
    // Then a rendering four times as large, through the viewer's decoder:
    // on the main thread it would stop the timer for as long as it takes.
    const r = await page.evaluate(async () => {
      const lumo = window.lumoViewer.lumo;
      const asked = performance.now();
      const done = await lumo.render({ width: 5100, height: 6600 });
      const answered = performance.now();
      const t = window.ticks.filter((x) => x >= asked && x <= answered);
      let gap = t.length ? Math.max(t[0] - asked, answered - t[t.length - 1]) : Infinity;
      for (let i = 1; i < t.length; i++)
        gap = Math.max(gap, t[i] - t[i - 1]);
      return { gap, span: answered - asked, worker: done.ms, size: [done.width, done.height],
               open: lumo.lastOpenMs, full: window.lumoViewer.lastRenderMs };
    });
    console.log(`# 2550x3300 compound page: decoding ${r.open.toFixed(0)} ms, full-size render ${r.full.toFixed(0)} ms; ` +
                `a 5100x6600 render ${r.worker.toFixed(0)} ms in the worker, the main thread's longest pause meanwhile ${r.gap.toFixed(0)} ms`);
    assert.deepEqual(r.size, [5100, 6600]);
    assert.ok(r.gap < Math.max(100, r.span / 3), `a pause of ${r.gap} ms in ${r.span} ms`);
    await page.close();
  });
});
