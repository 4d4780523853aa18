// The Downloads view: a box for links with the download options, the queue as
// cards with progress and the actions that fit each status, drag-and-drop with a
// keyboard alternative, and bulk actions.

import { api, link } from './api.js';
import { createPoller } from './poll.js';
import { listSync } from './listsync.js';
import { keyedList } from './list.js';
import { failureBlock, showFailure } from './failure.js';
import { initSubscriptions } from './subscriptions.js';
import { chooseLinks } from './chooser.js';
import { h, setText, setHidden, setAttr, formatBytes, formatPercent, formatDuration, notice, prefs, notifyDone, sameView } from './util.js';
import { reportRunning } from './title.js';
import { menuButton } from './menu.js';
import { siteFacts, showFormError } from './public.js';

const STATUS = {
  resolving: 'Wird geprüft',
  ready: 'Gesammelt',
  queued: 'Wartet',
  running: 'Lädt',
  processing: 'Wird verarbeitet',
  paused: 'Pausiert',
  done: 'Fertig',
  error: 'Fehler',
  cancelled: 'Abgebrochen',
};
const BUSY = new Set(['resolving', 'queued', 'running', 'processing']);
const FINAL = new Set(['done', 'error', 'cancelled']);
const LOSSLESS = new Set(['flac', 'wav']);
// What the queue certainly does at once on "Alle pausieren": a waiting job is
// paused and then offers what a paused job offers; a running one only gets the stop
// request, which leaves its status until the worker has stopped.
const PAUSED_ACTIONS = ['resume', 'cancel', 'remove', 'move', 'options'];
const STOPPING_ACTIONS = ['cancel', 'remove', 'move'];
function pausedAtOnce(job) {
  if (job.status === 'queued' || job.status === 'resolving') return { ...job, status: 'paused', actions: PAUSED_ACTIONS };
  if ((job.status === 'running' || job.status === 'processing') && (job.actions || []).includes('pause')) return { ...job, actions: STOPPING_ACTIONS };
  return null;
}

// The one action a phone shows on a card, the one most wanted in the job's state;
// the card's other actions wait in its "Mehr" menu there.
const LEAD = ['start', 'resume', 'retry', 'redownload', 'file', 'pause', 'tags', 'cancel', 'remove'];
function leadAction(items) {
  const offered = new Set(items.map(([action]) => action));
  return LEAD.find((action) => offered.has(action)) || '';
}

function qualityLabel(kind, quality) {
  if (quality === 'best') return 'Beste';
  return kind === 'video' ? `${quality}p` : `${quality} kbit/s`;
}

/** Fills the format and quality selects for a kind from the server's lists. */
function fillOptions(download, kind, fmtSelect, qualitySelect, fmt, quality) {
  const formats = kind === 'video' ? download.video_formats : download.audio_formats;
  fmtSelect.replaceChildren(...formats.map((f) => h('option', { value: f, textContent: f.toUpperCase() })));
  fmtSelect.value = formats.includes(fmt) ? fmt : formats[0];
  fillQuality(download, kind, fmtSelect.value, qualitySelect, quality);
}

function fillQuality(download, kind, fmt, qualitySelect, quality) {
  if (kind === 'audio' && LOSSLESS.has(fmt)) {
    qualitySelect.replaceChildren(h('option', { value: 'best', textContent: 'Verlustfrei' }));
    qualitySelect.value = 'best';
    qualitySelect.disabled = true;
    return;
  }
  const qualities = kind === 'video' ? download.video_qualities : download.audio_qualities;
  qualitySelect.disabled = false;
  qualitySelect.replaceChildren(...qualities.map((q) => h('option', { value: q, textContent: qualityLabel(kind, q) })));
  qualitySelect.value = qualities.includes(quality) ? quality : qualities[0];
}

export function initDownloads(section, app) {
  const download = app.config.download;
  let jobs = [];
  let served = [];
  let dragId = '';
  const lastStatus = new Map();

  // ---- the form for new links -------------------------------------------------
  const saved = prefs.get('download', {});
  const linksBox = h('textarea', {
    id: 'dl-links',
    rows: 3,
    placeholder: 'https://… – einer pro Zeile, oder durch Leerzeichen oder Kommas getrennt',
    spellcheck: false,
    autocomplete: 'off',
    'aria-describedby': 'dl-links-hint',
  });
  const kindAudio = h('input', { type: 'radio', name: 'dl-kind', id: 'dl-kind-audio', value: 'audio' });
  const kindVideo = h('input', { type: 'radio', name: 'dl-kind', id: 'dl-kind-video', value: 'video' });
  const fmtSelect = h('select', { id: 'dl-fmt' });
  const qualitySelect = h('select', { id: 'dl-quality' });
  const autoMeta = h('input', { type: 'checkbox', id: 'dl-auto', checked: saved.auto_meta !== false });
  const hold = h('input', { type: 'checkbox', id: 'dl-hold', checked: Boolean(saved.hold) });
  const formError = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const addButton = h('button', { type: 'submit', className: 'primary', textContent: 'Hinzufügen' });

  let kind = saved.kind === 'video' ? 'video' : 'audio';
  (kind === 'video' ? kindVideo : kindAudio).checked = true;
  const chosen = { audio: saved.audio || {}, video: saved.video || {} };

  function showKind() {
    fillOptions(download, kind, fmtSelect, qualitySelect, chosen[kind].fmt, chosen[kind].quality);
    autoMeta.disabled = kind !== 'audio';
  }
  function remember() {
    chosen[kind] = { fmt: fmtSelect.value, quality: qualitySelect.value };
    prefs.set('download', { kind, audio: chosen.audio, video: chosen.video, auto_meta: autoMeta.checked, hold: hold.checked });
  }
  for (const radio of [kindAudio, kindVideo]) {
    radio.addEventListener('change', () => {
      kind = radio.value;
      showKind();
      remember();
    });
  }
  fmtSelect.addEventListener('change', () => {
    fillQuality(download, kind, fmtSelect.value, qualitySelect, qualitySelect.value);
    remember();
  });
  qualitySelect.addEventListener('change', remember);
  autoMeta.addEventListener('change', remember);
  hold.addEventListener('change', remember);
  showKind();

  // Subscriptions live in the local program only; they take the link and the options of this form.
  const abos = app.local ? initSubscriptions({
    form: () => ({
      text: linksBox.value.trim(),
      options: { kind, fmt: fmtSelect.value, quality: qualitySelect.value, auto_meta: kind === 'audio' && autoMeta.checked },
      focus: () => linksBox.focus(),
      clear: () => { linksBox.value = ''; },
    }),
    queueChanged: () => poller.now(),
  }) : null;

  const form = h('form', { className: 'card add-form', 'aria-labelledby': 'h-downloads' },
    h('label', { htmlFor: 'dl-links', className: 'field-label', textContent: 'Links einfügen' }),
    linksBox,
    h('p', { id: 'dl-links-hint', className: 'hint', textContent: 'Enter fügt die Links hinzu, Umschalt + Enter beginnt eine neue Zeile.' }),
    h('div', { className: 'options' },
      h('fieldset', { className: 'segmented' },
        h('legend', { textContent: 'Art' }),
        kindAudio, h('label', { htmlFor: 'dl-kind-audio', textContent: 'Audio' }),
        kindVideo, h('label', { htmlFor: 'dl-kind-video', textContent: 'Video' })),
      h('div', { className: 'field' }, h('label', { htmlFor: 'dl-fmt', textContent: 'Format' }), fmtSelect),
      h('div', { className: 'field' }, h('label', { htmlFor: 'dl-quality', textContent: 'Qualität' }), qualitySelect),
      h('div', { className: 'checks' },
        h('label', { className: 'check' }, autoMeta, ' Songdaten automatisch suchen'),
        h('label', { className: 'check' }, hold, ' Erst sammeln, dann starten'))),
    h('div', { className: 'form-end' }, abos?.subscribeButton, addButton),
    formError);

  linksBox.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  // Enter submits the form even while the button is disabled: one add at a time.
  let adding = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (adding) return;
    formError.hidden = true;
    const text = linksBox.value.trim();
    if (!text) {
      formError.textContent = 'Bitte mindestens einen Link einfügen.';
      formError.hidden = false;
      linksBox.focus();
      return;
    }
    adding = true;
    addButton.disabled = true;
    try {
      // One link alone may stand for a playlist to choose from; several keep the direct add.
      let urls = [text];
      const pieces = text.split(/[\s,]+/).filter(Boolean);
      if (pieces.length === 1 && /^https?:\/\//.test(pieces[0])) {
        addButton.textContent = 'Wird geprüft …';
        const checked = () => { addButton.textContent = 'Hinzufügen'; };
        try {
          urls = await chooseLinks(pieces[0], { returnFocus: linksBox, onAnswer: checked });
        } catch {
          // A link that cannot be read goes in as pasted: the add refuses it, or its
          // card tells the failure with its hint and retry, as for any link.
        } finally {
          checked();
        }
        if (!urls) return;
      }
      // A link already in the list (and not cancelled) is pointed out before it goes in twice.
      const listed = new Set(jobs.filter((j) => j.status !== 'cancelled').map((j) => j.url));
      const twice = urls.flatMap((u) => u.split(/[\s,]+/)).filter((u) => listed.has(u));
      if (twice.length && !window.confirm(`Schon in der Liste – trotzdem hinzufügen?\n\n${twice.join('\n')}`)) return;
      const added = await api('POST', '/api/downloads', {
        json: {
          urls,
          kind,
          fmt: fmtSelect.value,
          quality: qualitySelect.value,
          auto_meta: kind === 'audio' && autoMeta.checked,
          hold: hold.checked,
        },
      });
      if (!added.length) {
        formError.textContent = 'Keine gültigen Links – ein Link beginnt mit http:// oder https://.';
        formError.hidden = false;
      } else {
        linksBox.value = '';
        notice(added.length === 1 ? '1 Download hinzugefügt.' : `${added.length} Downloads hinzugefügt.`);
      }
      poller.now();
    } catch (error) {
      if (error.busy) notice(error.message);
      else showFormError(formError, error, app.config);
    } finally {
      adding = false;
      addButton.disabled = false;
    }
  });

  // ---- bulk actions -------------------------------------------------------------
  const summary = h('p', { className: 'summary', 'aria-live': 'polite' });
  const bulk = {};
  function bulkButton(action, label) {
    bulk[action] = h('button', {
      type: 'button',
      textContent: label,
      onclick: () => (action === 'pause' ? pauseAll() : run(() => api('POST', `/api/downloads/bulk/${action}`))),
    });
    return bulk[action];
  }

  // "Alle pausieren" touches the whole queue, and the server answers only after it
  // has paused every job, so the cards show at once what the pause certainly does.
  // The guess stands over every list fetched before the answer came (such a list
  // may still show the old statuses) and gives way to the first one fetched after.
  let fetches = 0;
  let guess = null;
  // A hint of changed ids speaks of the last list fetched, not of what the cards
  // show, after a guess or a render skipped while dragging.
  let unsure = false;
  async function pauseAll() {
    const patches = new Map();
    for (const job of jobs) {
      const patched = pausedAtOnce(job);
      if (patched) patches.set(job.id, { from: job.status, view: patched });
    }
    guess = { patches, until: Infinity };
    show(served);
    try {
      await api('POST', '/api/downloads/bulk/pause');
      if (guess) guess.until = fetches;
    } catch (error) {
      guess = null;
      show(served);
      notice(error.message, error.busy ? 'info' : 'error');
    }
    await poller.now();
  }
  function withGuess(list_) {
    if (!guess) return list_;
    return list_.map((job) => {
      const patch = guess.patches.get(job.id);
      return patch && patch.from === job.status && (job.actions || []).includes('pause') ? patch.view : job;
    });
  }
  const toolbar = h('div', { className: 'toolbar' },
    bulkButton('start', 'Alle starten'),
    bulkButton('pause', 'Alle pausieren'),
    bulkButton('resume', 'Alle fortsetzen'),
    bulkButton('retry', 'Fehlgeschlagene erneut versuchen'),
    bulkButton('cancel', 'Alle abbrechen'),
    bulkButton('clear', 'Fertige entfernen'),
    app.local
      ? h('button', { type: 'button', textContent: 'Ordner öffnen', onclick: () => run(() => api('POST', '/api/open-folder')) })
      : null);

  const list = h('ul', { className: 'jobs', 'aria-label': 'Download-Liste' });
  const empty = h('div', { className: 'empty card' },
    h('p', { className: 'empty-title', textContent: 'Noch keine Downloads.' }),
    h('p', { textContent: 'Füge oben einen oder mehrere Links ein und drücke Enter. Mit „Erst sammeln, dann starten“ wartet alles, bis du „Alle starten“ wählst.' }));

  const facts = siteFacts(app.config);
  section.append(
    h('h2', { id: 'h-downloads', tabIndex: -1, textContent: 'Downloads' }),
    form,
    ...(facts ? [facts] : []),
    h('div', { className: 'list-head' }, h('h3', { textContent: 'Warteschlange' }), summary),
    toolbar,
    list,
    empty,
    ...(abos ? [abos.section] : []));

  /** Runs an action, shows its error, then fetches the new state. */
  async function run(action) {
    try {
      await action();
    } catch (error) {
      notice(error.message, error.busy ? 'info' : 'error');
    }
    await poller.now();
  }

  // ---- one card per job ----------------------------------------------------------
  function createCard(job) {
    const id = job.id;
    const refs = {};
    refs.img = h('img', { alt: '', hidden: true });
    refs.img.addEventListener('error', () => {
      refs.img.hidden = true;
      refs.placeholder.hidden = false;
    });
    refs.img.addEventListener('load', () => {
      refs.img.hidden = false;
      refs.placeholder.hidden = true;
    });
    refs.placeholder = h('span', { className: 'placeholder', 'aria-hidden': 'true' });
    refs.title = h('h4', { className: 'job-title', id: `job-title-${id}` });
    refs.badge = h('span', { className: 'badge' });
    refs.meta = h('p', { className: 'job-meta' });
    refs.barFill = h('span', { className: 'fill' });
    refs.bar = h('div', { className: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-labelledby': `job-title-${id}` }, refs.barFill);
    refs.percent = h('span', { className: 'percent' });
    refs.stats = h('p', { className: 'stats' });
    refs.error = failureBlock();
    refs.file = h('p', { className: 'job-file' });
    refs.actions = h('div', { className: 'actions' });
    // The menu is made when it opens: a closed one costs a poll nothing.
    refs.menu = menuButton('Mehr', (panel) => fillMenu(card, panel));
    refs.more = refs.menu.root;

    const card = h('li', { className: 'job card', draggable: true, 'data-id': id },
      h('span', { className: 'handle', 'aria-hidden': 'true', title: 'Ziehen zum Verschieben' }, '⋮⋮'),
      h('div', { className: 'thumb' }, refs.img, refs.placeholder),
      h('div', { className: 'job-body' },
        h('div', { className: 'job-head' }, refs.title, refs.badge),
        refs.meta,
        h('div', { className: 'progress' }, refs.bar, refs.percent, refs.stats),
        refs.error,
        refs.file,
        h('div', { className: 'job-actions' }, refs.actions, refs.more)));
    card.refs = refs;
    card.sig = '';
    card.job = job;
    card.menuSig = '';
    card.thumbUrl = null;
    // Keyboard alternative to dragging: Alt + arrow keys move the job.
    card.addEventListener('keydown', (event) => {
      if (!event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
      event.preventDefault();
      const target = event.target;
      act(id, event.key === 'ArrowUp' ? 'up' : 'down').then(() => target.focus());
    });
    return card;
  }

  function act(id, action) {
    return run(() => api('POST', `/api/downloads/${encodeURIComponent(id)}/${action}`));
  }

  // Removing takes the card away, never the file: a finished one says where it stays.
  async function removeJob(job) {
    const keeps = job.status === 'done' && !job.missing && job.filename;
    await act(job.id, 'remove');
    if (keeps && !jobs.some((j) => j.id === job.id)) {
      notice(`Aus der Liste entfernt – die Datei „${job.filename}“ bleibt erhalten.`, 'info');
    }
  }

  // The file goes to the desktop's trash; where there is none, only after the
  // person agreed to delete it for good.
  async function trashFile(job) {
    const path = `/api/downloads/${encodeURIComponent(job.id)}/trash`;
    try {
      await api('POST', path);
      notice(`„${job.filename}“ liegt jetzt im Papierkorb.`, 'info');
    } catch (error) {
      if (error.status !== 409 || !/Papierkorb/.test(error.message)) {
        notice(error.message, 'error');
      } else if (window.confirm(`${error.message}\n\n„${job.filename}“ endgültig löschen?`)) {
        await run(async () => {
          await api('POST', `${path}?delete=true`);
          notice(`„${job.filename}“ wurde endgültig gelöscht.`, 'info');
        });
        return;
      }
    }
    await poller.now();
  }

  function button(label, onclick, className = '') {
    return h('button', { type: 'button', textContent: label, className, onclick });
  }

  function optionsForm(job) {
    const idp = `opt-${job.id}`;
    const kindSelect = h('select', { id: `${idp}-kind` },
      h('option', { value: 'audio', textContent: 'Audio' }), h('option', { value: 'video', textContent: 'Video' }));
    const fmt = h('select', { id: `${idp}-fmt` });
    const quality = h('select', { id: `${idp}-quality` });
    kindSelect.value = job.kind;
    fillOptions(download, job.kind, fmt, quality, job.fmt, job.quality);
    kindSelect.addEventListener('change', () => fillOptions(download, kindSelect.value, fmt, quality, '', ''));
    fmt.addEventListener('change', () => fillQuality(download, kindSelect.value, fmt.value, quality, quality.value));
    const formEl = h('form', { className: 'options-form' },
      h('div', { className: 'field' }, h('label', { htmlFor: `${idp}-kind`, textContent: 'Art' }), kindSelect),
      h('div', { className: 'field' }, h('label', { htmlFor: `${idp}-fmt`, textContent: 'Format' }), fmt),
      h('div', { className: 'field' }, h('label', { htmlFor: `${idp}-quality`, textContent: 'Qualität' }), quality),
      h('button', { type: 'submit', textContent: 'Format übernehmen' }));
    formEl.addEventListener('submit', (event) => {
      event.preventDefault();
      run(() => api('POST', `/api/downloads/${encodeURIComponent(job.id)}/options`, {
        json: { kind: kindSelect.value, fmt: fmt.value, quality: quality.value },
      }));
    });
    return formEl;
  }

  // The server says which actions a job allows now (`actions`); the card offers
  // exactly those, in this order.
  function actionItems(card, job) {
    const id = job.id;
    const can = new Set(job.actions || []);
    const items = [];
    if (can.has('start')) items.push(['start', () => button('Starten', () => act(id, 'start'), 'primary')]);
    if (can.has('pause')) items.push(['pause', () => button('Pausieren', () => act(id, 'pause'))]);
    if (can.has('resume')) items.push(['resume', () => button('Fortsetzen', () => act(id, 'resume'), 'primary')]);
    if (can.has('retry')) items.push(['retry', () => button('Erneut versuchen', () => act(id, 'retry'), 'primary')]);
    if (can.has('redownload')) items.push(['redownload', () => button('Neu herunterladen', () => act(id, 'resume'), 'primary')]);
    if (can.has('file')) {
      items.push(['file', () => h('a', { className: 'button primary', href: link(`/api/downloads/${encodeURIComponent(id)}/file`), download: job.filename || '', textContent: 'Datei speichern' })]);
    }
    if (can.has('tags')) items.push(['tags', () => button('Im Tag-Editor öffnen', () => app.openInTags(id))]);
    if (can.has('cancel')) items.push(['cancel', () => button('Abbrechen', () => act(id, 'cancel'))]);
    if (can.has('remove')) items.push(['remove', () => button('Entfernen', () => removeJob(card.job), 'danger')]);
    return items;
  }

  function buildActions(card, job) {
    const can = new Set(job.actions || []);
    const items = actionItems(card, job);
    const lead = leadAction(items);
    card.refs.actions.replaceChildren(...items.map(([action, make]) => {
      const item = make();
      // On a phone the card shows its lead action alone; "Mehr" holds the others.
      item.classList.add(action === lead ? 'lead' : 'secondary');
      return item;
    }));
    const inMenu = can.has('move') || can.has('reveal') || can.has('options');
    const others = items.length > 1;
    setHidden(card.refs.more, !inMenu && !others);
    card.refs.more.classList.toggle('phone-only', !inMenu);
    if (card.refs.more.hidden) card.refs.menu.close();
    if (card.refs.menu.isOpen()) fillMenu(card, card.refs.menu.panel);
  }

  /** Makes the "Mehr" menu of the card's current job, unless it already shows it. */
  function fillMenu(card, panel) {
    if (card.menuSig === card.sig) return;
    card.menuSig = card.sig;
    const job = card.job;
    const id = job.id;
    const can = new Set(job.actions || []);
    const items = actionItems(card, job);
    const lead = leadAction(items);
    const menu = [];
    // The card's own buttons, which a phone leaves out of the card.
    const others = items.filter(([action]) => action !== lead).map(([, make]) => make());
    if (others.length) menu.push(h('div', { className: 'menu-phone' }, ...others));
    if (can.has('move')) {
      menu.push(
        button('An den Anfang', () => act(id, 'top')),
        button('Nach oben', () => act(id, 'up')),
        button('Nach unten', () => act(id, 'down')),
        button('Ans Ende', () => act(id, 'bottom')));
    }
    if (can.has('reveal')) menu.push(button('Im Ordner zeigen', () => act(id, 'reveal')));
    // Offered where the file is on this machine: exactly where it can be shown.
    if (can.has('reveal')) menu.push(button('Datei löschen', () => trashFile(card.job), 'danger'));
    if (can.has('options')) menu.push(optionsForm(job));
    panel.replaceChildren(...menu);
  }

  function thumbFor(job) {
    if (job.status === 'done' && !job.missing && job.meta && job.meta.cover) {
      return link(`/api/downloads/${encodeURIComponent(job.id)}/cover`, { v: job.finished || '' });
    }
    if (job.thumbnail) return `/api/img?u=${encodeURIComponent(job.thumbnail)}`;
    return '';
  }

  function updateCard(card, job) {
    const r = card.refs;
    const s = job.status;
    card.job = job;
    if (card.dataset.status !== s) card.dataset.status = s;
    setText(r.title, job.title || job.url);
    setText(r.badge, STATUS[s] || s);
    if (r.badge.className !== `badge badge-${s}`) r.badge.className = `badge badge-${s}`;
    const meta = [job.uploader, job.site, formatDuration(job.duration), `${job.fmt.toUpperCase()} · ${qualityLabel(job.kind, job.quality)}`];
    setText(r.meta, meta.filter(Boolean).join(' · '));

    const progress = s === 'done' ? 100 : Number(job.progress) || 0;
    if (r.barFill.style.width !== `${progress}%`) r.barFill.style.width = `${progress}%`;
    setAttr(r.bar, 'aria-valuenow', progress.toFixed(1));
    setAttr(r.bar, 'aria-valuetext', formatPercent(progress));
    setText(r.percent, formatPercent(progress));
    const stats = [];
    if (job.phase && !FINAL.has(s)) stats.push(job.phase);
    if (s === 'running' || s === 'processing') {
      if (job.speed) stats.push(`${formatBytes(job.speed)}/s`);
      if (job.eta !== null && job.eta !== undefined) stats.push(`noch ${formatDuration(job.eta)}`);
      if (job.total) stats.push(`${formatBytes(job.downloaded)} von ${formatBytes(job.total)}`);
    }
    setText(r.stats, stats.join(' · '));
    setHidden(r.stats, stats.length === 0);
    showFailure(r.error, job.hint, job.error);
    let file = '';
    if (s === 'done') {
      file = job.missing ? 'Die Datei wurde gelöscht oder verschoben.' : job.filename;
      if (!job.missing && job.meta && job.meta.source && job.meta.source !== 'YouTube-Titel') file += ` · Songdaten von ${job.meta.source}`;
    }
    setText(r.file, file);
    setHidden(r.file, !file);
    if (r.file.classList.contains('missing') !== Boolean(job.missing)) r.file.classList.toggle('missing', Boolean(job.missing));

    const sig = [(job.actions || []).join(','), job.filename, job.kind, job.fmt, job.quality].join('|');
    if (sig !== card.sig) {
      const hadFocus = card.refs.actions.contains(document.activeElement);
      card.sig = sig;
      buildActions(card, job);
      if (hadFocus) card.refs.actions.querySelector('.lead')?.focus();
    }
    const thumb = thumbFor(job);
    if (thumb !== card.thumbUrl) {
      card.thumbUrl = thumb;
      r.placeholder.hidden = false;
      r.img.hidden = true;
      r.placeholder.textContent = job.kind === 'video' ? '▶' : '♪';
      r.img.alt = thumb && !thumb.startsWith('/api/img') ? 'Cover' : '';
      if (thumb) r.img.src = thumb;
      else r.img.removeAttribute('src');
    }
  }

  const render = keyedList(list, { key: (job) => job.id, create: createCard, update: updateCard, same: sameView });

  /**
   * Shows the queue: `list_` is every job's public view in queue order, `changed`
   * optionally the ids whose views differ from the last list (the others are taken
   * as they were). Only cards whose view changed are touched.
   */
  function show(list_, changed = null) {
    served = list_;
    jobs = withGuess(list_);
    if (dragId) {
      unsure = true;
    } else {
      render(jobs, guess || unsure ? null : changed);
      unsure = false;
    }
    setHidden(empty, jobs.length > 0);
    setHidden(list, jobs.length === 0);
    const has = (pred) => jobs.some(pred);
    // Each bulk action takes exactly the jobs whose cards offer it.
    const offered = (action) => has((j) => (j.actions || []).includes(action));
    for (const action of ['start', 'pause', 'resume', 'cancel', 'clear']) setHidden(bulk[action], !offered(action));
    // Retry takes the failed jobs only, never the cancelled ones that also offer it.
    setHidden(bulk.retry, !has((j) => j.status === 'error'));
    const active = jobs.filter((j) => BUSY.has(j.status)).length;
    const done = jobs.filter((j) => j.status === 'done').length;
    const parts = [jobs.length === 1 ? '1 Download' : `${jobs.length} Downloads`];
    if (active) parts.push(`${active} aktiv`);
    if (done) parts.push(`${done} fertig`);
    setText(summary, jobs.length ? parts.join(' · ') : '');
    for (const job of jobs) {
      const before = lastStatus.get(job.id);
      const target = { view: 'downloads', id: job.id };
      if (before && !FINAL.has(before) && job.status === 'done') notifyDone('Download fertig', job.title || job.filename, target);
      if (before && !FINAL.has(before) && job.status === 'error') notifyDone('Download fehlgeschlagen', job.title || job.url, target);
      lastStatus.set(job.id, job.status);
    }
    reportRunning('downloads', served.filter((j) => j.status === 'running' || j.status === 'processing').map((j) => j.progress));
  }

  const jobSync = listSync('/api/downloads');
  async function refresh() {
    const begun = ++fetches;
    const next = await jobSync.fetch();
    if (guess && begun > guess.until) {
      guess = null;
      unsure = true;
    }
    // Unchanged: no work, unless a guess or a render skipped while dragging left the
    // cards showing something other than the last list.
    if (next) show(next.items, next.changed);
    else if (unsure) show(served);
    return jobs.some((j) => BUSY.has(j.status));
  }

  // ---- drag and drop ---------------------------------------------------------------
  list.addEventListener('dragstart', (event) => {
    const card = event.target.closest?.('li.job');
    if (!card) return;
    dragId = card.dataset.id;
    card.classList.add('dragging');
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', dragId);
  });
  list.addEventListener('dragover', (event) => {
    if (!dragId) return;
    event.preventDefault();
    const over = event.target.closest?.('li.job');
    const dragged = render.node(dragId);
    if (!over || !dragged || over === dragged) return;
    const rect = over.getBoundingClientRect();
    const after = event.clientY > rect.top + rect.height / 2;
    const reference = after ? over.nextSibling : over;
    if (reference !== dragged && dragged.nextSibling !== reference) list.insertBefore(dragged, reference);
  });
  list.addEventListener('drop', (event) => {
    if (!dragId) return;
    event.preventDefault();
    const ids = Array.from(list.children, (li) => li.dataset.id);
    const moved = ids.join() !== jobs.map((j) => j.id).join();
    endDrag();
    if (moved) {
      jobs = ids.map((id) => jobs.find((j) => j.id === id)).filter(Boolean);
      run(() => api('POST', '/api/downloads/reorder', { json: { ids } }));
    }
  });
  list.addEventListener('dragend', () => {
    if (!dragId) return;
    endDrag();
    render(jobs);
  });
  function endDrag() {
    render.node(dragId)?.classList.remove('dragging');
    dragId = '';
  }

  const poller = createPoller(refresh);
  poller.now();

  return {
    refresh: () => poller.now(),
    jobs: () => jobs,
    /** Puts a link that arrived from elsewhere into the box; adding stays the user's click. */
    fill(link) {
      const before = linksBox.value.trim();
      if (!before) linksBox.value = link;
      else if (!before.split(/\s+/).includes(link)) linksBox.value = `${before}\n${link}`;
      linksBox.focus();
    },
  };
}

