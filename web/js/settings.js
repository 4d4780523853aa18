// The "Einstellungen" dialog of the local version: output folder, the name pattern
// of tagged songs with a preview, the browser whose cookies the engine reads and a
// cookies file. The dialog is built each time it opens, from the server's answer.

import { api } from './api.js';
import { h, notice } from './util.js';

const BROWSER_NAMES = {
  brave: 'Brave', chrome: 'Chrome', chromium: 'Chromium', edge: 'Edge', firefox: 'Firefox',
  opera: 'Opera', safari: 'Safari', vivaldi: 'Vivaldi', whale: 'Whale',
};
const EXAMPLE = {
  artist: 'Nova Lights', title: 'Morning Run', album: 'Daybreak', uploader: 'NovaLightsVEVO',
  year: '2019', id: 'a1B2c3D4',
};
const RESERVED = /[\u0000-\u001f\\/:*?"<>|]/g;

/**
 * The name that `pattern` gives the example song, as the server makes it: a field
 * without a value takes the text next to it along, reserved characters go, blanks
 * and dots at the ends go. Throws an Error with a German reason for a bad pattern.
 */
export function previewName(pattern, fields, values = EXAMPLE) {
  const tokens = [];
  let literal = '';
  for (let i = 0; i < pattern.length; i += 1) {
    const c = pattern[i];
    if (c === '}') throw new Error('Eine geschweifte Klammer ist ohne Gegenstück.');
    if (c !== '{') {
      literal += c;
      continue;
    }
    const close = pattern.slice(i + 1).search(/[{}]/);
    if (close < 0 || pattern[i + 1 + close] !== '}') throw new Error('Eine geschweifte Klammer ist nicht geschlossen.');
    if (literal) tokens.push({ literal });
    literal = '';
    const name = pattern.slice(i + 1, i + 1 + close);
    if (!fields.includes(name)) throw new Error(`Unbekanntes Feld: {${name}}.`);
    tokens.push({ field: name });
    i += close + 1;
  }
  if (literal) tokens.push({ literal });
  if (!tokens.some((t) => t.field)) throw new Error('Mindestens ein Feld ist nötig, zum Beispiel {title}.');
  const empty = (t) => t && t.field && !values[t.field];
  let out = '';
  tokens.forEach((t, i) => {
    if (t.field) out += values[t.field] || '';
    else if (!empty(tokens[i - 1]) && !empty(tokens[i + 1])) out += t.literal;
  });
  return out.replace(RESERVED, '').replace(/^[ .]+|[ .]+$/g, '');
}

function field(id, label, control, ...notes) {
  return h('div', { className: 'field' }, h('label', { for: id, textContent: label }), control, ...notes);
}

function cookieText(state) {
  if (!state.present) return state.path ? `Die Cookie-Datei ${state.path} fehlt.` : 'Keine Cookie-Datei hinterlegt.';
  if (state.error) return `Die Cookie-Datei ist nicht lesbar: ${state.error}`;
  return state.summary;
}

function buildDialog(settings, onClose) {
  const status = h('p', { className: 'settings-status', role: 'status', 'aria-live': 'polite' });
  const problem = h('p', { className: 'settings-error', role: 'alert' });
  const say = (text, bad = false) => {
    problem.textContent = bad ? text : '';
    status.textContent = bad ? '' : text;
  };

  const folder = h('input', { type: 'text', id: 'st-folder', value: settings.output_dir, autocomplete: 'off', spellcheck: false, disabled: settings.output_dir_fixed });
  const folderNote = h('p', {
    className: 'hint',
    id: 'st-folder-note',
    textContent: settings.output_dir_fixed
      ? 'Beim Start durch KORVANT_OUTPUT festgelegt und hier nicht änderbar.'
      : 'Neue Downloads landen sofort dort. Für Umwandlungen und den Tag-Editor: wirkt nach einem Neustart.',
  });
  folder.setAttribute('aria-describedby', 'st-folder-note');

  const pattern = h('input', { type: 'text', id: 'st-pattern', value: settings.filename_pattern, autocomplete: 'off', spellcheck: false });
  const preview = h('output', { id: 'st-preview', htmlFor: 'st-pattern', className: 'preview' });
  const showPreview = () => {
    try {
      const name = previewName(pattern.value, settings.filename_fields);
      preview.textContent = `Beispiel: ${name || 'Morning Run'}.mp3`;
      preview.classList.remove('bad');
    } catch (error) {
      preview.textContent = error.message;
      preview.classList.add('bad');
    }
  };
  pattern.addEventListener('input', showPreview);
  const insert = (name) => {
    const start = pattern.selectionStart ?? pattern.value.length;
    const end = pattern.selectionEnd ?? start;
    pattern.setRangeText(`{${name}}`, start, end, 'end');
    pattern.focus();
    showPreview();
  };
  const chips = h('div', { className: 'chips', role: 'group', 'aria-label': 'Feld einfügen' },
    settings.filename_fields.map((name) => h('button', { type: 'button', className: 'small', textContent: `{${name}}`, onclick: () => insert(name) })),
    h('button', { type: 'button', className: 'small ghost', textContent: 'Standard', onclick: () => { pattern.value = settings.default_pattern; showPreview(); } }));
  pattern.setAttribute('aria-describedby', 'st-preview st-pattern-note');
  showPreview();

  const browser = h('select', { id: 'st-browser' },
    h('option', { value: '', textContent: 'Keiner' }),
    settings.browsers.map((b) => h('option', { value: b, textContent: BROWSER_NAMES[b] || b })));
  browser.value = settings.cookies_from_browser || '';

  const cookieState = h('p', { id: 'st-cookie-state', className: 'cookie-state', textContent: cookieText(settings.cookies_file) });
  const file = h('input', { type: 'file', id: 'st-cookies', accept: '.txt,text/plain' });
  file.setAttribute('aria-describedby', 'st-cookie-state');
  const remove = h('button', { type: 'button', className: 'danger', textContent: 'Cookie-Datei entfernen', hidden: !settings.cookies_file.present });
  const showCookies = (state) => {
    cookieState.textContent = cookieText(state);
    remove.hidden = !state.present;
  };
  file.addEventListener('change', async () => {
    const picked = file.files[0];
    if (!picked) return;
    const form = new FormData();
    form.append('file', picked);
    say('Cookie-Datei wird geprüft …');
    try {
      const now = await api('POST', '/api/settings/cookies', { form });
      showCookies(now.cookies_file);
      say(`Cookie-Datei gespeichert: ${now.cookies_file.summary}`);
    } catch (error) {
      say(`Cookie-Datei abgelehnt: ${error.message}`, true);
    }
    file.value = '';
  });
  remove.addEventListener('click', async () => {
    try {
      await api('DELETE', '/api/settings/cookies');
      showCookies({ present: false });
      say('Cookie-Datei entfernt.');
      file.focus();
    } catch (error) {
      say(error.message, true);
    }
  });

  const dialog = h('dialog', { className: 'settings', 'aria-labelledby': 'st-title' });
  const form = h('form', { method: 'dialog' },
    h('h2', { id: 'st-title', textContent: 'Einstellungen' }),
    h('p', { className: 'hint lead', textContent: 'Änderungen gelten ohne Neustart für alle neuen Downloads; laufende Downloads bleiben, wie sie sind.' }),
    field('st-folder', 'Ausgabeordner', folder, folderNote),
    field('st-pattern', 'Dateiname für Songs', pattern, chips, preview,
      h('p', { className: 'hint', id: 'st-pattern-note', textContent: 'Gilt für Audio-Downloads mit automatischen Tags. Andere Dateien behalten den Titel der Plattform.' })),
    field('st-browser', 'Anmeldung über die Cookies des Browsers', browser),
    h('fieldset', { className: 'cookie-file' },
      h('legend', { textContent: 'Cookie-Datei (cookies.txt im Netscape-Format)' }),
      cookieState,
      h('div', { className: 'cookie-actions' },
        h('span', { className: 'file-pick' },
          h('label', { for: 'st-cookies', className: 'button', textContent: 'Cookie-Datei hochladen' }), file),
        remove),
      h('p', { className: 'hint', textContent: 'Bleibt nur auf diesem Rechner, lesbar nur für Ihr Benutzerkonto.' })),
    problem, status,
    h('div', { className: 'dialog-actions' },
      h('button', { type: 'button', value: 'cancel', textContent: 'Schließen', onclick: () => dialog.close() }),
      h('button', { type: 'submit', className: 'primary', textContent: 'Speichern' })));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const changes = { filename_pattern: pattern.value, cookies_from_browser: browser.value || null };
    if (!settings.output_dir_fixed && folder.value !== settings.output_dir) changes.output_dir = folder.value;
    try {
      const now = await api('PUT', '/api/settings', { json: changes });
      Object.assign(settings, now);
      folder.value = now.output_dir;
      say('Gespeichert – gilt ab dem nächsten Download.');
      notice('Einstellungen gespeichert.');
      onClose(true);
    } catch (error) {
      say(error.message, true);
    }
  });
  dialog.append(form);
  dialog.addEventListener('close', () => {
    dialog.remove();
    onClose(false);
  });
  return dialog;
}

/** Adds the header button of the local version; the website has no settings. */
export function initSettings(app) {
  if (!app.local) return;
  const button = h('button', { type: 'button', id: 'settings-open', className: 'ghost', textContent: 'Einstellungen', 'aria-haspopup': 'dialog' });
  document.querySelector('.top-actions').prepend(button);
  button.addEventListener('click', async () => {
    let settings;
    try {
      settings = await api('GET', '/api/settings');
    } catch (error) {
      notice(`Die Einstellungen konnten nicht geladen werden: ${error.message}`, 'error');
      return;
    }
    const dialog = buildDialog(settings, (saved) => {
      if (saved) app.reloadConfig();
      else button.focus();
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}
