// Small DOM and formatting helpers shared by the views. Everything that comes from
// outside (titles, names, error texts) goes in through textContent or a property,
// never as markup.

/** Makes an element: props are set as properties (aria-* and data-* as attributes). */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('aria-') || key.startsWith('data-') || key === 'role' || key === 'for') {
      el.setAttribute(key, value === true ? 'true' : String(value));
    } else if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else {
      el[key] = value;
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

/** Sets text only when it changed, so a poll does not disturb a selection. */
export function setText(el, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== value) el.textContent = value;
}

export function setHidden(el, hidden) {
  if (el.hidden !== Boolean(hidden)) el.hidden = Boolean(hidden);
}

export function setAttr(el, name, value) {
  const text = String(value);
  if (el.getAttribute(name) !== text) el.setAttribute(name, text);
}

const number1 = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const number0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

export function formatBytes(bytes) {
  if (!bytes || bytes < 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? number0.format(value) : number1.format(value)} ${units[unit]}`;
}

export function formatPercent(value) {
  return `${number1.format(Math.max(0, Math.min(100, Number(value) || 0)))} %`;
}

/** 75 → "1:15", 3725 → "1:02:05". */
export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(Number(seconds))) return '';
  const total = Math.max(0, Math.round(Number(seconds)));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}` : `${minutes}:${secs}`;
}

/** The extension of a file name in lower case, without the dot ("" when none). */
export function extension(name) {
  const base = String(name || '').split(/[\\/]/).pop();
  const dot = base.lastIndexOf('.');
  if (dot <= 0 || dot === base.length - 1) return '';
  return base.slice(dot + 1).toLowerCase();
}

/**
 * The sentence that refuses an empty file before it is sent ("" for a file with
 * content): the server could only answer with a failure after the upload.
 */
export function emptyFileProblem(file) {
  return file.size === 0 ? `„${file.name}“ ist leer (0 Bytes) und wird nicht hochgeladen.` : '';
}

/** Reads and writes small preferences; a browser that refuses storage just forgets. */
export const prefs = {
  get(key, fallback) {
    try {
      const raw = localStorage.getItem(`velunor.${key}`);
      return raw === null ? fallback : JSON.parse(raw);
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(`velunor.${key}`, JSON.stringify(value));
    } catch {
      /* storage full or refused: the preference lasts for this page only */
    }
  },
};

let noticeTimer = 0;
/**
 * A calm message in the shared live region; it goes after some seconds, with
 * `stay` only when the next message replaces it.
 */
export function notice(text, kind = 'info', { stay = false } = {}) {
  const box = document.getElementById('notice');
  if (!box) return;
  clearTimeout(noticeTimer);
  box.className = `notice notice-${kind}`;
  box.textContent = text;
  box.hidden = false;
  if (stay) return;
  noticeTimer = setTimeout(() => {
    box.hidden = true;
  }, kind === 'error' ? 12000 : 6000);
}

/** Whether the user switched notifications on and the browser allows them. */
export function notificationsOn() {
  return prefs.get('notifications', false) && 'Notification' in window && Notification.permission === 'granted';
}

// Endings seen within a moment of each other go out as one notification: a queue
// that finishes several downloads in one poll should not pile up a notification
// for each.
const ended = [];
let endedTimer = 0;

/**
 * Tells the user that something ended, when notifications are on. `target` names
 * the card ({ view, id }) that a click on the notification brings into view.
 */
export function notifyDone(title, body, target = null) {
  if (!notificationsOn()) return;
  ended.push({ title, body: String(body || ''), target });
  if (!endedTimer) endedTimer = setTimeout(sendEnded, 500);
}

function sendEnded() {
  endedTimer = 0;
  const items = ended.splice(0);
  if (!items.length || !notificationsOn()) return;
  const single = items.length === 1;
  const title = single ? items[0].title : `${items.length} Aufträge beendet`;
  const body = single ? items[0].body : items.map((item) => `${item.title}: ${item.body}`).join('\n');
  let note;
  try {
    note = new Notification(title, { body, tag: single ? `velunor-${title}-${body}` : undefined });
  } catch {
    return; /* some browsers only allow notifications from a service worker */
  }
  const target = items.find((item) => item.target)?.target;
  note.addEventListener('click', () => {
    window.focus();
    note.close();
    if (target) showCard(target);
  });
}

/** Switches to the card's view, scrolls it into sight and moves the focus to it. */
function showCard({ view, id }) {
  if (location.hash.replace(/^#/, '') !== view) {
    // The view change moves the focus to its heading: the card takes it after that.
    window.addEventListener('hashchange', () => showCard({ view, id }), { once: true });
    location.hash = view;
    return;
  }
  const card = document.querySelector(`#view-${view} [data-id="${CSS.escape(id)}"]`);
  if (!card) return;
  if (!card.hasAttribute('tabindex')) card.tabIndex = -1;
  card.scrollIntoView({ block: 'center' });
  card.focus({ preventScroll: true });
}

/** File endings whose tags the server can read and write. */
export const TAGGABLE = new Set(['aif', 'aiff', 'flac', 'm4a', 'm4b', 'm4v', 'mov', 'mp3', 'mp4', 'oga', 'ogg', 'opus', 'wav', 'wma']);

/**
 * Whether two values read from the server's JSON are equal, member by member. A
 * poll compares each job's view with the one its card shows, so this stays a plain
 * walk without allocations.
 */
export function sameView(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameView(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  let count = 0;
  for (const name in a) {
    if (!Object.hasOwn(b, name) || !sameView(a[name], b[name])) return false;
    count += 1;
  }
  for (const name in b) count -= 1;
  return count === 0;
}

/**
 * Shows the picture at `src` in `img` once it has loaded (the image's own load
 * handler unhides it), with `empty` in its place meanwhile; no `src` shows `empty`.
 */
export function showPicture(img, empty, src) {
  if (src) {
    if (img.getAttribute('src') === src) return;
    img.hidden = true;
    empty.hidden = false;
    img.src = src;
  } else {
    img.removeAttribute('src');
    img.hidden = true;
    empty.hidden = false;
  }
}

/**
 * A catalogue hit's small cover through the picture proxy, with a note in its place
 * until it has loaded; a picture that fails is dropped and the note stays.
 */
export function catalogueThumb(url) {
  const thumb = h('img', { alt: '', hidden: true });
  const placeholder = h('span', { className: 'placeholder', 'aria-hidden': 'true', textContent: '♪' });
  thumb.addEventListener('load', () => {
    thumb.hidden = false;
    placeholder.hidden = true;
  });
  thumb.addEventListener('error', () => thumb.remove());
  if (url) thumb.src = `/api/img?u=${encodeURIComponent(url)}`;
  return { thumb, placeholder };
}
