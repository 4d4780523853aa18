// The Konvertieren view: pick or drop files, choose a target per file from what the
// server offers for its category, upload with progress, and follow the tasks. In
// local mode without LibreOffice it offers the LibreOffice add-on.

import { api, link, upload } from './api.js';
import { createPoller } from './poll.js';
import { listSync } from './listsync.js';
import { keyedList } from './list.js';
import { failureBlock, showFailure } from './failure.js';
import { h, setText, setHidden, setAttr, formatBytes, formatPercent, extension, emptyFileProblem, notice, prefs, notifyDone, sameView } from './util.js';
import { reportRunning } from './title.js';
import { trackUpload } from './transfer.js';
import { defaultTarget, rememberTarget } from './targets.js';
import { menuButton } from './menu.js';

const CATEGORY = {
  audio: 'Audio',
  video: 'Video',
  image: 'Bild',
  pdf: 'PDF',
  document: 'Dokument',
  spreadsheet: 'Tabelle',
  presentation: 'Präsentation',
};
const OFFICE = new Set(['pdf', 'document', 'spreadsheet', 'presentation']);
const STATUS = { queued: 'Wartet', running: 'Läuft', done: 'Fertig', error: 'Fehler', cancelled: 'Abgebrochen' };
// The one action a phone shows on a card; the others wait in its "Mehr" menu there.
const LEAD = ['file', 'retry', 'cancel', 'remove'];
const QUALITY = [
  ['high', 'Hoch'],
  ['medium', 'Mittel'],
  ['small', 'Klein'],
];

export function initConvert(section, app) {
  let pending = [];
  let tasks = [];
  let sequence = 0;
  let uploading = false;
  const lastStatus = new Map();

  function categoryOf(name) {
    const ext = extension(name);
    const inputs = app.config.convert._inputs || {};
    for (const [category, extensions] of Object.entries(inputs)) {
      if (extensions.includes(ext)) return category;
    }
    return null;
  }
  function targetsOf(category) {
    return (category && app.config.convert[category]) || [];
  }

  // ---- choosing files -------------------------------------------------------------
  const input = h('input', { type: 'file', multiple: true, id: 'cv-files', hidden: true });
  const pickButton = h('button', { type: 'button', className: 'primary', textContent: 'Dateien auswählen', onclick: () => input.click() });
  const drop = h('div', { className: 'dropzone' },
    h('p', { className: 'drop-title', textContent: 'Dateien hierher ziehen' }),
    h('p', { className: 'hint', textContent: `oder auswählen – Audio, Video, Bilder, PDF und Office-Dateien bis ${app.config.max_upload_mb} MB` }),
    pickButton,
    input);
  input.addEventListener('change', () => {
    addFiles(input.files);
    input.value = '';
  });
  drop.addEventListener('dragover', (event) => {
    if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes('Files')) return;
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer?.files?.length) addFiles(event.dataTransfer.files);
  });
  // A file dropped next to the zone must not replace the page.
  window.addEventListener('dragover', (event) => {
    if (event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files')) event.preventDefault();
  });
  window.addEventListener('drop', (event) => {
    if (event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files')) event.preventDefault();
  });

  const quality = h('select', { id: 'cv-quality' }, QUALITY.map(([value, label]) => h('option', { value, textContent: label })));
  quality.value = prefs.get('convert-quality', 'high');
  quality.addEventListener('change', () => prefs.set('convert-quality', quality.value));
  const startButton = h('button', { type: 'button', className: 'primary', textContent: 'Umwandeln' });
  // One request for the whole pick: one bar for all of it, and a cancel that leaves
  // no task behind, as the server makes tasks only once the whole form is in.
  const transferBox = h('div', { className: 'transfer-box' });
  const pendingList = h('ul', { className: 'pending', 'aria-label': 'Ausgewählte Dateien' });
  const pendingBox = h('div', { className: 'card pending-box', hidden: true },
    h('h3', { textContent: 'Ausgewählt' }),
    pendingList,
    transferBox,
    h('div', { className: 'form-end' },
      h('div', { className: 'field' }, h('label', { htmlFor: 'cv-quality', textContent: 'Qualität' }), quality),
      h('button', { type: 'button', textContent: 'Auswahl leeren', onclick: () => { pending = pending.filter((p) => p.state === 'sending'); showPending(); } }),
      startButton));

  function checkFile(item) {
    const max = app.config.max_upload_mb * 1048576;
    item.category = categoryOf(item.file.name);
    item.targets = targetsOf(item.category);
    const refusal = emptyFileProblem(item.file);
    if (refusal) item.problem = refusal;
    else if (item.file.size > max) item.problem = `Datei größer als ${app.config.max_upload_mb} MB`;
    else if (!item.category) item.problem = 'Dieses Dateiformat wird nicht unterstützt.';
    else if (!item.targets.length && OFFICE.has(item.category)) item.problem = 'Für diese Datei wird LibreOffice gebraucht.';
    else if (!item.targets.length) item.problem = 'Für diese Datei gibt es gerade kein Zielformat.';
    else item.problem = '';
    if (!item.targets.includes(item.target)) item.target = defaultTarget(item.category, extension(item.file.name), item.targets);
  }

  function addFiles(fileList) {
    for (const file of Array.from(fileList)) {
      const item = { key: `f${++sequence}`, file, target: '', state: 'new', error: '' };
      checkFile(item);
      pending.push(item);
    }
    showPending();
    pendingList.lastElementChild?.querySelector('select')?.focus();
  }

  function createPendingRow(item) {
    const select = h('select', { id: `cv-target-${item.key}` });
    select.addEventListener('change', () => {
      item.target = select.value;
      rememberTarget(item.category, select.value);
    });
    const refs = {
      select,
      info: h('span', { className: 'file-info' }),
      label: h('label', { htmlFor: `cv-target-${item.key}`, textContent: 'Ziel' }),
      problem: h('p', { className: 'job-error' }),
    };
    // The name read out starts with the visible word, as speech input expects.
    refs.remove = h('button', { type: 'button', className: 'ghost', textContent: 'Entfernen', 'aria-label': `Entfernen: ${item.file.name}`, onclick: () => { pending = pending.filter((p) => p !== item); showPending(); } });
    const row = h('li', { className: 'pending-row' },
      h('div', { className: 'pending-main' },
        h('span', { className: 'file-name', textContent: item.file.name }),
        refs.info),
      h('div', { className: 'field inline' }, refs.label, select),
      refs.remove,
      refs.problem);
    row.refs = refs;
    row.targetsShown = '';
    return row;
  }

  function updatePendingRow(row, item) {
    const r = row.refs;
    setText(r.info, [CATEGORY[item.category] || 'Unbekannt', formatBytes(item.file.size)].filter(Boolean).join(' · '));
    const shown = item.targets.join();
    if (shown !== row.targetsShown) {
      row.targetsShown = shown;
      r.select.replaceChildren(...item.targets.map((t) => h('option', { value: t, textContent: t.toUpperCase() })));
    }
    if (item.target) r.select.value = item.target;
    r.select.disabled = !item.targets.length || item.state === 'sending';
    r.remove.disabled = item.state === 'sending';
    const message = item.error || item.problem;
    setText(r.problem, message);
    setHidden(r.problem, !message);
  }

  const renderPending = keyedList(pendingList, { key: (item) => item.key, create: createPendingRow, update: updatePendingRow });
  function showPending() {
    renderPending(pending);
    setHidden(pendingBox, pending.length === 0);
    const ready = pending.filter((p) => !p.problem && p.state !== 'sending').length;
    startButton.disabled = uploading || ready === 0;
    startButton.textContent = ready > 1 ? `${ready} Dateien umwandeln` : 'Umwandeln';
  }

  startButton.addEventListener('click', async () => {
    if (uploading) return;
    const batch = pending.filter((p) => !p.problem && p.state !== 'sending');
    if (!batch.length) return;
    uploading = true;
    for (const item of batch) {
      item.state = 'sending';
      item.error = '';
    }
    showPending();
    const form = new FormData();
    form.append('target', batch[0].target);
    form.append('targets', JSON.stringify(batch.map((item) => item.target)));
    form.append('quality', quality.value);
    for (const item of batch) form.append('files', item.file, item.file.name);
    try {
      const answer = await trackUpload(transferBox, form, (onProgress, signal) => upload('/api/convert', form, onProgress, { signal }));
      // Refusals come as "{name}: {sentence}", in the order of the files.
      const refused = new Map();
      for (const text of (answer && answer.errors) || []) {
        const item = batch.find((b) => !refused.has(b) && text.startsWith(`${b.file.name}: `));
        if (item) refused.set(item, text);
        else notice(text, 'error');
      }
      for (const item of batch) {
        if (refused.has(item)) {
          item.state = 'failed';
          item.error = refused.get(item);
        }
      }
      pending = pending.filter((p) => !batch.includes(p) || refused.has(p));
    } catch (error) {
      for (const item of batch) {
        // After a cancel the pick stays as it was, ready to be sent again.
        item.state = error.aborted ? 'new' : 'failed';
        item.error = error.aborted ? '' : error.message;
      }
      if (error.busy) notice(error.message);
    }
    uploading = false;
    showPending();
    poller.now();
  });

  // ---- the task list ------------------------------------------------------------
  const taskList = h('ul', { className: 'tasks', 'aria-label': 'Umwandlungen' });
  const empty = h('div', { className: 'empty card' },
    h('p', { className: 'empty-title', textContent: 'Noch keine Umwandlungen.' }),
    h('p', { textContent: 'Ziehe Dateien in das Feld oben oder wähle sie aus, such für jede ein Zielformat aus und klicke auf „Umwandeln“.' }));
  const clearButton = h('button', { type: 'button', textContent: 'Fertige entfernen' });
  clearButton.addEventListener('click', async () => {
    // As with downloads: finished and cancelled ones go, failed ones stay.
    for (const task of tasks.filter((t) => (t.actions || []).includes('clear'))) {
      try {
        await api('POST', `/api/convert/${encodeURIComponent(task.id)}/remove`);
      } catch (error) {
        notice(error.message, 'error');
        break;
      }
    }
    poller.now();
  });
  // A plain link, saved as single results are: the server makes the archive while
  // the browser downloads it.
  const zipLink = h('a', { className: 'button', href: link('/api/convert/zip'), download: 'Velunor-Konvertierungen.zip', textContent: 'Alle fertigen als ZIP', hidden: true });
  const toolbar = h('div', { className: 'toolbar' }, zipLink, clearButton,
    app.local ? h('button', { type: 'button', textContent: 'Ordner öffnen', onclick: () => run(() => api('POST', '/api/open-folder')) }) : null);

  async function run(action) {
    try {
      await action();
    } catch (error) {
      notice(error.message, error.busy ? 'info' : 'error');
    }
    await poller.now();
  }
  const taskAction = (id, action) => run(() => api('POST', `/api/convert/${encodeURIComponent(id)}/${action}`));

  function createTask(task) {
    const refs = {
      title: h('h4', { className: 'job-title', id: `task-title-${task.id}` }),
      badge: h('span', { className: 'badge' }),
      meta: h('p', { className: 'job-meta' }),
      fill: h('span', { className: 'fill' }),
      percent: h('span', { className: 'percent' }),
      error: failureBlock(),
      actions: h('div', { className: 'actions' }),
    };
    // Only a phone shows it: a wider card has room for every button.
    refs.menu = menuButton('Mehr', (panel) => fillMenu(card, panel));
    refs.menu.root.classList.add('phone-only');
    refs.bar = h('div', { className: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-labelledby': `task-title-${task.id}` }, refs.fill);
    const card = h('li', { className: 'task card', 'data-id': task.id },
      h('div', { className: 'job-body' },
        h('div', { className: 'job-head' }, refs.title, refs.badge),
        refs.meta,
        h('div', { className: 'progress' }, refs.bar, refs.percent),
        refs.error,
        h('div', { className: 'job-actions' }, refs.actions, refs.menu.root)));
    card.refs = refs;
    card.sig = '';
    return card;
  }

  function fillMenu(card, panel) {
    const others = taskItems(card.task).filter(([, , lead]) => !lead).map(([, make]) => make());
    panel.replaceChildren(h('div', { className: 'menu-phone' }, ...others));
  }

  function updateTask(card, task) {
    const r = card.refs;
    card.task = task;
    if (card.dataset.status !== task.status) card.dataset.status = task.status;
    setText(r.title, `${task.src_name} → ${task.target.toUpperCase()}`);
    setText(r.badge, STATUS[task.status] || task.status);
    if (r.badge.className !== `badge badge-${task.status}`) r.badge.className = `badge badge-${task.status}`;
    const qualityLabel = (QUALITY.find(([key]) => key === task.quality) || QUALITY[0])[1];
    setText(r.meta, [task.status === 'done' ? task.filename : '', `Qualität ${qualityLabel}`].filter(Boolean).join(' · '));
    const progress = task.status === 'done' ? 100 : Number(task.progress) || 0;
    if (r.fill.style.width !== `${progress}%`) r.fill.style.width = `${progress}%`;
    setAttr(r.bar, 'aria-valuenow', progress.toFixed(1));
    setText(r.percent, formatPercent(progress));
    showFailure(r.error, task.hint, task.error);
    const can = new Set(task.actions || []);
    const sig = `${[...can].join(',')}|${task.filename}`;
    if (sig === card.sig) return;
    const hadFocus = r.actions.contains(document.activeElement);
    card.sig = sig;
    const items = taskItems(task);
    setHidden(r.menu.root, items.length < 2);
    if (items.length < 2) r.menu.close();
    if (r.menu.isOpen()) fillMenu(card, r.menu.panel);
    r.actions.replaceChildren(...items.map(([, make, lead]) => {
      const item = make();
      item.classList.add(lead ? 'lead' : 'secondary');
      return item;
    }));
    if (hadFocus) r.actions.querySelector('button, a')?.focus();
  }

  /** The actions the server allows on a task now, each `[action, make, lead]`. */
  function taskItems(task) {
    const id = task.id;
    const can = new Set(task.actions || []);
    const items = [];
    if (can.has('file')) items.push(['file', () => h('a', { className: 'button primary', href: link(`/api/convert/${encodeURIComponent(id)}/file`), download: task.filename || '', textContent: 'Datei speichern' })]);
    if (can.has('reveal')) items.push(['reveal', () => h('button', { type: 'button', textContent: 'Im Ordner zeigen', onclick: () => taskAction(id, 'reveal') })]);
    if (can.has('cancel')) items.push(['cancel', () => h('button', { type: 'button', textContent: 'Abbrechen', onclick: () => taskAction(id, 'cancel') })]);
    if (can.has('retry')) items.push(['retry', () => h('button', { type: 'button', className: 'primary', textContent: 'Erneut versuchen', onclick: () => taskAction(id, 'retry') })]);
    if (can.has('remove')) items.push(['remove', () => h('button', { type: 'button', className: 'danger', textContent: 'Entfernen', onclick: () => taskAction(id, 'remove') })]);
    const lead = LEAD.find((action) => can.has(action));
    return items.map(([action, make]) => [action, make, action === lead]);
  }

  const renderTasks = keyedList(taskList, { key: (task) => task.id, create: createTask, update: updateTask, same: sameView });

  const taskSync = listSync('/api/convert');
  async function refresh() {
    const next = await taskSync.fetch();
    if (next) showTasks(next.items, next.changed);
    return tasks.some((t) => t.status === 'queued' || t.status === 'running') || uploading;
  }

  /**
   * Shows the tasks: `list` is every task's public view in order, `changed`
   * optionally the ids whose views differ from the last list. Only cards whose view
   * changed are touched.
   */
  function showTasks(list, changed = null) {
    tasks = list;
    renderTasks(tasks, changed);
    setHidden(taskList, tasks.length === 0);
    setHidden(empty, tasks.length > 0);
    setHidden(toolbar, tasks.length === 0);
    setHidden(clearButton, !tasks.some((t) => (t.actions || []).includes('clear')));
    setHidden(zipLink, tasks.filter((t) => t.status === 'done').length < 2);
    for (const task of tasks) {
      const before = lastStatus.get(task.id);
      if (before && (before === 'queued' || before === 'running')) {
        const target = { view: 'konvertieren', id: task.id };
        if (task.status === 'done') notifyDone('Umwandlung fertig', task.filename, target);
        if (task.status === 'error') notifyDone('Umwandlung fehlgeschlagen', task.src_name, target);
      }
      lastStatus.set(task.id, task.status);
    }
    reportRunning('konvertieren', tasks.filter((t) => t.status === 'running').map((t) => t.progress));
  }

  // ---- the LibreOffice add-on (local mode) ------------------------------------------
  const addon = h('div', { className: 'card addon', hidden: true });
  let addonTimer = 0;
  async function showAddon() {
    clearTimeout(addonTimer);
    if (!app.local || app.config.libreoffice) {
      addon.hidden = true;
      return;
    }
    let info;
    try {
      info = await api('GET', '/api/addons/libreoffice');
    } catch {
      addon.hidden = true; // no add-on service on this server
      return;
    }
    const parts = [
      h('h3', { textContent: 'LibreOffice für Dokumente' }),
      h('p', { textContent: 'Für Dokumente, Tabellen, Präsentationen und PDF-Dateien braucht Velunor LibreOffice.' }),
    ];
    if (info.installed || info.status === 'installed') {
      parts.push(h('p', { textContent: 'LibreOffice ist installiert.' }));
      await app.reloadConfig();
    } else if (!info.supported) {
      parts.push(h('p', { className: 'hint', textContent: 'Unter Linux bitte LibreOffice über die Paketverwaltung installieren (zum Beispiel das Paket „libreoffice“) und die Seite neu laden.' }));
    } else if (info.status === 'downloading' || info.status === 'installing') {
      const value = info.status === 'installing' ? 100 : Number(info.progress) || 0;
      parts.push(
        h('p', { textContent: info.status === 'installing' ? 'Wird installiert …' : `Wird geladen … ${formatPercent(value)}${info.size ? ` von ${formatBytes(info.size)}` : ''}` }),
        h('div', { className: 'bar', role: 'progressbar', 'aria-label': 'LibreOffice-Installation', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': value },
          h('span', { className: 'fill', style: `width: ${value}%` })));
      if (info.status === 'downloading') parts.push(h('button', { type: 'button', textContent: 'Abbrechen', onclick: () => addonAction('cancel') }));
      addonTimer = setTimeout(showAddon, 1000);
    } else {
      if (info.status === 'error' && info.error) parts.push(h('p', { className: 'job-error', textContent: info.error }));
      parts.push(h('button', { type: 'button', className: 'primary', textContent: 'LibreOffice installieren', onclick: () => addonAction('install') }));
    }
    addon.replaceChildren(...parts);
    addon.hidden = false;
  }
  async function addonAction(action) {
    try {
      await api('POST', `/api/addons/libreoffice/${action}`);
    } catch (error) {
      notice(error.message, 'error');
    }
    showAddon();
  }

  section.append(
    h('h2', { id: 'h-konvertieren', tabIndex: -1, textContent: 'Konvertieren' }),
    addon,
    drop,
    pendingBox,
    h('div', { className: 'list-head' }, h('h3', { textContent: 'Umwandlungen' })),
    toolbar,
    taskList,
    empty);

  const poller = createPoller(refresh);
  poller.now();
  showAddon();

  return {
    configChanged() {
      for (const item of pending) checkFile(item);
      showPending();
      if (app.config.libreoffice) addon.hidden = true;
    },
  };
}
