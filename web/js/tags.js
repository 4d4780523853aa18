// The Tags bearbeiten view: open an audio file (upload) or a finished download,
// edit the eleven fields and the cover, search the music catalogues and apply a
// hit to the form. Nothing is written until the user saves.

import { api, link, upload } from './api.js';
import { trackUpload } from './transfer.js';
import { h, setHidden, formatDuration, extension, emptyFileProblem, notice, TAGGABLE, showPicture, catalogueThumb } from './util.js';
import { initAlbum } from './album.js';
import { patternField } from './rename.js';

// The same judgement the server makes before it writes: what no format keeps as typed
// is pointed out at the field, before a save is even sent.
const MAX_UNITS = 32766;
function fieldProblem(key, label, raw) {
  const value = raw.trim();
  if (!value) return '';
  if (value.length > MAX_UNITS) return `${label} ist zu lang (höchstens ${MAX_UNITS} Zeichen).`;
  if (key === 'year') {
    const date = /^(\d{4})(?:-(\d{2})-(\d{2}))?$/.exec(value);
    const real = date && (!date[2] || (() => {
      const d = new Date(Date.UTC(Number(date[1]), Number(date[2]) - 1, Number(date[3])));
      return d.getUTCMonth() === Number(date[2]) - 1 && d.getUTCDate() === Number(date[3]);
    })());
    return real ? '' : 'Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14).';
  }
  if (key === 'track' || key === 'disc') {
    const pair = /^(\d{1,6})(?:\/(\d{1,6}))?$/.exec(value);
    if (!pair) return `${label} bitte als Zahl oder Zahl/Anzahl angeben (z. B. 3 oder 3/12).`;
    const n = Number(pair[1]);
    const total = pair[2] === undefined ? n : Number(pair[2]);
    if (n < 1 || total < 1 || n > 65535 || total > 65535) return `${label} muss zwischen 1 und 65535 liegen.`;
    if (n > total) return `${label}: ${n} ist größer als die Anzahl ${total}.`;
  }
  return '';
}

const FIELDS = [
  ['title', 'Titel'],
  ['artist', 'Interpret'],
  ['album', 'Album'],
  ['albumartist', 'Album-Interpret'],
  ['year', 'Jahr'],
  ['genre', 'Genre'],
  ['track', 'Titelnummer'],
  ['disc', 'CD-Nummer'],
  ['composer', 'Komponist'],
  ['comment', 'Kommentar'],
  ['lyrics', 'Songtext'],
];
const LONG = new Set(['comment', 'lyrics']);
const FROM_HIT = ['title', 'artist', 'album', 'albumartist', 'year', 'genre', 'track', 'disc'];

export function initTags(section, app) {
  let session = null;
  let cover = null; // pending change: {type: 'file', file, preview} | {type: 'url', url, preview} | {type: 'remove'}
  let dirty = false;
  let busy = false;

  // ---- opening a file ---------------------------------------------------------------
  const fileInput = h('input', { type: 'file', id: 'tg-file', hidden: true, multiple: true, accept: '.mp3,.m4a,.m4b,.mp4,.flac,.ogg,.oga,.opus,.wav,.aif,.aiff,.wma,audio/*' });
  // Another file, or closing the page, asks before unsaved edits are lost.
  const keepEdits = () => (dirty || album.dirty()) && !window.confirm('Ungespeicherte Änderungen verwerfen?');
  window.addEventListener('beforeunload', (event) => {
    if (dirty) event.preventDefault();
  });
  const openButton = h('button', { type: 'button', className: 'primary', textContent: 'Audiodatei öffnen', onclick: () => keepEdits() || fileInput.click() });
  const downloadSelect = h('select', { id: 'tg-download' });
  const openDownloadButton = h('button', { type: 'button', textContent: 'Download öffnen' });
  const downloadField = h('div', { className: 'field inline' },
    h('label', { htmlFor: 'tg-download', textContent: 'Fertiger Download' }), downloadSelect, openDownloadButton);
  const openProgress = h('div', { className: 'transfer-box' });
  const openError = h('p', { className: 'form-error', role: 'alert', hidden: true });
  const opener = h('div', { className: 'card opener' },
    h('div', { className: 'opener-row' }, openButton, fileInput, downloadField),
    openProgress,
    openError);

  // Several files at once open as an album.
  const album = initAlbum({ app, fields: FIELDS, fieldProblem, shown: showAlbum });
  opener.append(album.opener);
  album.closeButton.addEventListener('click', () => {
    if (keepEdits()) return;
    album.close();
    observer();
  });
  function showAlbum() {
    session = null;
    dirty = false;
    editor.hidden = true;
    searchBox.hidden = true;
    intro.hidden = true;
  }

  fileInput.addEventListener('change', async () => {
    const picked = [...fileInput.files];
    fileInput.value = '';
    if (picked.length > 1) {
      openError.hidden = true;
      album.openFiles(picked);
      return;
    }
    const file = picked[0];
    if (!file) return;
    const refusal = emptyFileProblem(file);
    if (refusal) {
      showOpenError(refusal);
      return;
    }
    if (!TAGGABLE.has(extension(file.name))) {
      showOpenError('Nur Audiodateien (mp3, m4a, flac, ogg, opus, wav, aiff, wma)');
      return;
    }
    const form = new FormData();
    form.append('file', file, file.name);
    openError.hidden = true;
    try {
      load(await trackUpload(openProgress, form, (onProgress, signal) => upload('/api/meta/upload', form, onProgress, { signal })));
    } catch (error) {
      // A cancel is no failure: the panel says „Hochladen abgebrochen.“ in its place.
      if (!error.aborted) showOpenError(error.message);
    }
  });
  openDownloadButton.addEventListener('click', () => {
    if (downloadSelect.value && !keepEdits()) openDownload(downloadSelect.value);
  });

  function showOpenError(text) {
    openError.textContent = text;
    openError.hidden = false;
  }

  function fillDownloads() {
    const done = app.jobs().filter((j) => j.status === 'done' && !j.missing && TAGGABLE.has(extension(j.filename)));
    const current = downloadSelect.value;
    downloadSelect.replaceChildren(...done.map((j) => h('option', { value: j.id, textContent: j.filename })));
    if (done.some((j) => j.id === current)) downloadSelect.value = current;
    setHidden(downloadField, done.length === 0);
    album.fillDownloads(done);
  }

  async function openDownload(jobId) {
    openError.hidden = true;
    try {
      load(await api('POST', `/api/meta/from-download/${encodeURIComponent(jobId)}`));
    } catch (error) {
      showOpenError(error.message);
    }
  }

  // ---- the editor ------------------------------------------------------------------
  const fileTitle = h('h3', { className: 'editor-title' });
  const fileInfo = h('p', { className: 'hint' });
  const inputs = {};
  const judges = [];
  const judgeAll = () => judges.forEach((judge) => judge());
  const fieldNodes = FIELDS.map(([key, label]) => {
    const control = LONG.has(key)
      ? h('textarea', { id: `tg-${key}`, rows: key === 'lyrics' ? 5 : 2 })
      : h('input', { type: 'text', id: `tg-${key}`, autocomplete: 'off', inputMode: ['year', 'track', 'disc'].includes(key) ? 'numeric' : undefined });
    control.addEventListener('input', markDirty);
    const judge = () => {
      const problem = fieldProblem(key, label, control.value);
      control.setCustomValidity(problem);
      if (problem) control.setAttribute('aria-invalid', 'true');
      else control.removeAttribute('aria-invalid');
    };
    control.addEventListener('input', judge);
    control.addEventListener('change', judge);
    // The browser holds the save back and names the field; the status line says it too.
    control.addEventListener('invalid', () => { status.textContent = control.validationMessage; });
    judges.push(judge);
    inputs[key] = control;
    return h('div', { className: `field${LONG.has(key) ? ' wide' : ''}` }, h('label', { htmlFor: `tg-${key}`, textContent: label }), control);
  });

  const coverImg = h('img', { alt: 'Cover', hidden: true });
  const coverEmpty = h('span', { className: 'placeholder', textContent: 'Kein Cover' });
  coverImg.addEventListener('error', () => {
    coverImg.hidden = true;
    coverEmpty.hidden = false;
    coverEmpty.textContent = 'Vorschau nicht verfügbar';
  });
  coverImg.addEventListener('load', () => {
    coverImg.hidden = false;
    coverEmpty.hidden = true;
  });
  const coverNote = h('p', { className: 'hint cover-note' });
  const coverInput = h('input', { type: 'file', id: 'tg-cover-file', accept: 'image/*', hidden: true });
  const coverFileButton = h('button', { type: 'button', textContent: 'Cover aus Datei', onclick: () => coverInput.click() });
  const coverRemoveButton = h('button', { type: 'button', textContent: 'Cover entfernen', onclick: () => setCover({ type: 'remove' }) });
  const coverResetButton = h('button', { type: 'button', className: 'ghost', textContent: 'Cover-Änderung verwerfen', onclick: () => setCover(null) });
  coverInput.addEventListener('change', () => {
    const file = coverInput.files[0];
    coverInput.value = '';
    if (!file) return;
    const refusal = emptyFileProblem(file);
    if (refusal) {
      notice(refusal, 'error');
      return;
    }
    if (file.size > 20971520) {
      notice('Cover zu groß', 'error');
      return;
    }
    setCover({ type: 'file', file, preview: URL.createObjectURL(file) });
  });

  const renameBox = h('input', { type: 'checkbox', id: 'tg-rename' });
  const pattern = patternField('tg-pattern', () => session && { tags: currentValues(), name: session.name });
  const saveButton = h('button', { type: 'submit', className: 'primary', textContent: 'Speichern' });
  // Named for what it does, so that it is not taken for a second "Speichern".
  const fileLink = h('a', { className: 'button', textContent: 'Herunterladen' });
  const revealButton = h('button', { type: 'button', textContent: 'Im Ordner zeigen', hidden: !app.local });
  const status = h('p', { className: 'save-status', role: 'status' });
  let savedTo = '';
  revealButton.addEventListener('click', async () => {
    try {
      await api('POST', `/api/meta/${session.id}/reveal`, { params: { path: savedTo } });
    } catch (error) {
      notice(error.message, 'error');
    }
  });

  const editor = h('form', { className: 'card editor', hidden: true, 'aria-labelledby': 'tg-editor-title' },
    h('div', { className: 'editor-head' }, fileTitle, fileInfo),
    h('div', { className: 'editor-grid' },
      h('div', { className: 'cover-box' },
        h('div', { className: 'cover' }, coverImg, coverEmpty),
        coverNote,
        h('div', { className: 'cover-actions' }, coverFileButton, coverInput, coverRemoveButton, coverResetButton)),
      h('div', { className: 'fields' }, fieldNodes)),
    h('div', { className: 'save-row' },
      h('div', { className: 'rename-box' },
        h('label', { className: 'check' }, renameBox, ' Datei nach Namensmuster umbenennen'),
        pattern.node),
      saveButton, fileLink, revealButton),
    status);
  fileTitle.id = 'tg-editor-title';

  function currentValues() {
    const values = {};
    for (const [key] of FIELDS) values[key] = inputs[key].value.trim();
    return values;
  }

  function markDirty() {
    pattern.refresh();
    if (!session) return;
    dirty = true;
    status.textContent = 'Ungespeicherte Änderungen';
  }

  function setCover(change) {
    if (cover && cover.type === 'file') URL.revokeObjectURL(cover.preview);
    cover = change;
    showCover();
    if (change) markDirty();
  }

  function showCover() {
    let src = '';
    let note = '';
    if (cover && cover.type === 'file') {
      src = cover.preview;
      note = `Neues Cover aus ${cover.file.name} – noch nicht gespeichert.`;
    } else if (cover && cover.type === 'url') {
      src = cover.preview ? `/api/img?u=${encodeURIComponent(cover.preview)}` : '';
      note = 'Cover aus dem Suchtreffer – noch nicht gespeichert.';
    } else if (cover && cover.type === 'remove') {
      note = 'Das Cover wird beim Speichern entfernt.';
    } else if (session && session.has_cover) {
      src = link(`/api/meta/${session.id}/cover`, { v: session.v });
    }
    coverEmpty.textContent = cover && cover.type === 'remove' ? 'Wird entfernt' : 'Kein Cover';
    showPicture(coverImg, coverEmpty, src);
    coverNote.textContent = note;
    coverRemoveButton.hidden = !(session && (session.has_cover || cover)) || (cover && cover.type === 'remove');
    coverResetButton.hidden = !cover;
  }

  function load(payload) {
    album.close();
    session = payload;
    dirty = false;
    if (cover && cover.type === 'file') URL.revokeObjectURL(cover.preview);
    cover = null;
    const tags = payload.tags || {};
    for (const [key] of FIELDS) inputs[key].value = tags[key] || '';
    judgeAll();
    fileTitle.textContent = payload.name;
    const info = [formatDuration(tags._duration), tags._bitrate ? `${tags._bitrate} kbit/s` : ''];
    info.push(payload.in_place ? 'Die Datei wird im Download-Ordner bearbeitet.' : 'Hochgeladene Kopie');
    fileInfo.textContent = info.filter(Boolean).join(' · ');
    fileLink.href = link(`/api/meta/${payload.id}/file`, { v: payload.v });
    fileLink.download = payload.name;
    savedTo = payload.saved_to || '';
    revealButton.hidden = !app.local || (!savedTo && !payload.in_place);
    editor.hidden = false;
    searchBox.hidden = false;
    intro.hidden = true;
    showCover();
    pattern.refresh();
    status.textContent = '';
    searchArtist.value = tags.artist || '';
    searchTitle.value = tags.title || payload.name.replace(/\.[^.]+$/, '');
    results.replaceChildren();
    resultsNote.textContent = '';
    fileTitle.tabIndex = -1;
    fileTitle.focus();
  }

  editor.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!session || busy) return;
    busy = true;
    saveButton.disabled = true;
    status.textContent = 'Wird gespeichert …';
    const values = {};
    for (const [key] of FIELDS) values[key] = inputs[key].value.trim();
    const form = new FormData();
    form.append('tags_json', JSON.stringify(values));
    if (cover && cover.type === 'file') form.append('cover', cover.file, cover.file.name);
    if (cover && cover.type === 'url') form.append('cover_url', cover.url);
    form.append('remove_cover', cover && cover.type === 'remove' ? 'true' : 'false');
    form.append('rename', renameBox.checked ? 'true' : 'false');
    if (renameBox.checked) form.append('pattern', pattern.value());
    try {
      const payload = await upload(`/api/meta/${session.id}/save`, form);
      const focusWasOnSave = document.activeElement === saveButton;
      load(payload);
      if (focusWasOnSave) saveButton.focus();
      let text = `Gespeichert: ${payload.name}`;
      if (payload.saved_to && !payload.in_place) text += ` – Kopie in ${payload.saved_to}`;
      status.textContent = text;
      if (payload.in_place) app.downloadsChanged();
    } catch (error) {
      status.textContent = error.message;
    } finally {
      busy = false;
      saveButton.disabled = false;
    }
  });

  // ---- catalogue search -------------------------------------------------------------
  const searchArtist = h('input', { type: 'text', id: 'tg-search-artist', autocomplete: 'off' });
  const searchTitle = h('input', { type: 'text', id: 'tg-search-title', autocomplete: 'off' });
  const searchButton = h('button', { type: 'submit', textContent: 'Suchen' });
  const results = h('ul', { className: 'hits', 'aria-label': 'Suchtreffer' });
  const resultsNote = h('p', { className: 'hint', role: 'status' });
  const searchBox = h('form', { className: 'card search', hidden: true, 'aria-labelledby': 'tg-search-head' },
    h('h3', { id: 'tg-search-head', textContent: 'Songdaten suchen' }),
    h('div', { className: 'search-row' },
      h('div', { className: 'field' }, h('label', { htmlFor: 'tg-search-artist', textContent: 'Interpret' }), searchArtist),
      h('div', { className: 'field' }, h('label', { htmlFor: 'tg-search-title', textContent: 'Titel' }), searchTitle),
      searchButton),
    resultsNote,
    results);

  searchBox.addEventListener('submit', async (event) => {
    event.preventDefault();
    searchButton.disabled = true;
    resultsNote.textContent = 'Suche läuft …';
    results.replaceChildren();
    try {
      const hits = await api('GET', '/api/meta/lookup', { params: { artist: searchArtist.value.trim(), title: searchTitle.value.trim() } });
      results.replaceChildren(...hits.map(hitRow));
      resultsNote.textContent = hits.length
        ? `${hits.length} Treffer – „Übernehmen“ füllt das Formular, gespeichert wird erst mit „Speichern“.`
        : 'Keine Treffer. Versuch es mit weniger Wörtern oder prüfe die Schreibweise.';
    } catch (error) {
      resultsNote.textContent = error.message;
    } finally {
      searchButton.disabled = false;
    }
  });

  function hitRow(hit) {
    const { thumb, placeholder } = catalogueThumb(hit.cover_thumb);
    const percent = Math.round((Number(hit.score) || 0) * 100);
    const level = percent >= 85 ? 'high' : percent >= 60 ? 'mid' : 'low';
    const details = [hit.album, hit.year, hit.genre, hit.source].filter(Boolean).join(' · ');
    const heading = `${hit.title}${hit.artist ? ` – ${hit.artist}` : ''}`;
    const apply = h('button', { type: 'button', textContent: 'Übernehmen', 'aria-label': `Übernehmen: ${heading}` });
    apply.addEventListener('click', () => {
      for (const key of FROM_HIT) if (hit[key]) inputs[key].value = hit[key];
      judgeAll();
      if (hit.cover_url) setCover({ type: 'url', url: hit.cover_url, preview: hit.cover_thumb || hit.cover_url });
      markDirty();
      status.textContent = 'Treffer übernommen – mit „Speichern“ in die Datei schreiben.';
    });
    return h('li', { className: 'hit' },
      h('div', { className: 'thumb small' }, thumb, placeholder),
      h('div', { className: 'hit-body' },
        h('p', { className: 'hit-title', textContent: heading }),
        h('p', { className: 'hint', textContent: details }),
        h('p', { className: `confidence confidence-${level}` },
          h('span', { className: 'meter', 'aria-hidden': 'true' }, h('span', { style: `width: ${percent}%` })),
          `Übereinstimmung ${percent} %`)),
      apply);
  }

  const intro = h('div', { className: 'empty card' },
    h('p', { className: 'empty-title', textContent: 'Noch keine Datei geöffnet.' }),
    h('p', { textContent: 'Öffne eine Audiodatei von deinem Gerät oder einen fertigen Download. Dann kannst du Titel, Interpret, Album und Cover ändern oder die Songdaten suchen lassen.' }));

  section.append(h('h2', { id: 'h-tags', tabIndex: -1, textContent: 'Tags bearbeiten' }), opener, intro, editor, searchBox, album.form, album.search);
  // On a phone the search comes before the eleven fields, in reading and in tab order.
  const phone = window.matchMedia('(max-width: 640px)');
  const placeSearch = () => {
    if (phone.matches) {
      editor.before(searchBox);
      album.form.before(album.search);
    } else {
      editor.after(searchBox);
      album.form.after(album.search);
    }
  };
  phone.addEventListener('change', placeSearch);
  placeSearch();
  const observer = () => setHidden(intro, Boolean(session) || album.isOpen());

  return {
    shown() {
      fillDownloads();
      observer();
    },
    async openDownload(jobId) {
      if (keepEdits()) return;
      await openDownload(jobId);
      fillDownloads();
      observer();
    },
  };
}
