// SPDX-License-Identifier: MIT
// korvel's JavaScript face over the WebAssembly build of its C interface.
// One module for the page, the AudioWorklet and Node:
//   import { loadKorvel } from './korvel.js';
//   const korvel = await loadKorvel();
//   const player = korvel.createPlayer(44100);
//   player.load(arrayBuffer);
//   const left = new Float32Array(512), right = new Float32Array(512);
//   player.render(left, right);
import createKorvelCore from './korvel_core.js';

const EMULATOR_IDS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13];

export const VOLUME_MODELS = [
  'Auto (bank default)', 'Generic', 'Native OPL3', 'DMX', 'Apogee', 'Win9x', 'DMX (fixed)',
  'Apogee (fixed)', 'AIL', 'Win9x (Generic FM)', 'HMI', 'HMI (old)', 'MS AdLib',
  'DMX (fixed, HMI)', 'Vantor',
];

async function wasmBytes(options) {
  if (options.wasmBinary) return options.wasmBinary;
  const url = new URL('korvel_core.wasm', import.meta.url);
  if (url.protocol === 'file:') {
    const fs = await import('node:fs/promises');
    return fs.readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`korvel: cannot fetch ${url} (${response.status})`);
  return response.arrayBuffer();
}

// Texts come back as UTF-8; an AudioWorklet has no TextDecoder.
function decodeUtf8(bytes) {
  if (typeof TextDecoder !== 'undefined') return new TextDecoder().decode(bytes);
  let s = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i++];
    let c = b;
    if (b >= 0xf0) c = ((b & 7) << 18) | ((bytes[i++] & 63) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63);
    else if (b >= 0xe0) c = ((b & 15) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63);
    else if (b >= 0xc0) c = ((b & 31) << 6) | (bytes[i++] & 63);
    s += String.fromCodePoint(c);
  }
  return s;
}

export async function loadKorvel(options = {}) {
  const core = await createKorvelCore({
    wasmBinary: await wasmBytes(options),
    // The loader would build a URL for the file, and a worklet has no URL.
    locateFile: (name) => name,
    print: () => {},
    printErr: () => {},
  });
  return new Korvel(core);
}

export class Korvel {
  constructor(core) {
    this.core = core;
    this.version = this.text(core._kvl_linkedLibraryVersion());
    const names = core._kvl_getBankNames();
    this.bankNames = [];
    for (let i = 0, n = core._kvl_getBanksCount(); i < n; ++i)
      this.bankNames.push(this.text(core.HEAPU32[(names >> 2) + i]));
    // Every emulator the build has, by the name it reports.
    const probe = this.createPlayer(44100);
    this.emulators = [];
    for (const id of EMULATOR_IDS)
      if (core._kvl_switchEmulator(probe.handle, id) === 0)
        this.emulators.push({ id, name: this.text(core._kvl_chipEmulatorName(probe.handle)) });
    probe.close();
    this.volumeModels = VOLUME_MODELS;
  }

  text(ptr) {
    if (!ptr) return '';
    const heap = this.core.HEAPU8;
    let end = ptr;
    while (heap[end]) ++end;
    return decodeUtf8(heap.subarray(ptr, end));
  }

  createPlayer(sampleRate = 44100) {
    const handle = this.core._kvl_init(sampleRate);
    if (!handle) throw new Error(this.text(this.core._kvl_errorString()).trim() || 'korvel: no player');
    return new Player(this, handle, sampleRate);
  }
}

export class Player {
  constructor(korvel, handle, sampleRate) {
    this.korvel = korvel;
    this.core = korvel.core;
    this.handle = handle;
    this.sampleRate = sampleRate;
    this.scratch = 0;
    this.scratchBytes = 0;
  }

  close() {
    if (!this.handle) return;
    this.core._kvl_close(this.handle);
    if (this.scratch) this.core._free(this.scratch);
    this.handle = 0;
    this.scratch = 0;
  }

  get alive() {
    if (!this.handle) throw new Error('korvel: the player is closed');
    return this.handle;
  }

  error() {
    return this.korvel.text(this.core._kvl_errorInfo(this.handle)).trim() || 'unknown error';
  }

  buffer(bytes) {
    if (bytes > this.scratchBytes) {
      if (this.scratch) this.core._free(this.scratch);
      this.scratch = this.core._malloc(bytes);
      this.scratchBytes = this.scratch ? bytes : 0;
      if (!this.scratch) throw new Error('korvel: out of memory');
    }
    return this.scratch;
  }

  withBytes(data, fn) {
    const bytes = data instanceof Uint8Array ? data
      : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
      : data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data);
    const ptr = this.core._malloc(Math.max(1, bytes.length));
    if (!ptr) throw new Error('korvel: out of memory');
    try {
      this.core.HEAPU8.set(bytes, ptr);
      return fn(ptr, bytes.length);
    } finally {
      this.core._free(ptr);
    }
  }

  /** Loads a song (any format the library reads); throws with the library's reason. */
  load(data) {
    const h = this.alive;
    if (this.withBytes(data, (ptr, n) => this.core._kvl_openData(h, ptr, n)) !== 0)
      throw new Error(this.error());
  }

  /** Loads a bank file (every bank format the library reads). */
  loadBank(data) {
    const h = this.alive;
    if (this.withBytes(data, (ptr, n) => this.core._kvl_openBankData(h, ptr, n)) !== 0)
      throw new Error(this.error());
  }

  check(result) {
    if (result < 0) throw new Error(this.error());
    return result;
  }

  setBank(index) { this.check(this.core._kvl_setBank(this.alive, index)); }
  setEmulator(id) { this.check(this.core._kvl_switchEmulator(this.alive, id)); }
  setChips(count) { this.check(this.core._kvl_setNumChips(this.alive, count)); }
  get chips() { return this.core._kvl_getNumChips(this.alive); }
  setVolumeModel(model) { this.core._kvl_setVolumeRangeModel(this.alive, model); }
  get volumeModel() { return this.core._kvl_getVolumeRangeModel(this.alive); }
  setLoop(on) { this.core._kvl_setLoopEnabled(this.alive, on ? 1 : 0); }
  setTempo(factor) { this.core._kvl_setTempo(this.alive, factor); }
  seek(seconds) { this.core._kvl_positionSeek(this.alive, seconds); }
  rewind() { this.core._kvl_positionRewind(this.alive); }
  get emulatorName() { return this.korvel.text(this.core._kvl_chipEmulatorName(this.alive)); }
  get position() { return this.core._kvl_positionTell(this.alive); }
  get length() { return this.core._kvl_totalTimeLength(this.alive); }
  get loopStart() { return this.core._kvl_loopStartTime(this.alive); }
  get loopEnd() { return this.core._kvl_loopEndTime(this.alive); }
  get atEnd() { return this.core._kvl_atEnd(this.alive) !== 0; }
  get songCount() { return this.core._kvl_getSongsCount(this.alive); }
  selectSong(n) { this.core._kvl_selectSongNum(this.alive, n); }
  get title() { return this.korvel.text(this.core._kvl_metaMusicTitle(this.alive)); }
  get copyright() { return this.korvel.text(this.core._kvl_metaMusicCopyright(this.alive)); }

  get trackTitles() {
    const h = this.alive, out = [];
    for (let i = 0, n = this.core._kvl_metaTrackTitleCount(h); i < n; ++i)
      out.push(this.korvel.text(this.core._kvl_metaTrackTitle(h, i)));
    return out;
  }

  get markers() {
    const h = this.alive, out = [];
    for (let i = 0, n = this.core._kvl_metaMarkerCount(h); i < n; ++i)
      out.push({ label: this.korvel.text(this.core._kvlw_markerLabel(h, i)),
                 time: this.core._kvlw_markerTime(h, i) });
    return out;
  }

  /** The chip channels in use: text has one character each ('-' free, '+'
   *  two-op, '#' four-op, 'r' rhythm, '@' more than one note), midiChannels
   *  the MIDI channel of each busy one. */
  channels() {
    const h = this.alive, size = 23 * 100 + 1;
    const ptr = this.buffer(size * 2);
    this.core._kvl_describeChannels(h, ptr, ptr + size, size);
    const text = this.korvel.text(ptr);
    return { text, midiChannels: this.core.HEAPU8.slice(ptr + size, ptr + size + text.length) };
  }

  renderInto(left, right, song) {
    const h = this.alive, frames = left.length;
    const ptr = this.buffer(frames * 8);
    const got = this.core._kvlw_render(h, frames, ptr, ptr + frames * 4, song ? 1 : 0);
    if (got < 0) throw new Error(this.error());
    const heap = this.core.HEAPF32;
    left.set(heap.subarray(ptr >> 2, (ptr >> 2) + got));
    if (right) right.set(heap.subarray((ptr >> 2) + frames, (ptr >> 2) + frames + got));
    return got;
  }

  /** Plays the song into two Float32Arrays of one length; returns the frames
   *  written (fewer at the end of the song, 0 after it). */
  render(left, right) { return this.renderInto(left, right, true); }
  /** Renders the real-time events only (no song); always fills the arrays. */
  generate(left, right) { return this.renderInto(left, right, false); }

  /** Plays the song as 16-bit interleaved stereo, the library's own integer
   *  output; returns the frames written. */
  renderInt16(out) {
    const h = this.alive;
    const ptr = this.buffer(out.length * 2);
    const got = this.core._kvl_play(h, out.length, ptr);
    out.set(this.core.HEAP16.subarray(ptr >> 1, (ptr >> 1) + got));
    return got >> 1;
  }

  panic() { this.core._kvl_panic(this.alive); }

  /** One MIDI message (status byte first), as Web MIDI delivers them. */
  midi(bytes) {
    const h = this.alive, c = this.core;
    const status = bytes[0], ch = status & 15, a = bytes[1] & 127, b = bytes[2] & 127;
    switch (status & 0xf0) {
      case 0x80: c._kvl_rt_noteOff(h, ch, a); break;
      case 0x90: if (b) c._kvl_rt_noteOn(h, ch, a, b); else c._kvl_rt_noteOff(h, ch, a); break;
      case 0xa0: c._kvl_rt_noteAfterTouch(h, ch, a, b); break;
      case 0xb0: c._kvl_rt_controllerChange(h, ch, a, b); break;
      case 0xc0: c._kvl_rt_patchChange(h, ch, a); break;
      case 0xd0: c._kvl_rt_channelAfterTouch(h, ch, a); break;
      case 0xe0: c._kvl_rt_pitchBend(h, ch, a | (b << 7)); break;
      case 0xf0:
        if (status === 0xf0) this.withBytes(bytes, (ptr, n) => c._kvl_rt_systemExclusive(h, ptr, n));
        break;
      default: break;
    }
  }
}
