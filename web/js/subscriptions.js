// The "Abos" part of the Downloads view (local program only): a channel or playlist
// from the link box is followed, and the server adds its new entries to the queue by
// itself. Each subscription is a row with its last and next check, what the last
// check found, a failure in the server's words, and its actions.

import { api } from './api.js';
import { createPoller } from './poll.js';
import { keyedList } from './list.js';
import { failureBlock, showFailure } from './failure.js';
import { h, setText, setHidden, notice, sameView } from './util.js';

const INTERVALS = [
  [15, 'alle 15 Minuten'],
  [60, 'stündlich'],
  [360, 'alle 6 Stunden'],
  [720, 'alle 12 Stunden'],
  [1440, 'täglich'],
  [10080, 'wöchentlich'],
];
const when = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });

function timeText(seconds) {
  return seconds ? when.format(new Date(seconds * 1000)) : '–';
}

/**
 * Builds the part. `form()` answers the link box's text, the download options chosen
 * beside it and how to focus and empty the box; `queueChanged()` is called when a
 * check may have added downloads. Returns the „Abonnieren“ button for the link form and the section for the view.
 */
export function initSubscriptions({ form, queueChanged }) {
  const subscribeButton = h('button', { type: 'button', textContent: 'Abonnieren', 'aria-describedby': 'abo-hint' });
  const existing = h('input', { type: 'checkbox', id: 'abo-existing' });
  const formError = h('p', { className: 'form-error', role: 'alert', hidden: true });

  subscribeButton.addEventListener('click', async () => {
    formError.hidden = true;
    const { text, options, focus, clear } = form();
    const links = text.split(/[\s,]+/).filter(Boolean);
    if (links.length !== 1) {
      formError.textContent = links.length ? 'Bitte genau einen Link zum Abonnieren einfügen.' : 'Bitte den Link eines Kanals oder einer Playlist einfügen.';
      formError.hidden = false;
      focus();
      return;
    }
    subscribeButton.disabled = true;
    subscribeButton.textContent = 'Wird abonniert …';
    try {
      const made = await api('POST', '/api/subscriptions', {
        json: { url: links[0], ...options, download_existing: existing.checked },
      });
      notice(made.last_new ? `„${made.name}“ abonniert – ${made.last_new} Einträge werden geladen.` : `„${made.name}“ abonniert. Neue Einträge werden ab jetzt geladen.`);
      clear();
      if (made.last_new) queueChanged();
      poller.now();
    } catch (error) {
      formError.textContent = error.message;
      formError.hidden = false;
    } finally {
      subscribeButton.disabled = false;
      subscribeButton.textContent = 'Abonnieren';
    }
  });

  const list = h('ul', { className: 'subs', 'aria-label': 'Abo-Liste' });
  const empty = h('p', { className: 'hint', textContent: 'Noch keine Abos. Füge oben den Link eines Kanals oder einer Playlist ein und wähle „Abonnieren“.' });
  const section = h('section', { className: 'subs-part', 'aria-labelledby': 'h-abos' },
    h('div', { className: 'list-head' }, h('h3', { id: 'h-abos', textContent: 'Abos' })),
    h('p', { id: 'abo-hint', className: 'hint', textContent: '„Abonnieren“ folgt dem Link im Feld oben: Neue Einträge des Kanals oder der Playlist werden mit den gewählten Einstellungen von selbst geladen.' }),
    h('label', { className: 'check abo-existing' }, existing, ' Beim Abonnieren auch die vorhandenen Einträge laden'),
    formError,
    list,
    empty);

  async function act(action, message) {
    try {
      const answer = await action();
      if (message) notice(message(answer));
    } catch (error) {
      notice(error.message, error.busy ? 'info' : 'error');
    }
    await poller.now();
  }

  function createRow(sub) {
    const id = sub.id;
    const path = `/api/subscriptions/${encodeURIComponent(id)}`;
    const refs = {};
    refs.name = h('h4', { className: 'job-title', id: `abo-name-${id}` });
    refs.url = h('p', { className: 'job-meta abo-url' });
    refs.status = h('p', { className: 'stats' });
    refs.error = failureBlock();
    refs.pause = h('button', { type: 'button' });
    refs.pause.addEventListener('click', () => act(() => api('PATCH', path, { json: { paused: !row.sub.paused } })));
    const check = h('button', { type: 'button', textContent: 'Jetzt prüfen', 'aria-describedby': `abo-name-${id}` });
    check.addEventListener('click', async () => {
      check.disabled = true;
      check.textContent = 'Wird geprüft …';
      await act(() => api('POST', `${path}/check`), (answer) => {
        if (answer.error) return `„${answer.name}“ konnte nicht geprüft werden.`;
        if (answer.last_new) queueChanged();
        return answer.last_new === 1 ? '1 neuer Eintrag wird geladen.' : answer.last_new ? `${answer.last_new} neue Einträge werden geladen.` : 'Keine neuen Einträge.';
      });
      check.disabled = false;
      check.textContent = 'Jetzt prüfen';
    });
    const remove = h('button', { type: 'button', className: 'danger', textContent: 'Entfernen', 'aria-describedby': `abo-name-${id}` });
    remove.addEventListener('click', () => act(() => api('DELETE', path), () => 'Abo entfernt. Schon geladene Downloads bleiben.'));
    refs.interval = h('select', { id: `abo-interval-${id}` });
    for (const [minutes, label] of INTERVALS) refs.interval.append(h('option', { value: String(minutes), textContent: label }));
    refs.interval.addEventListener('change', () => act(() => api('PATCH', path, { json: { interval_minutes: Number(refs.interval.value) } })));
    const row = h('li', { className: 'sub card', 'data-id': id },
      h('div', { className: 'job-head' }, refs.name),
      refs.url,
      refs.status,
      refs.error,
      h('div', { className: 'job-actions' },
        h('div', { className: 'actions' }, refs.pause, check, remove),
        h('div', { className: 'field inline' }, h('label', { htmlFor: `abo-interval-${id}`, textContent: 'Prüfen' }), refs.interval)));
    row.refs = refs;
    return row;
  }

  function updateRow(row, sub) {
    const r = row.refs;
    row.sub = sub;
    setText(r.name, sub.name || sub.url);
    setText(r.url, sub.url);
    const parts = [`Zuletzt geprüft: ${timeText(sub.last_checked)}`, `Neue Einträge: ${sub.last_new}`];
    parts.push(sub.paused ? 'Pausiert' : `Nächste Prüfung: ${timeText(sub.next_check)}`);
    setText(r.status, parts.join(' · '));
    setText(r.pause, sub.paused ? 'Fortsetzen' : 'Pausieren');
    r.pause.classList.toggle('primary', sub.paused);
    r.pause.setAttribute('aria-label', `${sub.paused ? 'Fortsetzen' : 'Pausieren'}: ${sub.name || sub.url}`);
    showFailure(r.error, sub.hint, sub.error);
    const interval = String(sub.interval_minutes);
    if (!INTERVALS.some(([m]) => String(m) === interval) && !r.interval.querySelector(`option[value="${interval}"]`)) {
      r.interval.append(h('option', { value: interval, textContent: `alle ${sub.interval_minutes} Minuten` }));
    }
    if (r.interval.value !== interval) r.interval.value = interval;
  }

  const render = keyedList(list, { key: (sub) => sub.id, create: createRow, update: updateRow, same: sameView });

  async function refresh() {
    const subs = await api('GET', '/api/subscriptions');
    render(subs);
    setHidden(list, subs.length === 0);
    setHidden(empty, subs.length > 0);
    return false;
  }
  // Subscriptions change by themselves only every few minutes at most.
  const poller = createPoller(refresh, { slow: 30000 });
  poller.now();

  return { subscribeButton, section };
}
