// SPDX-License-Identifier: MIT
// The player page in headless Chromium (Debian's, driven by playwright-core),
// served from a local port. The offline render of the page is compared with
// the native library's render of the same song and settings.
//   KORVEL_WEB_SITE=build-web/site KORVEL_NATIVE_RENDER=path/to/native_render \
//   KORVEL_WEB_ARTIFACTS=build-web/artifacts node --test web/test/browser.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const site = path.resolve(process.env.KORVEL_WEB_SITE || path.join(repo, 'build-web/site'));
const artifacts = path.resolve(process.env.KORVEL_WEB_ARTIFACTS || path.join(site, '../artifacts'));
const nativeRender = process.env.KORVEL_NATIVE_RENDER;
const sampleSong = path.join(repo, 'examples/sample_song.mid');
const musFile = path.join(repo, 'tests/data/formats/basic.mus');

function findChromium() {
  if (process.env.KORVEL_CHROMIUM) return process.env.KORVEL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const name of ['chromium', 'chromium-browser'])
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  return null;
}

let playwright = null;
try { playwright = await import('playwright-core'); } catch { /* skipped below */ }
const chromiumPath = findChromium();
const skip = !playwright ? 'playwright-core is not installed (npm ci in web/)'
  : !chromiumPath ? 'no chromium on PATH (apt-get install chromium)' : false;

let server, browser, page;
const problems = [];

before(async () => {
  if (skip) return;
  server = await serve(site);
  browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--autoplay-policy=no-user-gesture-required'],
  });
  page = await browser.newPage({ acceptDownloads: true });
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(() => window.korvelTest.ready);
});

after(async () => {
  if (browser) await browser.close();
  if (server) { server.closeAllConnections(); server.close(); }
});

const state = () => page.evaluate(() => window.korvelTest.state());
const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

test('the page opens with the sample song, and reads or refuses dropped files', { skip }, async () => {
  assert.equal((await state()).title, 'korvel sample song');
  assert.equal(await page.isEnabled('#play'), true);
  assert.ok((await page.locator('#bank option').count()) >= 2);
  assert.ok((await page.locator('#emulator option').count()) >= 10);

  await page.setInputFiles('#file', musFile);
  await waitFor(() => window.korvelTest.state().message === 'Loaded basic.mus.');
  assert.equal((await state()).title, 'basic.mus');

  await page.setInputFiles('#file', { name: 'noise.bin', mimeType: 'application/octet-stream',
                                      buffer: Buffer.from('not music, not a bank') });
  await waitFor(() => window.korvelTest.state().message.startsWith('Cannot read noise.bin: '));
  assert.equal(await page.getAttribute('#message', 'class'), 'error');
  assert.equal((await state()).title, 'basic.mus'); // the loaded song stays

  await page.setInputFiles('#bankFile', { name: 'bad.wopl', mimeType: 'application/octet-stream',
                                          buffer: Buffer.from('WOPL3-BANK\0garbage') });
  await waitFor(() => window.korvelTest.state().message.startsWith('Cannot read the bank bad.wopl: '));
});

test('it plays in the AudioWorklet, seeks, changes the bank and renders a WAV', { skip }, async () => {
  await page.setInputFiles('#file', sampleSong);
  await waitFor(() => window.korvelTest.state().title === 'korvel sample song');
  await page.click('#play');
  await waitFor(() => window.korvelTest.state().playing && window.korvelTest.state().position > 0.5);
  assert.match(await page.textContent('#channels'), /[+#r@]/);

  const before = (await state()).position;
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await waitFor((t) => window.korvelTest.state().position >= t, before + 9.5);

  await page.selectOption('#bank', '1');
  assert.equal((await state()).settings.bank, 1);
  await waitFor((t) => window.korvelTest.state().position > t, (await state()).position + 0.3);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'player.png'), fullPage: true });

  await page.keyboard.press('Space');
  await waitFor(() => !window.korvelTest.state().playing);

  const download = page.waitForEvent('download');
  await page.click('#wav');
  const file = await (await download).path();
  const wav = fs.readFileSync(file);
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  const seconds = (wav.length - 44) / 4 / 44100;
  assert.ok(seconds > 30 && seconds < 36, String(seconds)); // the whole song, no loop
});

test('the offline render equals the native library\'s', { skip: skip || (!nativeRender &&
    'KORVEL_NATIVE_RENDER is not set (a build of web/test/native_render.c)') }, async () => {
  await page.selectOption('#emulator', '0');
  await page.fill('#chips', '2');
  await page.dispatchEvent('#chips', 'change');
  const seconds = 4;
  const s = (await state()).settings;
  const got = await page.evaluate((t) => window.korvelTest.renderOffline(t), seconds);
  const floats = (b64) => { const b = Buffer.from(b64, 'base64');
    return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
  const left = floats(got.left), right = floats(got.right);
  assert.equal(left.length, seconds * 44100);

  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-web-')), 'native.f32');
  execFileSync(nativeRender, [sampleSong, '44100', String(s.chips), String(s.emulator),
                              String(s.bank), String(s.volumeModel), String(seconds), out]);
  const raw = fs.readFileSync(out);
  const native = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  assert.equal(native.length, left.length * 2);
  let differ = 0, peak = 0;
  for (let i = 0; i < left.length; ++i) {
    for (const [a, b] of [[left[i], native[i]], [right[i], native[left.length + i]]]) {
      if (Math.round(a * 32767) !== Math.round(b * 32767)) ++differ;
      peak = Math.max(peak, Math.abs(a));
    }
  }
  assert.ok(peak > 0.05, `silent render (${peak})`);
  assert.equal(differ, 0, `${differ} samples differ from the native render`);
});

test('a bank file given to the page plays the song', { skip: skip || (!process.env.KORVEL_TEST_BANK &&
    'KORVEL_TEST_BANK is not set (an FMBK bank file, made by fmbank)') }, async () => {
  const bank = process.env.KORVEL_TEST_BANK;
  await page.setInputFiles('#bankFile', bank);
  await waitFor((name) => window.korvelTest.state().message === `Bank ${name} loaded.`, path.basename(bank));
  assert.equal(await page.inputValue('#bank'), 'file');
  assert.equal((await state()).settings.bankFile, true);
  const got = await page.evaluate(() => window.korvelTest.renderOffline(1));
  const b = Buffer.from(got.left, 'base64');
  const left = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
  assert.ok(left.some((v) => Math.abs(v) > 0.01), 'silent with the bank file');
  await page.click('#play');
  await waitFor((t) => window.korvelTest.state().position > t, (await state()).position + 0.3);
  await page.click('#play');
  // Back to an embedded set.
  await page.selectOption('#bank', '0');
  assert.equal((await state()).settings.bankFile, false);
  await page.selectOption('#bank', 'file');
  assert.equal((await state()).settings.bankFile, true);
  await page.selectOption('#bank', '0');
});

test('without Web MIDI the page says so', { skip }, async () => {
  const bare = await browser.newPage();
  await bare.addInitScript(() => { delete Navigator.prototype.requestMIDIAccess; });
  await bare.goto(page.url());
  await bare.evaluate(() => window.korvelTest.ready);
  assert.match(await bare.textContent('#midi'), /offers no Web MIDI/);
  assert.equal(await bare.isDisabled('#midiConnect'), true);
  assert.match(await page.textContent('#midi'), /Web MIDI is available/);
  await bare.close();
});

test('the console shows no errors', { skip }, () => {
  assert.deepEqual(problems, []);
});
