// Choosing what of one pasted link to load: a playlist opens a dialog with all its
// entries ticked, a range to tick, and in server mode what the cap leaves out; a
// video link that carries a playlist first asks whether the video or the playlist
// is meant. The chosen entries go to the queue as ordinary links.

import { api } from './api.js';
import { h, formatDuration } from './util.js';

let dialogCount = 0;

/**
 * Asks the server what `url` stands for and lets the user choose. Resolves with the
 * links to add: `[url]` for a single item (added as pasted), the chosen entries'
 * links, or null when the user closed the dialog; focus then goes to `returnFocus`.
 * `onAnswer` runs once the server has answered, before any dialog opens.
 * Throws the server's error.
 */
export async function chooseLinks(url, { returnFocus, onAnswer } = {}) {
  const found = await api('POST', '/api/downloads/inspect', { json: { url } });
  if (onAnswer) onAnswer();
  if (!found.playlist || !(found.entries || []).length) return [url];
  return openDialog(found, returnFocus || document.activeElement);
}

function openDialog(found, returnFocus) {
  const id = `chooser-${++dialogCount}`;
  const title = h('h2', { id: `${id}-title`, className: 'chooser-title' });
  const body = h('div', { className: 'chooser-body' });
  const dialog = h('dialog', { className: 'chooser', 'aria-labelledby': title.id }, title, body);
  document.body.append(dialog);

  return new Promise((resolve) => {
    let result = null;
    const close = (links) => {
      result = links;
      dialog.close();
    };
    // Escape closes a modal dialog through its cancel event; every way out ends here.
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (returnFocus && returnFocus.isConnected) returnFocus.focus();
      resolve(result);
    });

    if (found.video) askVideoOrList(found, title, body, close);
    else showEntries(found, title, body, close);
    dialog.showModal();
    const first = dialog.querySelector('[data-autofocus]');
    if (first) first.focus();
  });
}

function askVideoOrList(found, title, body, close) {
  title.textContent = 'Video oder Playlist?';
  const videoName = found.video.title || found.video.url;
  const listName = found.title || 'Playlist';
  body.replaceChildren(
    h('p', {}, 'Der Link zeigt auf das Video „', h('strong', { textContent: videoName }),
      '“ in der Playlist „', h('strong', { textContent: listName }), '“.'),
    h('div', { className: 'chooser-actions' },
      h('button', { type: 'button', onclick: () => close(null), textContent: 'Abbrechen' }),
      h('button', {
        type: 'button',
        onclick: () => showEntries(found, title, body, close),
        textContent: 'Ganze Playlist',
      }),
      h('button', {
        type: 'button',
        className: 'primary',
        'data-autofocus': true,
        onclick: () => close([found.video.url]),
        textContent: 'Nur dieses Video',
      })));
}

function showEntries(found, title, body, close) {
  const entries = found.entries;
  title.textContent = found.title || 'Playlist';
  const boxes = [];
  const count = h('p', { className: 'chooser-count', 'aria-live': 'polite' });
  const addButton = h('button', { type: 'submit', className: 'primary' });

  function update() {
    const chosen = boxes.filter((box) => box.checked).length;
    count.textContent = `${chosen} von ${entries.length} ausgewählt`;
    addButton.textContent = chosen === 1 ? '1 Eintrag hinzufügen' : `${chosen} Einträge hinzufügen`;
    addButton.disabled = chosen === 0;
  }

  const items = entries.map((entry, i) => {
    const box = h('input', { type: 'checkbox', checked: true, onchange: update });
    boxes.push(box);
    const duration = formatDuration(entry.duration);
    return h('li', {},
      h('label', { className: 'chooser-entry' },
        box,
        h('span', { className: 'chooser-index', textContent: `${i + 1}.` }),
        h('span', { className: 'chooser-name', textContent: entry.title || entry.url }),
        duration ? h('span', { className: 'chooser-duration', textContent: duration }) : null));
  });

  const setAll = (checked) => {
    for (const box of boxes) box.checked = checked;
    update();
  };
  const from = h('input', { type: 'number', id: `${title.id}-from`, min: 1, max: entries.length, value: 1, inputMode: 'numeric' });
  const to = h('input', { type: 'number', id: `${title.id}-to`, min: 1, max: entries.length, value: entries.length, inputMode: 'numeric' });
  const rangeError = h('p', { className: 'form-error', role: 'alert', hidden: true });
  function takeRange() {
    const a = Number(from.value);
    const b = Number(to.value);
    if (!Number.isInteger(a) || !Number.isInteger(b) || a < 1 || b > entries.length || a > b) {
      rangeError.textContent = `Bitte einen Bereich von 1 bis ${entries.length} angeben.`;
      rangeError.hidden = false;
      return;
    }
    rangeError.hidden = true;
    boxes.forEach((box, i) => { box.checked = i + 1 >= a && i + 1 <= b; });
    update();
  }

  const capped = found.limit !== null && found.limit !== undefined && found.total > found.limit;
  const form = h('form', { className: 'chooser-form', method: 'dialog' },
    capped ? h('p', { className: 'chooser-cap', textContent: `Nur die ersten ${found.limit} von ${found.total} Einträgen werden geladen.` }) : null,
    h('div', { className: 'chooser-tools' },
      h('button', { type: 'button', 'data-autofocus': true, onclick: () => setAll(true), textContent: 'Alle auswählen' }),
      h('button', { type: 'button', onclick: () => setAll(false), textContent: 'Keine auswählen' }),
      h('div', { className: 'chooser-range', role: 'group', 'aria-label': 'Bereich auswählen' },
        h('label', { htmlFor: from.id, textContent: 'von' }), from,
        h('label', { htmlFor: to.id, textContent: 'bis' }), to,
        h('button', { type: 'button', onclick: takeRange, textContent: 'Bereich übernehmen' }))),
    rangeError,
    h('div', { className: 'chooser-list', role: 'group', 'aria-label': 'Einträge' },
      h('ul', {}, items)),
    count,
    h('div', { className: 'chooser-actions' },
      h('button', { type: 'button', onclick: () => close(null), textContent: 'Abbrechen' }),
      addButton));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    close(entries.filter((_, i) => boxes[i].checked).map((entry) => entry.url));
  });
  // Enter in a range field takes the range instead of adding.
  for (const field of [from, to]) {
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        takeRange();
      }
    });
  }
  body.replaceChildren(form);
  update();
  const first = form.querySelector('[data-autofocus]');
  if (first && form.isConnected && body.closest('dialog')?.open) first.focus();
}
