// The dashboard page: polls the status, draws the slots' previews as frames come, and (when the
// server allows it) sends settings and idle pictures with the token.
'use strict';

const SLOTS = 4;
const STATUS_PERIOD_MS = 500;
const previewFrames = [0, 0, 0, 0];   // pictures drawn per slot, read by the page's tests too
const previewTimes = [[], [], [], []];
window.vcamPreviewFrames = previewFrames;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'class') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function fixed(value, digits) {
  return value === null || value === undefined ? '-' : Number(value).toFixed(digits);
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// ---- Slots ------------------------------------------------------------------------------------

function buildSlots() {
  const box = document.getElementById('slots');
  for (let slot = 0; slot < SLOTS; ++slot) {
    const canvas = el('canvas', { id: `preview-${slot}`, width: 320, height: 240 });
    const dl = el('dl');
    for (const [key, label] of [['state', 'state'], ['heartbeat', 'heartbeat'],
      ['watched', 'sizes watched'], ['rate', 'rate, quality'], ['pushes', 'pushes/s'],
      ['preview', 'preview']]) {
      dl.append(el('dt', {}, label), el('dd', { 'data-field': key }, '-'));
    }
    const title = el('div', { class: 'title' },
      el('span', { class: 'name', 'data-field': 'name' }, '-'), el('span', {}, `slot ${slot}`));
    box.append(el('div', { class: 'slot', id: `slot-${slot}`, 'data-slot': slot }, canvas, title, dl));
    previewLoop(slot, canvas);
  }
}

async function previewLoop(slot, canvas) {
  const context = canvas.getContext('2d');
  let after = 0;
  for (;;) {
    try {
      const answer = await fetch(`/api/preview/${slot}.jpg?after=${after}`, { cache: 'no-store' });
      if (!answer.ok) { await sleep(500); continue; }
      after = Number(answer.headers.get('X-Frame')) || after;
      const picture = await createImageBitmap(await answer.blob());
      context.drawImage(picture, 0, 0, canvas.width, canvas.height);
      picture.close();
      previewFrames[slot] += 1;
      const now = performance.now();
      previewTimes[slot].push(now);
      while (previewTimes[slot].length && now - previewTimes[slot][0] > 2000) previewTimes[slot].shift();
    } catch (error) {
      await sleep(1000);
    }
  }
}

function setField(root, key, text, className) {
  const node = root.querySelector(`[data-field="${key}"]`);
  node.textContent = text;
  node.className = className || '';
}

function renderSlots(slots) {
  for (const s of slots) {
    const card = document.getElementById(`slot-${s.slot}`);
    if (!card) continue;
    setField(card, 'name', s.name || (s.claimed ? '(no name)' : 'free'),
      s.name ? 'name' : 'name free');
    setField(card, 'state', s.claimed ? `claimed${s.pid ? `, process ${s.pid}` : ''}` : 'free');
    setField(card, 'heartbeat', s.heartbeat_age === null ? '-' : `${fixed(s.heartbeat_age, 1)} s ago`);
    if (s.status) {
      setField(card, 'watched', s.status.watched.length ? s.status.watched.join(', ') : 'none (idle)');
      setField(card, 'rate', `${s.status.rate} fps, quality ${s.status.quality}` +
        (s.status.attention ? ', attention' : ''), s.status.attention ? 'attention' : '');
    } else {
      setField(card, 'watched', '-');
      setField(card, 'rate', '-');
    }
    setField(card, 'pushes', `${fixed(s.pushes_per_second, 1)} (${s.pushes} in all)`);
    const times = previewTimes[s.slot];
    const rate = times.length > 1 ? (times.length - 1) * 1000 / (times[times.length - 1] - times[0]) : 0;
    setField(card, 'preview', `${fixed(rate, 1)} pictures/s`);
  }
}

// ---- Consumers --------------------------------------------------------------------------------

const SVG = 'http://www.w3.org/2000/svg';

function sparkline(history, asked) {
  const width = 120, height = 24;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'spark');
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  const top = Math.max(asked || 1, ...history, 1);
  const step = width / Math.max(1, 119);   // two samples a second over a minute
  const start = width - (history.length - 1) * step;
  const points = history.map((value, i) =>
    `${(start + i * step).toFixed(1)},${(height - 1 - value / top * (height - 2)).toFixed(1)}`);
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('points', points.join(' '));
  svg.append(line);
  return svg;
}

function renderConsumers(consumers) {
  const body = document.querySelector('#consumers tbody');
  body.replaceChildren(...consumers.map((c) => el('tr', { 'data-pin': c.pin },
    el('td', { class: 'num' }, String(c.pid)),
    el('td', {}, c.format),
    el('td', {}, `${c.width}x${c.height}`),
    el('td', { class: 'num' }, String(c.rate_asked)),
    el('td', { class: 'num' }, fixed(c.rate_measured, 1)),
    el('td', { class: 'num' }, String(c.channel)),
    el('td', { class: 'num delivered' }, String(c.delivered)),
    el('td', { class: c.dropped ? 'num bad' : 'num' }, String(c.dropped)),
    el('td', {}, sparkline(c.history, c.rate_asked)))));
  document.getElementById('no-consumers').hidden = consumers.length > 0;
}

// ---- Formats and settings ---------------------------------------------------------------------

const SETTING_NAMES = ['off', 'offered', 'preferred'];
let settingsShown = '';

function renderOffered(offered) {
  const body = document.querySelector('#offered tbody');
  body.replaceChildren(...offered.map((r) => el('tr', { class: r.preferred ? 'preferred' : '' },
    el('td', { class: 'num' }, String(r.position)),
    el('td', {}, r.format),
    el('td', {}, `${r.width}x${r.height}`),
    el('td', {}, `${r.min_rate}-${r.max_rate}`),
    el('td', { class: 'num' }, String(r.image_bytes)))));
}

function settingName(value) {
  if (value <= 0) return 'off';
  return value >= 2 ? 'preferred' : 'offered';
}

function renderSettings(settings, control) {
  // Redrawn only when they change, so that a choice being made is not undone.
  const text = JSON.stringify(settings);
  if (text === settingsShown) return;
  settingsShown = text;
  const body = document.querySelector('#settings tbody');
  body.replaceChildren(...settings.map((s) => {
    let value;
    if (control) {
      value = el('select', { 'data-size': s.name });
      for (let v = 0; v < SETTING_NAMES.length; ++v) {
        const option = el('option', { value: v }, SETTING_NAMES[v]);
        if (settingName(s.value) === SETTING_NAMES[v]) option.selected = true;
        value.append(option);
      }
    } else {
      value = settingName(s.value) + (s.set ? '' : ' (default)');
    }
    return el('tr', {}, el('td', {}, s.name), el('td', {}, value), el('td', {}, settingName(s.default)));
  }));
}

function showResult(text, failed) {
  const node = document.getElementById('control-result');
  node.textContent = text;
  node.className = failed ? 'error' : '';
}

async function send(path, body, type) {
  const answer = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': type, 'X-Vcam-Token': document.getElementById('token').value.trim() },
    body,
  });
  const text = await answer.text();
  showResult(answer.ok ? 'done' : `refused: ${text.trim()}`, !answer.ok);
  return answer.ok;
}

function setUpControl() {
  // The token may come in the address's fragment, which the browser never sends to a server.
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (match) document.getElementById('token').value = match[1];
  document.getElementById('apply').addEventListener('click', async () => {
    const sizes = {};
    const known = JSON.parse(settingsShown || '[]');
    for (const select of document.querySelectorAll('#settings select')) {
      const before = known.find((s) => s.name === select.dataset.size);
      if (!before || settingName(before.value) !== SETTING_NAMES[select.value]) {
        sizes[select.dataset.size] = Number(select.value);
      }
    }
    if (!Object.keys(sizes).length) { showResult('nothing changed', false); return; }
    if (await send('/api/settings', JSON.stringify({ sizes }), 'application/json')) settingsShown = '';
  });
  document.getElementById('upload').addEventListener('click', async () => {
    const file = document.getElementById('picture').files[0];
    if (!file) { showResult('choose a picture file first', true); return; }
    await send('/api/idle-picture', await file.arrayBuffer(), 'application/octet-stream');
  });
}

// ---- Status -----------------------------------------------------------------------------------

let controlShown = false;

async function pollStatus() {
  for (;;) {
    try {
      const answer = await fetch('/api/status', { cache: 'no-store' });
      const status = await answer.json();
      const s = status.server;
      document.getElementById('server').textContent =
        `server ${s.pid} on ${s.socket}, up ${fixed(s.uptime, 0)} s, ${s.connections} connection(s), ` +
        `pool ${s.pool_blocks} blocks / ${s.pool_bytes} bytes`;
      document.getElementById('mode').textContent = status.control ? 'changes allowed' : 'read-only';
      if (status.control && !controlShown) {
        controlShown = true;
        document.getElementById('control').hidden = false;
        setUpControl();
      }
      renderSlots(status.slots);
      renderConsumers(status.consumers);
      renderOffered(status.offered);
      renderSettings(status.settings, status.control);
      document.body.dataset.updated = String(Date.now());
    } catch (error) {
      document.getElementById('server').textContent = 'no answer from the server';
    }
    await sleep(STATUS_PERIOD_MS);
  }
}

buildSlots();
pollStatus();
