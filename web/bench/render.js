// SPDX-License-Identifier: MIT
// The whole-song render loop of the speed figures, the same in Node and in the
// browser: 2 chips, default emulator and bank, 44.1 kHz, until the song ends.
export function renderSong(korvel, data) {
  const p = korvel.createPlayer(44100);
  p.setChips(2);
  p.setLoop(false);
  p.load(data);
  const left = new Float32Array(2048), right = new Float32Array(2048);
  let frames = 0;
  const t0 = performance.now();
  for (let got; (got = p.render(left, right)) > 0;) frames += got;
  const work = (performance.now() - t0) / 1000;
  p.close();
  return { audio: frames / 44100, work };
}
