// Screenshots of the viewer: a compound page fitted and zoomed in, its mask
// layer, the information panel, a photo page arriving and complete. Not run by the tests.
//   node screens.mjs OUT_DIR     (needs the modules and the project built)
import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startServer } from './test/server.mjs';
import { launch, makePages, missing, rootDir, tempDir, webDir } from './test/support.mjs';

const out = resolve(process.argv[2] || 'screens');
const why = missing();
if (why) {
  console.error(`cannot run: ${why}`);
  process.exit(1);
}
mkdirSync(out, { recursive: true });
const dir = tempDir();
makePages(dir);
const server = await startServer({ root: webDir, mounts: { samples: join(rootDir, 'samples'), fixtures: dir } });
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
const settle = () => page.waitForFunction(() => document.body.dataset.state === 'ready' &&
                                          !window.lumoViewer.busy && !window.lumoViewer.again);
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const shot = async (name) => {
  await frames();
  await settle();
  await page.screenshot({ path: join(out, name) });
  console.log(join(out, name));
};

await page.goto(`${server.url}index.html?src=samples/compound.lumo`);
await settle();
await page.click('#fit-height');
await shot('compound-fit.png');
await page.click('#info-toggle');
await shot('compound-info.png');
await page.click('#info-toggle');
await page.selectOption('#layer', 'mask');
await shot('compound-mask.png');

// A photo page while it arrives: its first background chunk on screen.
await page.goto(`${server.url}index.html?src=slow/fixtures/photo.lumo`);
await page.waitForFunction(() => +document.body.dataset.frames > 0);
await frames();
await page.screenshot({ path: join(out, 'photo-arriving.png') });
console.log(join(out, 'photo-arriving.png'));
await settle();
await shot('photo-complete.png');

await page.goto(`${server.url}index.html?src=fixtures/big.lumo`);
await settle();
await page.click('#actual');
await page.evaluate(() => {
  const v = document.getElementById('viewport');
  v.scrollLeft = 300;
  v.scrollTop = 900;
});
await shot('compound-zoomed.png');
await browser.close();
server.close();
rmSync(dir, { recursive: true, force: true });
