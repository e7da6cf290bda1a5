// SPDX-License-Identifier: MIT
// The JavaScript face under Node, on the same module the page loads.
//   KORVEL_WEB_SITE=build-web/site node --test web/test/face.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const site = path.resolve(process.env.KORVEL_WEB_SITE || path.join(repo, 'build-web/site'));
const { loadKorvel } = await import(pathToFileURL(path.join(site, 'korvel.js')));
const korvel = await loadKorvel();
const sample = fs.readFileSync(path.join(repo, 'examples/sample_song.mid'));
const mus = fs.readFileSync(path.join(repo, 'tests/data/formats/basic.mus'));

function peak(a) { let m = 0; for (const v of a) m = Math.max(m, Math.abs(v)); return m; }

test('the module lists its banks and emulators', () => {
  assert.equal(korvel.version, '1.6.3');
  assert.ok(korvel.bankNames.length >= 2);
  assert.equal(korvel.bankNames[0], 'DMX (Freedoom)');
  assert.deepEqual(korvel.emulators.map((e) => e.id), [0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13]);
  assert.equal(korvel.emulators[0].name, 'Nuked OPL3 (v 1.8)');
});

test('files the library cannot read throw with its reason, and the player stays usable', () => {
  const p = korvel.createPlayer(44100);
  const cases = [
    ['empty', new Uint8Array(0)],
    ['unknown bytes', new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8])],
    ['cut MIDI header', sample.subarray(0, 10)],
    ['cut MUS header', mus.subarray(0, 12)],
  ];
  for (const [name, bytes] of cases) {
    assert.throws(() => p.load(bytes), (err) => err instanceof Error && err.message.length > 3 &&
      err.message !== 'unknown error', name);
  }
  assert.throws(() => p.loadBank(new Uint8Array([0x42, 0x41, 0x44])), /./, 'bank');
  // An ArrayBuffer, as fetch and File give it, loads like a typed array.
  p.load(sample.buffer.slice(sample.byteOffset, sample.byteOffset + sample.length));
  assert.equal(p.title, 'korvel sample song');
  p.close();
  assert.throws(() => p.load(sample), /closed/);
});

test('settings out of range are refused', () => {
  const p = korvel.createPlayer(48000);
  assert.throws(() => p.setChips(0));
  assert.throws(() => p.setChips(101));
  assert.throws(() => p.setEmulator(9));
  p.setChips(4);
  assert.equal(p.chips, 4);
  p.setVolumeModel(4);
  assert.equal(p.volumeModel, 4);
  assert.throws(() => korvel.createPlayer(10), /./);
  p.close();
});

test('metadata of the sample song and of a MUS file', () => {
  const p = korvel.createPlayer(44100);
  p.load(sample);
  assert.equal(p.copyright, 'Written for korvel; free to use');
  assert.deepEqual(p.trackTitles, ['Lead', 'Chords', 'Bass', 'Drums']);
  assert.equal(p.markers.length, 1);
  assert.equal(p.markers[0].label, 'faster');
  assert.ok(Math.abs(p.markers[0].time - 17.142848) < 1e-3);
  assert.ok(Math.abs(p.length - 33.6) < 0.1, String(p.length));
  p.load(mus);
  assert.equal(p.title, '');
  assert.deepEqual(p.markers, []);
  assert.ok(p.length > 0);
  p.close();
});

test('render plays to the end, seek and rewind move, channels show the notes', () => {
  const p = korvel.createPlayer(22050);
  p.load(sample);
  p.setLoop(false);
  const l = new Float32Array(11025), r = new Float32Array(11025);
  p.seek(10);
  assert.ok(Math.abs(p.position - 10) < 0.01);
  assert.equal(p.render(l, r), 11025);
  assert.ok(peak(l) > 0.01 && peak(r) > 0.01);
  const ch = p.channels();
  assert.match(ch.text, /[+#r@]/);
  assert.equal(ch.midiChannels.length, ch.text.length);
  p.seek(p.length - 2);
  let total = 0, got;
  while ((got = p.render(l, r)) > 0) total += got;
  // One second of song, then the release tail: 0.1 s of quiet to 4 s.
  assert.ok(total > 22050 * 1.05 && total < 22050 * 5.05, String(total));
  assert.ok(p.atEnd);
  assert.equal(p.render(l, r), 0);
  p.rewind();
  assert.ok(!p.atEnd && p.position < 0.01);
  p.close();
});

test('real-time MIDI sounds without a song', () => {
  const p = korvel.createPlayer(44100);
  const l = new Float32Array(4410), r = new Float32Array(4410);
  p.generate(l, r);
  assert.equal(peak(l), 0);
  p.midi([0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7]); // GM on, from a plain array
  p.midi([0xc0, 0]);
  p.midi([0x90, 60, 100]);
  assert.equal(p.generate(l, r), 4410);
  assert.ok(peak(l) > 0.01);
  p.midi([0x90, 60, 0]); // note on at velocity 0 is a note off
  p.midi([0xb0, 120, 0]);
  for (let i = 0; i < 20; ++i) p.generate(l, r);
  assert.ok(peak(l) < 0.001, String(peak(l)));
  p.close();
});
