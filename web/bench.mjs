// Open and full-size render of 2550x3300 pages in the browser (one-thread
// and threaded modules, in the worker) against lumotopnm on one thread and
// on all (its -v decoding and rendering times), run after one another in each
// round; prints the best times and the size of the one-thread module gzipped.
// Not run by the tests.
//   node bench.mjs [ROUNDS]      (needs the modules and the project built)
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { startServer } from './test/server.mjs';
import { launch, missing, program, run, tempDir, webDir } from './test/support.mjs';

const rounds = +(process.argv[2] || 5);
const why = missing();
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(1);
}
const dir = tempDir();
run('lumoassemble', ['synth', '2550x3300', join(dir, 'p.ppm'), join(dir, 'p.pbm'), '--seed', '1']);
run('lumoassemble', ['compound', join(dir, 'p.ppm'), join(dir, 'assembled.lumo'), '--mask', join(dir, 'p.pbm')]);
run('pnmtolumo', ['-mask', join(dir, 'p.pbm'), join(dir, 'p.ppm'), join(dir, 'compound.lumo')]);
run('lumoassemble', ['synth', '2550x3300', join(dir, 'q.ppm'), join(dir, 'q.pbm'), '--photo', '--seed', '2']);
run('pnmtolumo', [join(dir, 'q.ppm'), join(dir, 'photo.lumo')]);
const pages = ['assembled.lumo', 'compound.lumo', 'photo.lumo'];

function native(file, threads = '1') {
  const env = { ...process.env, LUMO_THREADS: threads };
  if (!threads)
    delete env.LUMO_THREADS;
  const r = spawnSync(program('lumotopnm'), ['-v', '-1', join(dir, file), '/dev/null'], { env });
  const err = r.stderr.toString();
  const ms = (name) => +err.match(new RegExp(`${name} time: *(\\d+) ms`))[1];
  if (process.env.PARTS)
    console.log('native', file, ms('Decoding'), ms('Rendering'));
  return ms('Decoding') + ms('Rendering');
}

const servers = { st: await startServer({ root: webDir, mounts: { pages: dir } }),
                  mt: await startServer({ root: webDir, mounts: { pages: dir }, isolated: true }) };
const browser = await launch();
const tabs = {};
for (const build of ['st', 'mt']) {
  tabs[build] = await browser.newPage();
  await tabs[build].goto(`${servers[build].url}index.html`);
  await tabs[build].evaluate(async (build) => {
    const { Lumo } = await import('./lumo.js');
    window.bench = await Lumo.create({ build });
  }, build);
}

async function browserRun(build, file) {
  return tabs[build].evaluate(async (file) => {
    const bytes = new Uint8Array(await (await fetch(`pages/${file}`)).arrayBuffer());
    const t0 = performance.now();
    await window.bench.open(bytes);
    const open = window.bench.lastOpenMs;
    const r = await window.bench.render({ subsample: 1 });
    return { worker: open + r.ms, page: performance.now() - t0, open, render: r.ms, library: r.libraryMs };
  }, file);
}

// The best of the rounds: on a machine busy with other work the fastest
// run is the one least disturbed, for both sides.
const best = (xs) => Math.min(...xs);
console.log(`${rounds} rounds; times of open + render at full size, ms (best of the rounds)`);
for (const file of pages) {
  const t = { native: [], nativeAll: [], st: [], stPage: [], mt: [], mtPage: [] };
  await browserRun('st', file);  // compiled and warmed once
  await browserRun('mt', file);
  for (let i = 0; i < rounds; i++) {
    t.native.push(native(file));
    t.nativeAll.push(native(file, ''));
    for (const build of ['st', 'mt']) {
      const r = await browserRun(build, file);
      t[build].push(r.worker);
      t[`${build}Page`].push(r.page);
      if (process.env.PARTS)
        console.log(build, file, r.open.toFixed(0), r.render.toFixed(0), r.library.toFixed(0));
    }
  }
  const n = best(t.native);
  const fmt = (k) => `${best(t[k]).toFixed(0)} (${(best(t[k]) / n).toFixed(2)}×)`;
  const all = best(t.nativeAll);
  console.log(`${file} (${readFileSync(join(dir, file)).length} bytes): native one thread ${n}, ` +
              `all threads ${all}; one-thread module ${fmt('st')}, to ImageData ${fmt('stPage')}; ` +
              `threaded module ${fmt('mt')}, to ImageData ${fmt('mtPage')}, ` +
              `${(best(t.mt) / all).toFixed(2)}× native on all threads`);
}
const gz = (f) => gzipSync(readFileSync(join(webDir, 'dist', f)), { level: 9 }).length;
console.log(`one-thread module gzipped: lumo-st.wasm ${gz('lumo-st.wasm')} + lumo-st.js ${gz('lumo-st.js')} bytes`);
await browser.close();
for (const s of Object.values(servers))
  s.close();
rmSync(dir, { recursive: true, force: true });
