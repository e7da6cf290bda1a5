// SPDX-License-Identifier: MIT
// The player page: the main thread keeps a korvel of its own for metadata,
// checking files and offline renders; playback runs in the AudioWorklet.
import { loadKorvel } from './korvel.js';

const $ = (id) => document.getElementById(id);
const state = {
  korvel: null, wasm: null, meta: null,
  song: null, songName: '', length: 0, position: 0, playing: false,
  settings: { bank: 0, bankFile: null, bankFileName: '', emulator: 0, chips: 2, volumeModel: 0,
              loop: true, tempo: 1 },
  bankFileData: null, ctx: null, node: null, seeking: false,
};

function message(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

function clock(s) {
  if (!isFinite(s) || s < 0) s = 0;
  const m = Math.floor(s / 60), r = Math.floor(s % 60);
  return `${m}:${String(r).padStart(2, '0')}`;
}

function showTime() {
  $('time').textContent = `${clock(state.position)} / ${clock(state.length)}`;
  if (!state.seeking) $('seek').value = state.position;
}

// Applies the settings to a player; the bank last, after chips and emulator.
function apply(player, s) {
  player.setChips(s.chips);
  player.setEmulator(s.emulator);
  player.setVolumeModel(s.volumeModel);
  player.setLoop(s.loop);
  player.setTempo(s.tempo);
  if (s.bankFile) player.loadBank(s.bankFile);
  else player.setBank(s.bank);
}

function send(m) {
  if (state.node) state.node.port.postMessage(m);
}

function sendSettings() {
  send({ type: 'settings', ...state.settings });
}

function showMeta() {
  const p = state.meta;
  $('title').textContent = p.title || state.songName;
  $('copyright').textContent = p.copyright;
  const list = $('markers');
  list.textContent = '';
  for (const mk of p.markers) {
    const li = document.createElement('li'), a = document.createElement('a');
    a.textContent = `${clock(mk.time)} ${mk.label}`;
    a.addEventListener('click', () => seek(mk.time));
    li.append(a);
    list.append(li);
  }
  state.length = p.length;
  $('seek').max = Math.max(0.01, p.length);
  state.position = 0;
  showTime();
}

// A file is a song if the library plays it, else a bank if it reads it as one.
function openFile(name, data, asBank = false) {
  const bytes = new Uint8Array(data);
  if (!asBank) {
    try {
      state.meta.load(bytes);
      state.song = bytes;
      state.songName = name;
      showMeta();
      send({ type: 'load', data: bytes });
      $('play').disabled = false;
      $('wav').disabled = false;
      message(`Loaded ${name}.`);
      return true;
    } catch (songError) {
      if (!tryBank(name, bytes, null))
        message(`Cannot read ${name}: ${songError.message}`, true);
      return false;
    }
  }
  if (!tryBank(name, bytes, 'error')) return false;
  return true;
}

function tryBank(name, bytes, report) {
  const probe = state.korvel.createPlayer(44100);
  try {
    probe.loadBank(bytes);
  } catch (err) {
    if (report) message(`Cannot read the bank ${name}: ${err.message}`, true);
    return false;
  } finally {
    probe.close();
  }
  state.bankFileData = bytes;
  state.settings.bankFile = bytes;
  state.settings.bankFileName = name;
  const sel = $('bank');
  let opt = sel.querySelector('option[value="file"]');
  if (!opt) { opt = document.createElement('option'); opt.value = 'file'; sel.append(opt); }
  opt.textContent = `File: ${name}`;
  sel.value = 'file';
  settingsChanged();
  message(`Bank ${name} loaded.`);
  return true;
}

function settingsChanged() {
  try {
    apply(state.meta, state.settings);
  } catch (err) {
    message(`Setting refused: ${err.message}`, true);
  }
  sendSettings();
}

async function startAudio() {
  if (state.ctx) return;
  state.ctx = new AudioContext();
  await state.ctx.audioWorklet.addModule('worklet.js');
  state.node = new AudioWorkletNode(state.ctx, 'korvel-player', {
    numberOfInputs: 0, outputChannelCount: [2], processorOptions: { wasm: state.wasm },
  });
  state.node.port.onmessage = (e) => onWorklet(e.data);
  state.node.connect(state.ctx.destination);
  sendSettings();
  if (state.song) send({ type: 'load', data: state.song });
}

function onWorklet(m) {
  if (m.type === 'status') {
    state.position = m.position;
    showTime();
    showChannels(m.channels);
  } else if (m.type === 'ended') {
    setPlaying(false);
  } else if (m.type === 'error') {
    console.error(`korvel worklet: ${m.request || 'start'}: ${m.message}`);
    message(`Player: ${m.message}`, true);
  }
}

function showChannels({ text, midiChannels }) {
  const box = $('channels');
  while (box.children.length < text.length) box.append(document.createElement('span'));
  while (box.children.length > text.length) box.lastChild.remove();
  for (let i = 0; i < text.length; ++i) {
    const el = box.children[i], on = text[i] !== '-';
    el.textContent = text[i];
    el.classList.toggle('on', on);
    el.style.background = on ? `hsl(${midiChannels[i] * 22.5} 70% 60%)` : '';
  }
}

function setPlaying(on) {
  state.playing = on;
  $('play').textContent = on ? 'Pause' : 'Play';
}

async function togglePlay() {
  if (!state.song) return;
  await startAudio();
  await state.ctx.resume();
  setPlaying(!state.playing);
  send({ type: state.playing ? 'play' : 'pause' });
}

function seek(seconds) {
  seconds = Math.min(Math.max(0, seconds), state.length);
  state.position = seconds;
  showTime();
  send({ type: 'seek', seconds });
}

// Renders the song with the page's settings on a player of its own.
function renderOffline(seconds, rate = 44100) {
  const p = state.korvel.createPlayer(rate);
  try {
    apply(p, { ...state.settings, loop: false });
    p.load(state.song);
    const frames = Math.round(seconds * rate), left = new Float32Array(frames), right = new Float32Array(frames);
    const block = 4096;
    let done = 0;
    while (done < frames) {
      const n = Math.min(block, frames - done);
      const got = p.render(left.subarray(done, done + n), right.subarray(done, done + n));
      done += got;
      if (got < n) break;
    }
    return { left: left.subarray(0, done), right: right.subarray(0, done) };
  } finally {
    p.close();
  }
}

function wavFile(name) {
  const rate = 44100, p = state.korvel.createPlayer(rate);
  const chunks = [];
  let frames = 0;
  try {
    apply(p, { ...state.settings, loop: false });
    p.load(state.song);
    const limit = 30 * 60 * rate; // an endless song stops at 30 minutes
    for (;;) {
      const buf = new Int16Array(8192);
      const got = p.renderInt16(buf);
      if (got <= 0) break;
      chunks.push(buf.subarray(0, got * 2));
      frames += got;
      if (frames >= limit) break;
    }
  } finally {
    p.close();
  }
  const head = new DataView(new ArrayBuffer(44)), bytes = frames * 4;
  const text = (at, s) => [...s].forEach((c, i) => head.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF'); head.setUint32(4, 36 + bytes, true); text(8, 'WAVE');
  text(12, 'fmt '); head.setUint32(16, 16, true); head.setUint16(20, 1, true); head.setUint16(22, 2, true);
  head.setUint32(24, rate, true); head.setUint32(28, rate * 4, true); head.setUint16(32, 4, true);
  head.setUint16(34, 16, true); text(36, 'data'); head.setUint32(40, bytes, true);
  return new File([head, ...chunks], name.replace(/\.[^.]*$/, '') + '.wav', { type: 'audio/wav' });
}

function downloadWav() {
  message('Rendering...');
  setTimeout(() => {
    try {
      const file = wavFile(state.songName);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(file);
      a.download = file.name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      message(`Rendered ${file.name} (${(file.size / 1048576).toFixed(1)} MB).`);
    } catch (err) {
      message(`Render failed: ${err.message}`, true);
    }
  }, 0);
}

async function connectMidi() {
  if (!navigator.requestMIDIAccess) {
    $('midi').textContent = 'This browser offers no Web MIDI: a MIDI keyboard cannot play here.';
    return;
  }
  let access;
  try {
    access = await navigator.requestMIDIAccess({ sysex: false });
  } catch (err) {
    $('midi').textContent = `Web MIDI refused: ${err.message}`;
    return;
  }
  await startAudio();
  await state.ctx.resume();
  const hook = () => {
    const names = [];
    for (const input of access.inputs.values()) {
      input.onmidimessage = (e) => send({ type: 'midi', data: e.data });
      names.push(input.name);
    }
    $('midi').textContent = names.length ? `Playing from: ${names.join(', ')}.`
                                         : 'Web MIDI is on; no MIDI input is connected.';
  };
  access.onstatechange = hook;
  hook();
}

function fillSelect(sel, items) {
  for (const [value, label] of items) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    sel.append(o);
  }
}

function wire() {
  const s = state.settings;
  $('play').addEventListener('click', togglePlay);
  $('seek').addEventListener('input', () => { state.seeking = true; $('time').textContent = `${clock(+$('seek').value)} / ${clock(state.length)}`; });
  $('seek').addEventListener('change', () => { state.seeking = false; seek(+$('seek').value); });
  $('loop').addEventListener('change', () => { s.loop = $('loop').checked; settingsChanged(); });
  $('tempo').addEventListener('input', () => {
    s.tempo = +$('tempo').value;
    $('tempoValue').textContent = `${s.tempo.toFixed(2)}×`;
    settingsChanged();
  });
  $('bank').addEventListener('change', () => {
    const v = $('bank').value;
    if (v !== 'file') { s.bank = +v; s.bankFile = null; }
    else s.bankFile = state.bankFileData;
    settingsChanged();
  });
  $('emulator').addEventListener('change', () => { s.emulator = +$('emulator').value; settingsChanged(); });
  $('chips').addEventListener('change', () => {
    s.chips = Math.min(100, Math.max(1, Math.round(+$('chips').value) || 2));
    $('chips').value = s.chips;
    settingsChanged();
  });
  $('volumeModel').addEventListener('change', () => { s.volumeModel = +$('volumeModel').value; settingsChanged(); });
  $('wav').addEventListener('click', downloadWav);
  const readPicked = (input, asBank) => input.addEventListener('change', async () => {
    const f = input.files[0];
    if (f) openFile(f.name, await f.arrayBuffer(), asBank);
    input.value = '';
  });
  readPicked($('file'), false);
  readPicked($('bankFile'), true);
  const drop = $('drop');
  document.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const f = e.dataTransfer.files[0];
    if (f) openFile(f.name, await f.arrayBuffer());
  });
  document.addEventListener('keydown', (e) => {
    if (e.target.closest('input[type=number], select')) return;
    const t = $('tempo');
    if (e.code === 'Space') togglePlay();
    else if (e.key === 'ArrowLeft') seek(state.position - 5);
    else if (e.key === 'ArrowRight') seek(state.position + 5);
    else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      t.value = +t.value + (e.key === 'ArrowUp' ? 0.05 : -0.05);
      t.dispatchEvent(new Event('input'));
    } else return;
    e.preventDefault();
  });
  const midiButton = document.createElement('button');
  midiButton.type = 'button';
  midiButton.id = 'midiConnect';
  midiButton.textContent = 'Use a MIDI keyboard';
  midiButton.addEventListener('click', connectMidi);
  $('midi').after(midiButton);
  if (!navigator.requestMIDIAccess) {
    $('midi').textContent = 'This browser offers no Web MIDI: a MIDI keyboard cannot play here.';
    midiButton.disabled = true;
  } else {
    $('midi').textContent = 'Web MIDI is available.';
  }
}

async function main() {
  const response = await fetch('korvel_core.wasm');
  if (!response.ok) throw new Error(`korvel_core.wasm: ${response.status}`);
  state.wasm = await response.arrayBuffer();
  state.korvel = await loadKorvel({ wasmBinary: state.wasm.slice(0) });
  state.meta = state.korvel.createPlayer(44100);
  $('version').textContent = state.korvel.version;
  fillSelect($('bank'), state.korvel.bankNames.map((n, i) => [i, n]));
  fillSelect($('emulator'), state.korvel.emulators.map((e) => [e.id, e.name]));
  fillSelect($('volumeModel'), state.korvel.volumeModels.map((n, i) => [i, n]));
  wire();
  apply(state.meta, state.settings);
  const sample = await fetch('sample_song.mid');
  if (sample.ok) openFile('sample_song.mid', await sample.arrayBuffer());
}

// For the browser tests: the page's state and its offline render.
window.korvelTest = {
  ready: main().catch((err) => { message(`korvel could not start: ${err.message}`, true); throw err; }),
  state: () => ({ playing: state.playing, position: state.position, length: state.length,
                  title: $('title').textContent, message: $('message').textContent,
                  settings: { ...state.settings, bankFile: !!state.settings.bankFile } }),
  renderOffline: (seconds) => {
    const { left, right } = renderOffline(seconds);
    const b64 = (a) => { let s = ''; const u = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
      for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
      return btoa(s); };
    return { left: b64(left), right: b64(right) };
  },
};
