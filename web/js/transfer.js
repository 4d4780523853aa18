// What an upload is doing while it is sent: one bar for the whole request with
// percentage, bytes of total, speed and time left, each file's state when the form
// carries several, and „Abbrechen“, which stops the request at once.
//
// Use:
//   const form = new FormData(); form.append('files', file, file.name); …
//   try {
//     const answer = await trackUpload(box, form, (onProgress, signal) =>
//       upload('/api/convert', form, onProgress, { signal }));
//   } catch (error) {
//     if (error.aborted) … // „Abbrechen“: the panel already says so; keep the selection
//   }
// The panel goes when the request has ended; after a cancel it leaves the note
// „Hochladen abgebrochen.“ in `box` until the next upload there begins.

import { h, setText, setAttr, formatBytes } from './util.js';

const WINDOW_MS = 5000; // speed is taken over the last few seconds, not from the start
const SPEED_AFTER_MS = 1000;
const TIME_LEFT_AFTER_MS = 3000;
const REDRAW_MS = 500;

const number0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });
const number1 = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** „84,0 MB von 201,0 MB“: both in the unit of the total, so the two compare at a glance. */
export function bytesOfTotal(loaded, total) {
  let unit = 0;
  let scale = 1;
  while (total / scale >= 1024 && unit < UNITS.length - 1) {
    scale *= 1024;
    unit += 1;
  }
  const format = unit === 0 ? number0 : number1;
  return `${format.format(loaded / scale)} ${UNITS[unit]} von ${format.format(total / scale)} ${UNITS[unit]}`;
}

/** The time left in words, rounded so that it does not flicker from second to second. */
export function timeLeft(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 5) return 'noch wenige Sekunden';
  if (seconds < 55) return `noch etwa ${Math.ceil(seconds / 5) * 5} Sek.`;
  if (seconds < 90 * 60) return `noch etwa ${Math.max(1, Math.round(seconds / 60))} Min.`;
  let hours = Math.floor(seconds / 3600);
  let minutes = Math.round((seconds % 3600) / 600) * 10;
  if (minutes === 60) {
    hours += 1;
    minutes = 0;
  }
  return `noch etwa ${hours} Std.${minutes ? ` ${minutes} Min.` : ''}`;
}

const encoder = new TextEncoder();
const byteLength = (text) => encoder.encode(text).length;

/**
 * Where each file of a multipart form lies in the request body, as the browser
 * writes it (a boundary line, the part's head, its bytes). The browser's boundary
 * and quoting may differ by a few bytes; the offsets are scaled to the real total
 * once it is known, so that those bytes do not matter.
 */
function layoutOf(form) {
  const BOUNDARY = 2 + 38 + 2; // "--", a boundary of Chromium's length, CRLF
  let offset = 0;
  const files = [];
  for (const [name, value] of form.entries()) {
    offset += BOUNDARY;
    if (value instanceof Blob) {
      const fileName = value.name || 'blob';
      offset += byteLength(`Content-Disposition: form-data; name="${name}"; filename="${fileName}"\r\n`);
      offset += byteLength(`Content-Type: ${value.type || 'application/octet-stream'}\r\n\r\n`);
      files.push({ name: fileName, size: value.size, start: offset, end: offset + value.size, state: 'waiting' });
      offset += value.size + 2;
    } else {
      offset += byteLength(`Content-Disposition: form-data; name="${name}"\r\n\r\n`) + byteLength(String(value)) + 2;
    }
  }
  return { files, total: offset + BOUNDARY + 2 };
}

const STATE = { waiting: 'wartet', sending: 'wird gesendet', sent: 'gesendet' };

/**
 * Shows the upload of `form` in `container` while `run(onProgress, signal)` sends
 * it (onProgress as `upload` of api.js calls it). Answers what `run` answers, or
 * rejects as it rejects; „Abbrechen“ aborts `signal`.
 */
export async function trackUpload(container, form, run, { label = 'Hochladen' } = {}) {
  for (const old of container.querySelectorAll(':scope > .transfer')) old.remove();
  const layout = layoutOf(form);
  const controller = new AbortController();

  const fill = h('span', { className: 'fill' });
  const bar = h('div', { className: 'bar', role: 'progressbar', 'aria-label': label, 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0, 'aria-valuetext': '0 %' }, fill);
  const percent = h('span', { className: 'transfer-percent', textContent: '0 %' });
  const amount = h('span', { className: 'transfer-amount', textContent: bytesOfTotal(0, layout.total) });
  const speed = h('span', { className: 'transfer-speed' });
  const left = h('span', { className: 'transfer-left', textContent: 'Restzeit wird ermittelt …' });
  const cancel = h('button', { type: 'button', className: 'transfer-cancel', textContent: 'Abbrechen', onclick: () => controller.abort() });
  const several = layout.files.length > 1;
  const rows = layout.files.map((file) => {
    const state = h('span', { className: 'transfer-state', textContent: STATE.waiting });
    file.node = state;
    return h('li', { className: 'transfer-file' }, h('span', { className: 'transfer-name', textContent: file.name }), state);
  });
  const fileList = several ? h('ul', { className: 'transfer-files', 'aria-label': 'Dateien dieses Hochladens' }, rows) : null;
  // Spoken: the start, each file that is through, the end; never each percent.
  const live = h('p', { className: 'transfer-live', 'aria-live': 'polite' });
  const panel = h('div', { className: 'transfer-panel' },
    h('div', { className: 'transfer-head' },
      h('span', { className: 'transfer-title', textContent: several ? `${label}: ${layout.files.length} Dateien` : `${label}: ${layout.files[0]?.name || ''}` }),
      cancel),
    h('div', { className: 'progress' }, bar, percent),
    h('p', { className: 'transfer-numbers' }, amount, speed, left),
    fileList);
  const root = h('div', { className: 'transfer', role: 'group', 'aria-label': label }, panel, live);
  container.append(root);

  const started = performance.now();
  const samples = [];
  let shownAt = -Infinity;
  let last = { loaded: 0, total: 0 };

  function announce(text) {
    setText(live, text);
  }

  function draw(force) {
    const now = performance.now();
    const { loaded, total } = last;
    const share = total > 0 ? Math.min(1, loaded / total) : 0;
    const whole = Math.floor(share * 100);
    fill.style.width = `${(share * 100).toFixed(1)}%`;
    // Per-file states follow every event: they are few and change rarely.
    const through = total > 0 && loaded >= total;
    const scaled = total > 0 ? (loaded * layout.total) / total : 0;
    for (const file of layout.files) {
      const state = through || scaled >= file.end ? 'sent' : scaled > file.start ? 'sending' : 'waiting';
      if (state === file.state) continue;
      file.state = state;
      setText(file.node, STATE[state]);
      file.node.parentElement.dataset.state = state;
      if (several && state === 'sent') announce(`„${file.name}“ gesendet.`);
    }
    if (!force && now - shownAt < REDRAW_MS) return;
    shownAt = now;
    setText(percent, `${whole} %`);
    setAttr(bar, 'aria-valuenow', whole);
    if (total > 0) setText(amount, bytesOfTotal(loaded, total));
    // Over the window, leaving out the first second: the socket's buffers fill in a
    // burst at the start that says nothing of the line's speed.
    const elapsed = now - started;
    const since = Math.max(now - WINDOW_MS, elapsed > 2 * SPEED_AFTER_MS ? started + SPEED_AFTER_MS : -Infinity);
    let from = samples.findIndex((s) => s.at >= since);
    if (from === -1) from = samples.length - 1;
    const first = samples[from];
    const span = first ? (now - first.at) / 1000 : 0;
    const rate = span > 0 ? (loaded - first.loaded) / span : 0;
    setText(speed, !through && elapsed >= SPEED_AFTER_MS && rate > 0 ? `${formatBytes(rate)}/s` : '');
    if (through) {
      setText(left, 'Gesendet – der Server prüft die Dateien …');
    } else if (elapsed >= TIME_LEFT_AFTER_MS && rate > 0) {
      setText(left, timeLeft((total - loaded) / rate));
    }
    setAttr(bar, 'aria-valuetext', [`${whole} %`, amount.textContent, left.textContent].filter(Boolean).join(', '));
    // Once every byte is out a cancel could no longer undo what the server does.
    cancel.disabled = through;
  }

  function onProgress(share, bytes) {
    const now = performance.now();
    last = bytes && bytes.total ? bytes : { loaded: share, total: 1 };
    samples.push({ at: now, loaded: last.loaded });
    while (samples.length > 2 && now - samples[1].at > WINDOW_MS) samples.shift();
    draw(last.loaded >= last.total);
  }

  announce(several ? `Hochladen von ${layout.files.length} Dateien beginnt.` : 'Hochladen beginnt.');
  // A stalled connection sends no events: the speed must still fall.
  const ticker = setInterval(() => draw(true), 1000);
  try {
    const answer = await run(onProgress, controller.signal);
    root.remove();
    return answer;
  } catch (error) {
    if (error && error.aborted) {
      // The panel gives way to the note; the live region stays to say it.
      panel.remove();
      live.className = 'transfer-note';
      announce('Hochladen abgebrochen.');
    } else {
      root.remove();
    }
    throw error;
  } finally {
    clearInterval(ticker);
  }
}
