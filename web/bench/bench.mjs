// SPDX-License-Identifier: MIT
// Realtime factor of the WebAssembly build on the first songs of Debian's
// freedoom (6 by default), in Node and in headless Chromium, beside
// bench/bench_freedoom's native figure:
//   node web/bench/bench.mjs [SITE_DIR] [SONGS]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { freedoomSongs } from './freedoom.mjs';
import { renderSong } from './render.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const site = path.resolve(process.argv[2] || path.join(here, '../../build-web/site'));
const songs = freedoomSongs(Number(process.argv[3] || 6));
if (!songs.length) { console.error('no freedoom WADs (apt-get install freedoom)'); process.exit(1); }

function report(where, results) {
  let audio = 0, work = 0;
  for (const [i, r] of results.entries()) {
    audio += r.audio; work += r.work;
    console.log(`${where.padEnd(8)} ${songs[i].name.padEnd(24)} ${r.audio.toFixed(1).padStart(8)} s ${(r.audio / r.work).toFixed(1).padStart(8)} x`);
  }
  console.log(`${where}: ${songs.length} songs, ${audio.toFixed(1)} s of music, ${work.toFixed(2)} s of work, realtime factor ${(audio / work).toFixed(1)}\n`);
}

const { loadKorvel } = await import(pathToFileURL(path.join(site, 'korvel.js')));
const korvel = await loadKorvel();
report('node', songs.map((s) => renderSong(korvel, s.data)));

let playwright = null;
try { playwright = await import('playwright-core'); } catch { /* no browser figure */ }
const chromium = (process.env.PATH || '').split(':').map((d) => path.join(d, 'chromium')).find((f) => fs.existsSync(f));
if (playwright && chromium) {
  const { serve } = await import('../test/serve.mjs');
  // The render loop is served beside the page for the browser's run.
  fs.copyFileSync(path.join(here, 'render.js'), path.join(site, 'bench_render.js'));
  const server = await serve(site);
  const browser = await playwright.chromium.launch({ executablePath: chromium,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  const results = await page.evaluate(async (list) => {
    const { loadKorvel } = await import('./korvel.js');
    const { renderSong } = await import('./bench_render.js');
    const k = await loadKorvel();
    return list.map((b64) => renderSong(k, Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))));
  }, songs.map((s) => Buffer.from(s.data).toString('base64')));
  report('chromium', results);
  await browser.close();
  server.closeAllConnections();
  server.close();
  fs.rmSync(path.join(site, 'bench_render.js'));
} else {
  console.log('chromium or playwright-core missing: no browser figure');
}
