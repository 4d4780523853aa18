// The name pattern of the tag editor's rename: a field with a live preview of the new
// name, remembered in this browser. The server makes the name the same way (fields
// in braces, a missing field takes the text that joins it along, names made safe);
// the preview only shows what to expect.

import { h } from './util.js';

export const DEFAULT_PATTERN = '{artist} - {title}';
const STORE_KEY = 'velunor.rename-pattern';
const FIELDS = ['artist', 'title', 'album', 'uploader', 'year', 'id', 'track'];
const MAX_PATTERN = 200;
const ALLOWED = `${FIELDS.slice(0, -1).map((f) => `{${f}}`).join(', ')} und {${FIELDS[FIELDS.length - 1]}}`;

/** The pattern's pieces, or null when a brace is open or closes nothing. */
function tokensOf(pattern) {
  const out = [];
  let literal = '';
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '}') return null;
    if (c !== '{') {
      literal += c;
      continue;
    }
    const close = pattern.slice(i + 1).search(/[{}]/);
    if (close < 0 || pattern[i + 1 + close] !== '}') return null;
    if (literal) out.push({ field: false, text: literal });
    literal = '';
    out.push({ field: true, text: pattern.slice(i + 1, i + 1 + close) });
    i += close + 1;
  }
  if (literal) out.push({ field: false, text: literal });
  return out;
}

/** The German reason a pattern cannot name files, or ''. */
export function patternProblem(pattern) {
  if (pattern.length > MAX_PATTERN) return 'Das Namensmuster ist zu lang (höchstens 200 Zeichen).';
  const tokens = tokensOf(pattern);
  if (!tokens) return 'Im Namensmuster ist eine geschweifte Klammer nicht geschlossen oder ohne Gegenstück.';
  const unknown = tokens.find((t) => t.field && !FIELDS.includes(t.text));
  if (unknown) return `Unbekanntes Feld im Namensmuster: {${unknown.text.slice(0, 40)}}. Erlaubt sind ${ALLOWED}.`;
  if (!tokens.some((t) => t.field)) return 'Das Namensmuster braucht mindestens ein Feld, zum Beispiel {title}.';
  return '';
}

/** "03" for "3/12", as the server names by track. */
function twoDigits(track) {
  const m = /^\d{1,6}/.exec(track || '');
  return m ? String(Number(m[0])).padStart(2, '0') : '';
}

/** The file name that `pattern` gives for `tags` (keeping `name`'s extension); '' keeps the name. */
export function nameFromPattern(pattern, tags, name) {
  const ext = /\.[^.]+$/.exec(name)?.[0] || '';
  let stem;
  if (!pattern || pattern === DEFAULT_PATTERN) {
    const title = tags.title || '';
    if (!title) return '';
    stem = (tags.artist ? `${tags.artist} - ${title}` : title).replaceAll('/', '_').replace(/[\\:*?"<>|\u0000-\u001f\u007f]/g, '_');
    return stem + ext;
  }
  const tokens = tokensOf(pattern);
  if (!tokens) return '';
  const values = { ...tags, track: twoDigits(tags.track) };
  const empty = (i) => i >= 0 && i < tokens.length && tokens[i].field && !(values[tokens[i].text] || '');
  let out = '';
  tokens.forEach((t, i) => {
    if (t.field) out += empty(i) ? '' : String(values[t.text]).replaceAll('/', '_');
    else if (!empty(i - 1) && !empty(i + 1)) out += t.text;
  });
  stem = out.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '').replace(/^[ .]+|[ .]+$/g, '');
  return stem ? stem + ext : '';
}

function stored() {
  try {
    return localStorage.getItem(STORE_KEY) || DEFAULT_PATTERN;
  } catch {
    return DEFAULT_PATTERN;
  }
}

/**
 * The pattern field with its preview. `sample()` answers { tags, name } of the file
 * the preview shows, or null. Every field made here shares the remembered pattern.
 */
export function patternField(id, sample) {
  const input = h('input', { type: 'text', id, autocomplete: 'off', spellcheck: false, value: stored(), 'aria-describedby': `${id}-preview` });
  const preview = h('p', { className: 'hint pattern-preview', id: `${id}-preview`, 'aria-live': 'polite' });
  const refresh = () => {
    const problem = patternProblem(input.value.trim());
    input.setCustomValidity(problem);
    if (problem) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    if (problem) {
      preview.textContent = problem;
      return;
    }
    const file = sample();
    if (!file) {
      preview.textContent = `Felder: ${ALLOWED}`;
      return;
    }
    const name = nameFromPattern(input.value.trim(), file.tags, file.name);
    preview.textContent = name ? `Neuer Name: ${name}` : 'Neuer Name: bleibt, die Felder des Musters sind leer';
  };
  input.addEventListener('input', () => {
    try {
      localStorage.setItem(STORE_KEY, input.value);
    } catch {
      /* private windows may refuse storage: the pattern lasts for this page */
    }
    refresh();
  });
  input.addEventListener('focus', () => {
    // Another field of the page may have changed the remembered pattern.
    if (input.value !== stored()) {
      input.value = stored();
      refresh();
    }
  });
  const node = h('div', { className: 'field pattern' },
    h('label', { htmlFor: id, textContent: 'Namensmuster' }), input, preview);
  refresh();
  return { node, input, refresh, value: () => input.value.trim() };
}
