// Album editing in the tag editor: several files open at once, each its own editor
// session. The fields an album shares are edited once for all files; title, artist and
// track per file in a table. "Alle speichern" sends one save per file, two at a time,
// and each row tells its own result, so one file that fails stops none of the others.

import { api, link, upload } from './api.js';
import { trackUpload } from './transfer.js';
import { h, emptyFileProblem, extension, notice, TAGGABLE, showPicture, catalogueThumb } from './util.js';
import { patternField } from './rename.js';

const COMMON = [
  ['album', 'Album'],
  ['albumartist', 'Album-Interpret'],
  ['year', 'Jahr'],
  ['genre', 'Genre'],
  ['composer', 'Komponist'],
  ['disc', 'CD-Nummer'],
];
const PER_FILE = [
  ['title', 'Titel'],
  ['artist', 'Interpret'],
  ['track', 'Titelnummer'],
];
const VARIOUS = '(verschieden)';
const AT_ONCE = 2;

/** One file for a new session, its progress and „Abbrechen“ shown in `box`; the one place the album sends an upload. */
function uploadOne(file, box, label) {
  const form = new FormData();
  form.append('file', file, file.name);
  return trackUpload(box, form, (onProgress, signal) => upload('/api/meta/upload', form, onProgress, { signal }), { label });
}

/**
 * `fields` lists every tag field as [key, label]; `fieldProblem(key, label, value)` is
 * the single editor's check; `shown()` is called when the album takes the view.
 */
export function initAlbum({ app, fields, fieldProblem, shown }) {
  let rows = []; // { session, title, artist, track, state, message, nodes }
  let cover = null; // {type: 'file', file, preview} | {type: 'url', url, preview} | {type: 'remove'}
  let dirty = false;
  let busy = false;
  const touched = new Set();

  // ---- common fields ---------------------------------------------------------------
  const common = {};
  const judges = [];
  const commonNodes = COMMON.map(([key, label]) => {
    const input = h('input', { type: 'text', id: `al-${key}`, autocomplete: 'off', inputMode: ['year', 'disc'].includes(key) ? 'numeric' : undefined });
    const judge = () => judgeInput(input, key, label);
    input.addEventListener('input', () => {
      touched.add(key);
      judge();
      markDirty();
    });
    input.addEventListener('invalid', () => { status.textContent = input.validationMessage; });
    judges.push(judge);
    common[key] = input;
    return h('div', { className: 'field' }, h('label', { htmlFor: `al-${key}`, textContent: label }), input);
  });

  function judgeInput(input, key, label) {
    const problem = fieldProblem(key, label, input.value);
    input.setCustomValidity(problem);
    if (problem) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  // ---- cover, for every file -------------------------------------------------------
  const coverImg = h('img', { alt: 'Cover', hidden: true });
  const coverEmpty = h('span', { className: 'placeholder', textContent: 'Kein Cover' });
  coverImg.addEventListener('load', () => {
    coverImg.hidden = false;
    coverEmpty.hidden = true;
  });
  coverImg.addEventListener('error', () => {
    coverImg.hidden = true;
    coverEmpty.hidden = false;
    coverEmpty.textContent = 'Vorschau nicht verfügbar';
  });
  const coverNote = h('p', { className: 'hint cover-note' });
  const coverInput = h('input', { type: 'file', id: 'al-cover-file', accept: 'image/*', hidden: true });
  const coverFileButton = h('button', { type: 'button', textContent: 'Cover aus Datei', onclick: () => coverInput.click() });
  const coverRemoveButton = h('button', { type: 'button', textContent: 'Cover entfernen', onclick: () => setCover({ type: 'remove' }) });
  const coverResetButton = h('button', { type: 'button', className: 'ghost', textContent: 'Cover-Änderung verwerfen', onclick: () => setCover(null) });
  coverInput.addEventListener('change', () => {
    const file = coverInput.files[0];
    coverInput.value = '';
    if (!file) return;
    const refusal = emptyFileProblem(file) || (file.size > 20971520 ? 'Cover zu groß' : '');
    if (refusal) {
      notice(refusal, 'error');
      return;
    }
    setCover({ type: 'file', file, preview: URL.createObjectURL(file) });
  });

  function setCover(change) {
    if (cover && cover.type === 'file') URL.revokeObjectURL(cover.preview);
    cover = change;
    showCover();
    if (change) markDirty();
  }

  function showCover() {
    let src = '';
    let note = '';
    const withCover = rows.filter((r) => r.session.has_cover);
    if (cover && cover.type === 'file') {
      src = cover.preview;
      note = `Neues Cover aus ${cover.file.name} für alle Dateien – noch nicht gespeichert.`;
    } else if (cover && cover.type === 'url') {
      src = `/api/img?u=${encodeURIComponent(cover.preview)}`;
      note = 'Cover aus dem Suchtreffer für alle Dateien – noch nicht gespeichert.';
    } else if (cover && cover.type === 'remove') {
      note = 'Das Cover wird beim Speichern aus allen Dateien entfernt.';
    } else if (withCover.length) {
      src = link(`/api/meta/${withCover[0].session.id}/cover`, { v: withCover[0].session.v });
      if (withCover.length < rows.length) note = `${withCover.length} von ${rows.length} Dateien haben ein Cover.`;
    }
    coverEmpty.textContent = cover && cover.type === 'remove' ? 'Wird entfernt' : 'Kein Cover';
    showPicture(coverImg, coverEmpty, src);
    coverNote.textContent = note;
    coverRemoveButton.hidden = !(withCover.length || cover) || (cover && cover.type === 'remove');
    coverResetButton.hidden = !cover;
  }

  // ---- the table of files ----------------------------------------------------------
  const tableBody = h('tbody');
  const table = h('table', { className: 'album-table' },
    h('caption', { className: 'visually-hidden', textContent: 'Dateien des Albums' }),
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', textContent: 'Datei' }),
      ...PER_FILE.map(([, label]) => h('th', { scope: 'col', textContent: label })),
      h('th', { scope: 'col', textContent: 'Status' }),
      h('th', { scope: 'col', textContent: 'Reihenfolge' }))),
    tableBody);
  const numberButton = h('button', { type: 'button', textContent: 'Titelnummern nach Reihenfolge' });
  numberButton.addEventListener('click', () => {
    rows.forEach((row, i) => {
      row.nodes.track.value = `${i + 1}/${rows.length}`;
      row.track = row.nodes.track.value;
      judgeInput(row.nodes.track, 'track', 'Titelnummer');
    });
    markDirty();
    status.textContent = `Titelnummern 1 bis ${rows.length} vergeben – mit „Alle speichern“ in die Dateien schreiben.`;
  });

  function rowNode(row) {
    const nodes = {};
    const cells = PER_FILE.map(([key, label]) => {
      const input = h('input', { type: 'text', autocomplete: 'off', value: row[key], 'aria-label': `${label}: ${row.session.name}`, inputMode: key === 'track' ? 'numeric' : undefined });
      input.addEventListener('input', () => {
        row[key] = input.value;
        judgeInput(input, key, label);
        markDirty();
        pattern.refresh();
      });
      input.addEventListener('invalid', () => { status.textContent = `${row.session.name}: ${input.validationMessage}`; });
      judgeInput(input, key, label);
      nodes[key] = input;
      return h('td', { 'data-label': label }, input);
    });
    nodes.state = h('td', { className: 'album-state', 'data-label': 'Status' });
    nodes.name = h('td', { className: 'album-name', textContent: row.session.name });
    nodes.up = h('button', { type: 'button', className: 'small', textContent: '↑', 'aria-label': `Nach oben: ${row.session.name}`, onclick: () => move(row, -1) });
    nodes.down = h('button', { type: 'button', className: 'small', textContent: '↓', 'aria-label': `Nach unten: ${row.session.name}`, onclick: () => move(row, 1) });
    nodes.tr = h('tr', {}, nodes.name, ...cells, nodes.state, h('td', { className: 'album-order', 'data-label': 'Reihenfolge' }, nodes.up, nodes.down));
    row.nodes = nodes;
    showState(row);
    return nodes.tr;
  }

  function showState(row) {
    const text = { saving: 'Wird gespeichert …', saved: 'Gespeichert', error: row.message, waiting: 'Wartet' }[row.state] || '';
    row.nodes.state.textContent = text;
    row.nodes.state.dataset.state = row.state || '';
    row.nodes.name.textContent = row.session.name;
  }

  function showOrder() {
    tableBody.replaceChildren(...rows.map((r) => r.nodes.tr));
    rows.forEach((r, i) => {
      r.nodes.up.disabled = i === 0;
      r.nodes.down.disabled = i === rows.length - 1;
    });
  }

  function move(row, step) {
    const from = rows.indexOf(row);
    const to = from + step;
    if (to < 0 || to >= rows.length) return;
    rows.splice(from, 1);
    rows.splice(to, 0, row);
    showOrder();
    // Focus stays on the row that moved, unless its button just became useless.
    const button = step < 0 ? row.nodes.up : row.nodes.down;
    (button.disabled ? (step < 0 ? row.nodes.down : row.nodes.up) : button).focus();
    status.textContent = `${row.session.name} ist jetzt an Stelle ${to + 1}.`;
    pattern.refresh();
  }

  // ---- saving ----------------------------------------------------------------------
  const renameBox = h('input', { type: 'checkbox', id: 'al-rename' });
  const pattern = patternField('al-pattern', () => rows[0] && { tags: valuesOf(rows[0]), name: rows[0].session.name });
  const saveButton = h('button', { type: 'submit', className: 'primary', textContent: 'Alle speichern' });
  const closeButton = h('button', { type: 'button', className: 'ghost', textContent: 'Album schließen' });
  const status = h('p', { className: 'save-status', role: 'status' });
  const title = h('h3', { className: 'editor-title', id: 'al-title' });
  const info = h('p', { className: 'hint' });

  const form = h('form', { className: 'card editor album', hidden: true, 'aria-labelledby': 'al-title' },
    h('div', { className: 'editor-head album-head' }, h('div', {}, title, info), closeButton),
    h('div', { className: 'editor-grid' },
      h('div', { className: 'cover-box' },
        h('div', { className: 'cover' }, coverImg, coverEmpty),
        coverNote,
        h('div', { className: 'cover-actions' }, coverFileButton, coverInput, coverRemoveButton, coverResetButton)),
      h('div', {},
        h('p', { className: 'hint album-common-hint', textContent: 'Diese Felder gelten für alle Dateien. „(verschieden)“: die Dateien haben verschiedene Werte, die bleiben, solange das Feld leer bleibt.' }),
        h('div', { className: 'fields' }, commonNodes))),
    h('div', { className: 'album-files-head' }, h('h4', { textContent: 'Dateien' }), numberButton),
    h('div', { className: 'album-table-box' }, table),
    h('div', { className: 'save-row' },
      h('div', { className: 'rename-box' },
        h('label', { className: 'check' }, renameBox, ' Dateien nach Namensmuster umbenennen'),
        pattern.node),
      saveButton),
    status);

  /** The eleven fields of one file as they would be saved. */
  function valuesOf(row) {
    const tags = row.session.tags || {};
    const out = {};
    for (const [key] of fields) out[key] = String(tags[key] || '').trim();
    for (const [key] of COMMON) {
      // An empty field over differing values leaves each file its own.
      const value = common[key].value.trim();
      if (touched.has(key) && (value || !common[key].placeholder)) out[key] = value;
    }
    for (const [key] of PER_FILE) out[key] = String(row[key] || '').trim();
    return out;
  }

  async function saveOne(row) {
    row.state = 'saving';
    showState(row);
    const data = new FormData();
    data.append('tags_json', JSON.stringify(valuesOf(row)));
    if (cover && cover.type === 'file') data.append('cover', cover.file, cover.file.name);
    if (cover && cover.type === 'url') data.append('cover_url', cover.url);
    data.append('remove_cover', cover && cover.type === 'remove' ? 'true' : 'false');
    data.append('rename', renameBox.checked ? 'true' : 'false');
    if (renameBox.checked) data.append('pattern', pattern.value());
    try {
      row.session = await api('POST', `/api/meta/${row.session.id}/save`, { form: data });
      row.state = 'saved';
    } catch (error) {
      row.state = 'error';
      row.message = error.message;
    }
    showState(row);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || !rows.length) return;
    busy = true;
    saveButton.disabled = true;
    status.textContent = 'Wird gespeichert …';
    for (const row of rows) {
      row.state = 'waiting';
      showState(row);
    }
    const queue = [...rows];
    const worker = async () => {
      while (queue.length) await saveOne(queue.shift());
    };
    await Promise.all(Array.from({ length: Math.min(AT_ONCE, rows.length) }, worker));
    const failed = rows.filter((r) => r.state === 'error').length;
    status.textContent = failed
      ? `${rows.length - failed} von ${rows.length} Dateien gespeichert, ${failed} mit Fehler – siehe Tabelle.`
      : `Alle ${rows.length} Dateien gespeichert.`;
    if (!failed) {
      dirty = false;
      touched.clear();
      setCover(null);
      fillCommon();
    }
    if (rows.some((r) => r.session.in_place)) app.downloadsChanged();
    pattern.refresh();
    busy = false;
    saveButton.disabled = false;
  });

  // ---- album search ----------------------------------------------------------------
  const searchArtist = h('input', { type: 'text', id: 'al-search-artist', autocomplete: 'off' });
  const searchAlbum = h('input', { type: 'text', id: 'al-search-album', autocomplete: 'off' });
  const searchButton = h('button', { type: 'submit', textContent: 'Album suchen' });
  const hitsNote = h('p', { className: 'hint', role: 'status' });
  const hits = h('ul', { className: 'hits', 'aria-label': 'Gefundene Alben' });
  const search = h('form', { className: 'card search album-search', hidden: true, 'aria-labelledby': 'al-search-head' },
    h('h3', { id: 'al-search-head', textContent: 'Albumdaten suchen' }),
    h('p', { className: 'hint', textContent: 'Jede Datei wird mit Interpret und Titel gesucht; gezeigt werden die Alben, in denen die Kataloge die Titel finden.' }),
    h('div', { className: 'search-row' },
      h('div', { className: 'field' }, h('label', { htmlFor: 'al-search-artist', textContent: 'Interpret' }), searchArtist),
      h('div', { className: 'field' }, h('label', { htmlFor: 'al-search-album', textContent: 'Album' }), searchAlbum),
      searchButton),
    hitsNote,
    hits);

  search.addEventListener('submit', async (event) => {
    event.preventDefault();
    searchButton.disabled = true;
    hits.replaceChildren();
    const albums = new Map();
    let failures = 0;
    // One file after the other: the catalogues are asked once per file.
    for (const [i, row] of rows.entries()) {
      hitsNote.textContent = `Suche läuft … (${i + 1} von ${rows.length})`;
      const artist = String(row.artist || '').trim() || searchArtist.value.trim();
      const title = String(row.title || '').trim() || row.session.name.replace(/\.[^.]+$/, '');
      let found = [];
      try {
        found = await api('GET', '/api/meta/lookup', { params: { artist, title } });
      } catch {
        failures += 1;
      }
      for (const hit of found) {
        if (!hit.album) continue;
        const key = `${hit.album.toLowerCase()}\u0000${(hit.albumartist || hit.artist || '').toLowerCase()}`;
        if (!albums.has(key)) albums.set(key, { album: hit.album, albumartist: hit.albumartist || hit.artist || '', year: '', genre: '', cover_url: '', cover_thumb: '', songs: new Map() });
        const a = albums.get(key);
        a.year = a.year || hit.year || '';
        a.genre = a.genre || hit.genre || '';
        if (!a.cover_url && hit.cover_url) {
          a.cover_url = hit.cover_url;
          a.cover_thumb = hit.cover_thumb || hit.cover_url;
        }
        // The best-scoring hit of each file within this album.
        if (!a.songs.has(row) || a.songs.get(row).score < hit.score) a.songs.set(row, hit);
      }
    }
    const wanted = searchAlbum.value.trim().toLowerCase();
    const ranked = [...albums.values()].sort((x, y) =>
      (y.album.toLowerCase() === wanted) - (x.album.toLowerCase() === wanted) || y.songs.size - x.songs.size);
    hits.replaceChildren(...ranked.slice(0, 8).map(albumRow));
    hitsNote.textContent = ranked.length
      ? `${ranked.length} Alben gefunden – „Für alle übernehmen“ füllt die Felder, gespeichert wird erst mit „Alle speichern“.`
      : failures === rows.length ? 'Die Kataloge sind gerade nicht erreichbar – bitte später erneut versuchen.'
        : 'Kein Album gefunden. Prüfe Interpret und Titel der Dateien.';
    searchButton.disabled = false;
  });

  function albumRow(a) {
    const { thumb, placeholder } = catalogueThumb(a.cover_thumb);
    const heading = `${a.album}${a.albumartist ? ` – ${a.albumartist}` : ''}`;
    const details = [a.year, a.genre, `${a.songs.size} von ${rows.length} Dateien gefunden`].filter(Boolean).join(' · ');
    const apply = h('button', { type: 'button', textContent: 'Für alle übernehmen', 'aria-label': `Für alle übernehmen: ${heading}` });
    apply.addEventListener('click', () => {
      for (const key of ['album', 'albumartist', 'year', 'genre']) {
        if (!a[key]) continue;
        common[key].value = a[key];
        touched.add(key);
      }
      judges.forEach((judge) => judge());
      if (a.cover_url) setCover({ type: 'url', url: a.cover_url, preview: a.cover_thumb });
      // Titles come only from the catalogue's own track entries of this album.
      for (const [row, hit] of a.songs) {
        if (hit.title) row.title = hit.title;
        if (hit.track) row.track = String(hit.track);
        row.nodes.title.value = row.title;
        row.nodes.track.value = row.track;
        judgeInput(row.nodes.track, 'track', 'Titelnummer');
      }
      markDirty();
      pattern.refresh();
      status.textContent = 'Album übernommen – mit „Alle speichern“ in die Dateien schreiben.';
    });
    return h('li', { className: 'hit' },
      h('div', { className: 'thumb small' }, thumb, placeholder),
      h('div', { className: 'hit-body' },
        h('p', { className: 'hit-title', textContent: heading }),
        h('p', { className: 'hint', textContent: details })),
      apply);
  }

  // ---- opening ---------------------------------------------------------------------
  const picker = h('fieldset', { className: 'album-pick', hidden: true });
  const pickList = h('div', { className: 'checks' });
  const pickButton = h('button', { type: 'button', textContent: 'Als Album öffnen' });
  const pickBox = h('details', { className: 'album-picker' },
    h('summary', { textContent: 'Mehrere fertige Downloads als Album öffnen' }),
    picker);
  picker.append(h('legend', { className: 'visually-hidden', textContent: 'Downloads für das Album' }), pickList, pickButton);
  const progress = h('div', { className: 'transfer-box' });
  const openStatus = h('p', { className: 'hint', role: 'status' });

  pickButton.addEventListener('click', () => {
    const chosen = [...pickList.querySelectorAll('input:checked')].map((box) => box.value);
    if (chosen.length < 2) {
      openStatus.textContent = 'Bitte mindestens zwei Downloads wählen.';
      return;
    }
    open(chosen.map((id) => ({ label: id, run: () => api('POST', `/api/meta/from-download/${encodeURIComponent(id)}`) })));
  });

  function fillDownloads(done) {
    const ticked = new Set([...pickList.querySelectorAll('input:checked')].map((box) => box.value));
    pickList.replaceChildren(...done.map((j) => h('label', { className: 'check' },
      h('input', { type: 'checkbox', value: j.id, checked: ticked.has(j.id) }), ` ${j.filename}`)));
    picker.hidden = done.length < 2;
    pickBox.hidden = done.length < 2;
  }

  function openFiles(files) {
    const steps = [];
    const refused = [];
    const accepted = files.filter((file) => {
      const problem = emptyFileProblem(file) || (TAGGABLE.has(extension(file.name)) ? '' : 'Nur Audiodateien (mp3, m4a, flac, ogg, opus, wav, aiff, wma)');
      if (problem) refused.push(`${file.name}: ${problem}`);
      return !problem;
    });
    accepted.forEach((file, i) => steps.push({ label: file.name, run: () => uploadOne(file, progress, `Hochladen (${i + 1} von ${accepted.length})`) }));
    open(steps, refused);
  }

  async function open(steps, refused = []) {
    const opened = [];
    const failures = [...refused];
    let stopped = false;
    for (const [i, step] of steps.entries()) {
      openStatus.textContent = `Wird geöffnet: ${i + 1} von ${steps.length}`;
      try {
        opened.push(await step.run());
      } catch (error) {
        // „Abbrechen“ stops this file and every one after it.
        if (error.aborted) {
          stopped = true;
          break;
        }
        failures.push(`${step.label}: ${error.message}`);
      }
    }
    const notes = [];
    if (stopped && opened.length) notes.push(`${opened.length} von ${steps.length} Dateien geöffnet`);
    if (failures.length) notes.push(`Nicht geöffnet – ${failures.join(' · ')}`);
    openStatus.textContent = notes.join('. ');
    if (opened.length) load(opened);
  }

  function load(payloads) {
    rows = payloads.map((session) => ({ session, title: session.tags?.title || '', artist: session.tags?.artist || '', track: session.tags?.track || '', state: '' }));
    rows.forEach(rowNode);
    showOrder();
    dirty = false;
    touched.clear();
    if (cover && cover.type === 'file') URL.revokeObjectURL(cover.preview);
    cover = null;
    fillCommon();
    showCover();
    title.textContent = `Album: ${rows.length} Dateien`;
    const inPlace = rows.filter((r) => r.session.in_place).length;
    info.textContent = inPlace ? `${inPlace} Dateien werden im Download-Ordner bearbeitet.` : 'Hochgeladene Kopien';
    status.textContent = '';
    searchArtist.value = common.albumartist.value || rows[0].artist;
    searchAlbum.value = common.album.value;
    hits.replaceChildren();
    hitsNote.textContent = '';
    pattern.refresh();
    form.hidden = false;
    search.hidden = false;
    shown();
    title.tabIndex = -1;
    title.focus();
  }

  /** Each common field shows the value all files share, else „(verschieden)“ as placeholder. */
  function fillCommon() {
    for (const [key] of COMMON) {
      const values = new Set(rows.map((r) => String(r.session.tags?.[key] || '')));
      const shared = values.size === 1 ? [...values][0] : '';
      common[key].value = shared;
      common[key].placeholder = values.size > 1 ? VARIOUS : '';
    }
    judges.forEach((judge) => judge());
  }

  function markDirty() {
    if (!rows.length) return;
    dirty = true;
    if (!busy) status.textContent = 'Ungespeicherte Änderungen';
  }

  function close() {
    rows = [];
    dirty = false;
    form.hidden = true;
    search.hidden = true;
    tableBody.replaceChildren();
  }

  window.addEventListener('beforeunload', (event) => {
    if (dirty) event.preventDefault();
  });

  return {
    opener: h('div', { className: 'album-open' },
      h('p', { className: 'hint', textContent: 'Mehrere Audiodateien auf einmal gewählt öffnen sich als Album.' }),
      pickBox, progress, openStatus),
    form,
    search,
    closeButton,
    openFiles,
    fillDownloads,
    close,
    isOpen: () => rows.length > 0,
    dirty: () => dirty,
  };
}
