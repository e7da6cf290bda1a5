// SPDX-License-Identifier: MIT
// The player's audio thread: korvel runs here, one render call per audio block.
// The page sends load/seek/settings messages; this side answers with the play
// state a few times a second.
import { loadKorvel } from './korvel.js';

const STATUS_EVERY = 1 / 15; // seconds

class KorvelProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.player = null;
    this.pending = [];
    this.playing = false;
    this.loaded = false;
    this.untilStatus = 0;
    this.port.onmessage = (e) => (this.player ? this.handle(e.data) : this.pending.push(e.data));
    loadKorvel({ wasmBinary: options.processorOptions.wasm }).then((korvel) => {
      this.player = korvel.createPlayer(sampleRate);
      for (const m of this.pending) this.handle(m);
      this.pending = [];
      this.port.postMessage({ type: 'ready' });
    }, (err) => this.port.postMessage({ type: 'error', message: String(err && err.message || err) }));
  }

  handle(m) {
    const p = this.player;
    try {
      switch (m.type) {
        case 'settings':
          if (m.chips !== undefined) p.setChips(m.chips);
          if (m.emulator !== undefined) p.setEmulator(m.emulator);
          if (m.volumeModel !== undefined) p.setVolumeModel(m.volumeModel);
          if (m.loop !== undefined) p.setLoop(m.loop);
          if (m.tempo !== undefined) p.setTempo(m.tempo);
          if (m.bankFile) p.loadBank(m.bankFile);
          else if (m.bank !== undefined) p.setBank(m.bank);
          break;
        case 'load':
          this.loaded = false;
          p.load(m.data);
          this.loaded = true;
          break;
        case 'play':
          if (this.loaded && p.atEnd) p.rewind();
          this.playing = this.loaded;
          break;
        case 'pause': this.playing = false; p.panic(); break;
        case 'seek': p.seek(m.seconds); break;
        case 'midi': p.midi(m.data); break;
        default: break;
      }
    } catch (err) {
      this.port.postMessage({ type: 'error', request: m.type, message: err.message });
    }
    this.untilStatus = 0;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0], right = out[1] || new Float32Array(left.length);
    const p = this.player;
    if (!p) return true;
    if (this.playing) {
      const got = p.render(left, right);
      if (got < left.length) {
        left.fill(0, got);
        right.fill(0, got);
        this.playing = false;
        this.port.postMessage({ type: 'ended' });
      }
    } else {
      p.generate(left, right); // a MIDI keyboard still plays
    }
    this.untilStatus -= left.length / sampleRate;
    if (this.untilStatus <= 0) {
      this.untilStatus = STATUS_EVERY;
      this.port.postMessage({ type: 'status', playing: this.playing, position: p.position,
                              channels: p.channels() });
    }
    return true;
  }
}

registerProcessor('korvel-player', KorvelProcessor);
