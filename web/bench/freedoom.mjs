// SPDX-License-Identifier: MIT
// The MIDI songs of Debian's freedoom WADs, in the order bench/bench_freedoom
// reads them (freedoom1, then freedoom2; D_ lumps that are MIDI files).
import fs from 'node:fs';

export function freedoomSongs(limit = Infinity) {
  const songs = [];
  for (const wad of ['freedoom1.wad', 'freedoom2.wad']) {
    const file = `/usr/share/games/doom/${wad}`;
    if (!fs.existsSync(file)) continue;
    const d = fs.readFileSync(file);
    const magic = d.toString('latin1', 0, 4);
    if (magic !== 'IWAD' && magic !== 'PWAD') continue;
    const count = d.readUInt32LE(4), table = d.readUInt32LE(8);
    for (let i = 0; i < count && table + 16 * (i + 1) <= d.length; ++i) {
      const e = table + 16 * i, pos = d.readUInt32LE(e), size = d.readUInt32LE(e + 4);
      const name = d.toString('latin1', e + 8, e + 16).replace(/\0.*$/s, '');
      if (!name.startsWith('D_') || pos + size > d.length || size < 4) continue;
      if (d.toString('latin1', pos, pos + 4) !== 'MThd') continue;
      songs.push({ name: `${wad}:${name}`, data: new Uint8Array(d.subarray(pos, pos + size)) });
    }
  }
  return songs.slice(0, limit);
}
