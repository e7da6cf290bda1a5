// SPDX-License-Identifier: MIT
// Checks that two WebAssembly builds give the same samples (the SIMD128 build
// against the plain one, say) on the first Freedoom songs: whole songs through
// the default emulator, the first 9 seconds through the others.
//   node web/bench/compare_builds.mjs SITE_A SITE_B [SONGS]
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { freedoomSongs } from './freedoom.mjs';

const load = async (dir) => (await import(pathToFileURL(path.resolve(dir, 'korvel.js')))).loadKorvel();
const [a, b] = [await load(process.argv[2]), await load(process.argv[3])];
const songs = freedoomSongs(Number(process.argv[4] || 6));
let differ = 0, frames = 0;
for (const emu of a.emulators.map((e) => e.id)) {
  for (const s of songs) {
    const players = [a, b].map((k) => {
      const p = k.createPlayer(44100);
      p.setChips(2); p.setEmulator(emu); p.setLoop(false); p.load(s.data);
      return { p, l: new Float32Array(4096), r: new Float32Array(4096) };
    });
    const [x, y] = players;
    for (let block = 0; emu === 0 || block < 100; ++block) {
      const gx = x.p.render(x.l, x.r), gy = y.p.render(y.l, y.r);
      if (gx !== gy) { ++differ; console.log(`${s.name} emulator ${emu}: lengths differ`); break; }
      if (!gx) break;
      for (let i = 0; i < gx; ++i) if (x.l[i] !== y.l[i] || x.r[i] !== y.r[i]) ++differ;
      frames += gx;
    }
    for (const { p } of players) p.close();
  }
}
console.log(`${songs.length} songs, ${frames} frames compared, ${differ} differ`);
process.exit(differ ? 1 : 0);
