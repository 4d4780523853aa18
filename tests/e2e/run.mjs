// End-to-end tests of the browser interface: the real velunor-server with fakes
// for the media platform and the music catalogues, driven in headless Chromium the
// way a person uses it. Usage: node run.mjs <velunor-server> <build folder>.
// Screenshots of every view go to <build folder>/e2e-screenshots.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { makeTone, ffmpeg, startPlatform, startCatalogues, startPictures, makeCertificates } from './fakes.mjs';

const require = createRequire(import.meta.url);
const [serverBinary, buildDir] = process.argv.slice(2);
if (!serverBinary || !buildDir) {
  console.error('usage: node run.mjs <velunor-server> <build folder>');
  process.exit(2);
}
const shotDir = path.join(buildDir, 'e2e-screenshots');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const SONG_A = 'Nova Lights - Morning Run.mp3';
const SONG_B = 'Calm Harbor - Evening Tide.mp3';
const SLOW = 'Slow River - Long Road.mp3';
const LONG = 'Slow Queue - Long Wait.mp3';
const SILENT = 'Silent Clip.mp4';
const XSS_TITLE = '<img src=x onerror=alert(1)>';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velunor-e2e-'));
const media = path.join(root, 'media');
const dataDir = path.join(root, 'data');
const outDir = path.join(root, 'out');
let platform;
let catalogues;
let pictures;
let server;
let base;
let context;
const problems = [];

// ---- set-up --------------------------------------------------------------------

async function startServer(settings, ca) {
  for (const dir of [dataDir, outDir, path.join(root, 'home')]) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings));
  const child = spawn(serverBinary, ['--port', '0', '--threads', '32'], {
    env: {
      ...process.env,
      KORVANT_MODE: 'local',
      KORVANT_DATA: dataDir,
      KORVANT_OUTPUT: outDir,
      HOME: path.join(root, 'home'),
      SSL_CERT_FILE: ca,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${out}\n${log}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/[^ ]*:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`server ended with ${code}:\n${out}\n${log}`)));
  });
  return { child, port, log: () => log };
}

before(async () => {
  fs.mkdirSync(media, { recursive: true });
  fs.mkdirSync(shotDir, { recursive: true });
  makeTone(path.join(media, SONG_A), 20, 440);
  makeTone(path.join(media, SONG_B), 20, 523);
  makeTone(path.join(media, SLOW), 90, 330);
  makeTone(path.join(root, 'Aufnahme.wav'), 4, 660);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(media, SILENT)]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=600x600:rate=1', '-frames:v', '1', path.join(root, 'art.jpg')]);
  const certs = makeCertificates(root);
  pictures = await startPictures(certs, { '/art/100x100bb.jpg': path.join(root, 'art.jpg'), '/art/1200x1200bb.jpg': path.join(root, 'art.jpg') });
  platform = await startPlatform(media, { fastRate: 100000, slowRate: 90000 });
  platform.page('/watch/odd', XSS_TITLE, SONG_B);
  catalogues = await startCatalogues([
    { source: 'iTunes', artist: 'Nova Lights', title: 'Morning Run', album: 'Daybreak', year: 2019, genre: 'Pop', track: 3, art: pictures.url('/art/100x100bb.jpg') },
    { source: 'Deezer', id: 7, artist: 'Nova Lights & Friends', title: 'Morning Run (Extended)', album: 'Daybreak Deluxe', year: 2021, genre: 'Dance', track: 9, art: pictures.url('/art/1200x1200bb.jpg') },
    { source: 'iTunes', artist: 'Calm Harbor', title: 'Evening Tide', album: 'Shorelines', year: 2017, genre: 'Ambient', track: 1 },
  ]);
  server = await startServer({ itunes_api: catalogues.itunes, deezer_api: catalogues.deezer, cover_hosts: ['localhost'], allow_private_addresses: true }, certs.ca);
  base = `http://127.0.0.1:${server.port}`;
  context = await chromium.launchPersistentContext(path.join(root, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    locale: 'de-DE',
  });
});

after(async () => {
  await context?.close();
  server?.child.kill('SIGTERM');
  await platform?.close();
  await catalogues?.close();
  await pictures?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// ---- helpers ---------------------------------------------------------------------

/** Opens the interface and records console errors, page errors and failed requests. */
async function openPage(hash = 'downloads', viewport = { width: 1280, height: 900 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  // A link the chooser cannot read is added as pasted; its 400 is no fault.
  const inspectRefused = (url) => /\/api\/downloads\/inspect$/.test(url);
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /status of 400/.test(msg.text()) && inspectRefused(msg.location().url)) return;
    if (msg.type() === 'error') problems.push(`console: ${msg.text()} (${msg.location().url})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    // Questions a test expects (`page.answers`: question → 'accept' or 'dismiss').
    const expected = Object.entries(page.answers || {}).find(([question]) => dialog.message().startsWith(question));
    if (expected) {
      page.asked = [...(page.asked || []), expected[0]];
      return expected[1] === 'accept' ? dialog.accept() : dialog.dismiss();
    }
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  page.on('requestfailed', (request) => {
    // A link with the download attribute hands its request to the download manager.
    if (request.failure()?.errorText === 'net::ERR_ABORTED' && /\/(file|zip)\?/.test(request.url())) return;
    problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
  });
  page.on('response', (response) => {
    if (response.status() === 400 && inspectRefused(response.url())) return;
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  await page.goto(`${base}/#${hash}`);
  await page.waitForSelector('body[data-ready="true"]');
  return page;
}

async function waitFor(check, what, timeout = 60000) {
  const until = Date.now() + timeout;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

const jobList = (page) => page.getByRole('list', { name: 'Download-Liste' });
const jobCard = (page, text) => jobList(page).getByRole('listitem').filter({ hasText: text });
async function status(card) {
  return (await card.locator('.badge').textContent()).trim();
}
async function waitStatus(card, wanted, timeout = 90000) {
  await waitFor(async () => (await status(card)) === wanted, `status ${wanted}`, timeout);
}
async function progressOf(card) {
  return Number(await card.getByRole('progressbar').getAttribute('aria-valuenow'));
}
const TWICE = 'Schon in der Liste – trotzdem hinzufügen?';
/** Adds as a person does; `twice` adds a link that is in the list already. */
async function addLinks(page, text, { twice = false } = {}) {
  if (twice) page.answers = { ...page.answers, [TWICE]: 'accept' };
  const box = page.getByLabel('Links einfügen');
  await box.fill(text);
  await box.press('Enter');
}
async function serverJobs(page) {
  return page.evaluate(async () => {
    const id = localStorage.getItem('velunor.client-id');
    return (await fetch('/api/downloads', { headers: { 'X-Client-Id': id } })).json();
  });
}
async function saveDownload(page, trigger) {
  const [download] = await Promise.all([page.waitForEvent('download'), trigger.click()]);
  const file = path.join(root, `saved-${Date.now()}`);
  await download.saveAs(file);
  return { bytes: fs.readFileSync(file), name: download.suggestedFilename() };
}
function tagsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', file]).toString();
  const tags = JSON.parse(out).format.tags || {};
  return Object.fromEntries(Object.entries(tags).map(([k, v]) => [k.toLowerCase(), v]));
}
function assertNoProblems() {
  const found = problems.splice(0);
  assert.deepEqual(found, [], 'console errors or failed requests');
}

// ---- the tests -------------------------------------------------------------------

test('two pasted links show progress and finish; a saved file has the server\'s bytes', async () => {
  const page = await openPage();
  await page.getByText('Noch keine Downloads.').waitFor();
  await addLinks(page, `${platform.url(SONG_A)}\n${platform.url(SONG_B)}`);
  await waitFor(async () => (await jobList(page).getByRole('listitem').count()) === 2, 'two cards');
  // Progress between the ends is seen on the way.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.jobs [role=progressbar]'))
    .some((bar) => { const v = Number(bar.getAttribute('aria-valuenow')); return v > 0 && v < 100; }), null, { timeout: 60000 });
  const card = jobCard(page, 'Nova Lights');
  await waitStatus(card, 'Fertig');
  await waitStatus(jobCard(page, 'Calm Harbor'), 'Fertig');
  assert.equal(await progressOf(card), 100);
  const job = (await serverJobs(page)).find((j) => j.title.includes('Nova Lights'));
  await card.getByText(job.filename).waitFor();
  const saved = await saveDownload(page, card.getByRole('link', { name: 'Datei speichern' }));
  assert.equal(saved.name, job.filename);
  assert.ok(saved.bytes.equals(fs.readFileSync(path.join(outDir, job.filename))), 'saved bytes equal the server\'s file');
  // Automatic tagging found the song in the fake catalogue and embedded its cover,
  // which the card shows.
  assert.deepEqual([job.meta.source, job.meta.cover], ['iTunes', 'iTunes'], JSON.stringify(job.meta));
  await waitFor(() => card.getByRole('img', { name: 'Cover' }).isVisible(), 'cover on the card');
  await page.close();
  assertNoProblems();
});

test('a title from outside is shown as text, never as markup', async () => {
  const page = await openPage();
  await page.getByLabel('Erst sammeln, dann starten').check();
  await addLinks(page, platform.pageUrl('/watch/odd'));
  const card = jobCard(page, XSS_TITLE);
  await waitStatus(card, 'Gesammelt');
  assert.equal(await card.getByRole('heading').textContent(), XSS_TITLE);
  assert.equal(await card.locator('.job-title img').count(), 0);
  await card.getByRole('button', { name: 'Entfernen' }).click();
  await waitFor(async () => (await card.count()) === 0, 'card removed');
  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  await page.close();
  assertNoProblems();
});

test('reorder by dragging and by keyboard, pause and resume continue the download', async () => {
  const page = await openPage();
  await page.getByLabel('Erst sammeln, dann starten').check();
  await addLinks(page, `${platform.url(SONG_B)}, ${platform.url(SLOW)}`, { twice: true });
  const calm = jobCard(page, 'Calm Harbor').last();
  const slow = jobCard(page, 'Slow River');
  await waitStatus(calm, 'Gesammelt');
  await waitStatus(slow, 'Gesammelt');
  const order = async () => (await serverJobs(page)).filter((j) => j.status === 'ready').map((j) => j.title);
  assert.deepEqual(await order(), ['Calm Harbor - Evening Tide', 'Slow River - Long Road']);

  await slow.dragTo(calm, { targetPosition: { x: 40, y: 5 } });
  await waitFor(async () => (await order())[0] === 'Slow River - Long Road', 'slow job first after dragging');
  const titles = await jobList(page).getByRole('heading').allTextContents();
  assert.ok(titles.indexOf('Slow River - Long Road') < titles.lastIndexOf('Calm Harbor - Evening Tide'));

  // Keyboard alternative: Alt+ArrowDown on a control of the card moves it down.
  await slow.getByRole('button', { name: 'Starten' }).focus();
  await page.keyboard.press('Alt+ArrowDown');
  await waitFor(async () => (await order())[0] === 'Calm Harbor - Evening Tide', 'slow job second after Alt+ArrowDown');
  // And the menu moves it back to the top.
  await slow.getByText('Mehr').click();
  await slow.getByRole('button', { name: 'An den Anfang' }).click();
  await waitFor(async () => (await order())[0] === 'Slow River - Long Road', 'slow job first again');

  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  await page.getByRole('button', { name: 'Alle starten' }).click();
  await waitFor(async () => (await status(slow)) === 'Lädt' && (await progressOf(slow)) > 10, 'slow download under way');
  await slow.getByRole('button', { name: 'Pausieren' }).click();
  await waitStatus(slow, 'Pausiert');
  const before = await progressOf(slow);
  await slow.getByRole('button', { name: 'Fortsetzen' }).click();
  await waitStatus(slow, 'Fertig', 120000);
  // The engine asked for the rest of the file, not for all of it again.
  const resumed = platform.ranges(SLOW).map((r) => Number(/bytes=(\d+)-/.exec(r)?.[1] || 0));
  assert.ok(resumed.some((start) => start > 0), `a Range request continued the file (saw ${platform.ranges(SLOW)}; paused at ${before} %)`);
  await waitStatus(calm, 'Fertig');
  await page.close();
  assertNoProblems();
});

test('a failing link shows its German error and can be retried', async () => {
  const page = await openPage();
  await addLinks(page, platform.url(SILENT));
  const card = jobCard(page, 'Silent Clip');
  await waitStatus(card, 'Fehler');
  await card.getByText('Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.').waitFor();
  await card.getByRole('button', { name: 'Mehr' }).click();
  await assertAccessible(page, 'open menu with the options form');
  await card.getByLabel('Art').selectOption('video');
  await card.getByRole('button', { name: 'Format übernehmen' }).click();
  await waitFor(async () => (await serverJobs(page)).some((j) => j.title === 'Silent Clip' && j.kind === 'video'), 'kind changed');
  await card.getByRole('button', { name: 'Erneut versuchen' }).click();
  await waitStatus(card, 'Fertig');
  assert.equal(await card.locator('.job-error').isVisible(), false);
  await page.close();
  assertNoProblems();
});

test('a link whose page is gone says what to do; Details holds the raw error, open across polls', async () => {
  const page = await openPage('downloads', { width: 390, height: 844 });
  await page.emulateMedia({ colorScheme: 'dark' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await addLinks(page, platform.gone('/watch/removed'));
  const card = jobCard(page, '/watch/removed');
  await waitStatus(card, 'Fehler');
  const job = (await serverJobs(page)).find((j) => j.url.endsWith('/watch/removed'));
  assert.equal(job.hint, 'Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.');
  assert.match(job.error, /HTTP Error 404: Not Found/);
  await card.getByText(job.hint).waitFor();
  const raw = card.getByText(job.error, { exact: true });
  assert.equal(await raw.isVisible(), false, 'the raw error waits behind Details');
  await card.getByText('Details', { exact: true }).click();
  await raw.waitFor();

  // A second failing link changes the list, so the first card is updated in place
  // by several polls; its Details stay open.
  await addLinks(page, platform.gone('/watch/deleted'));
  const other = jobCard(page, '/watch/deleted');
  await waitStatus(other, 'Fehler');
  assert.equal(await raw.isVisible(), true, 'Details still open after the polls');

  // The text can be selected with the mouse although the card can be dragged, and
  // "Kopieren" puts it on the clipboard.
  await raw.scrollIntoViewIfNeeded();
  const box = await raw.boundingBox();
  await page.mouse.move(box.x + 4, box.y + 6);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 4, box.y + box.height - 4, { steps: 8 });
  await page.mouse.up();
  const selected = await page.evaluate(() => getSelection().toString());
  assert.ok(selected.length > 10 && job.error.includes(selected.trim()), `text selected by dragging (got "${selected}")`);
  await card.getByRole('button', { name: 'Kopieren' }).click();
  await page.getByText('Fehlertext kopiert.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), job.error);

  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide with Details open`);
  await card.screenshot({ path: path.join(shotDir, 'failure-details-390-dark.png') });
  // The first card stays, so the views photographed below show a failure. On a
  // phone the card shows its lead action alone; "Entfernen" waits in "Mehr".
  await other.getByRole('button', { name: 'Mehr' }).click();
  await other.getByRole('button', { name: 'Entfernen' }).click();
  await waitFor(async () => (await other.count()) === 0, 'second card removed');
  await page.close();
  assertNoProblems();
});

test('upload a file, convert it and save the result', async () => {
  const page = await openPage('konvertieren');
  await page.getByText('Noch keine Umwandlungen.').waitFor();
  await page.locator('#cv-files').setInputFiles(path.join(root, 'Aufnahme.wav'));
  const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
  await picked.getByLabel('Ziel').selectOption('mp3');
  await assertAccessible(page, 'selected files');
  await page.getByRole('button', { name: 'Umwandeln' }).click();
  const task = page.getByRole('list', { name: 'Umwandlungen' }).getByRole('listitem').filter({ hasText: 'Aufnahme.wav → MP3' });
  await waitFor(async () => (await task.locator('.badge').textContent()) === 'Fertig', 'conversion done');
  const saved = await saveDownload(page, task.getByRole('link', { name: 'Datei speichern' }));
  assert.equal(saved.name, 'Aufnahme.mp3');
  assert.ok(saved.bytes.equals(fs.readFileSync(path.join(outDir, 'Konvertiert', 'Aufnahme.mp3'))));
  // An unsupported file is refused in the browser, with a German reason.
  fs.writeFileSync(path.join(root, 'notiz.xyz'), 'x');
  await page.locator('#cv-files').setInputFiles(path.join(root, 'notiz.xyz'));
  await page.getByText('Dieses Dateiformat wird nicht unterstützt.').waitFor();
  await page.close();
  assertNoProblems();
});

test('an empty file is refused before upload; a broken one of the same pick is sent and its failure explained', async () => {
  const page = await openPage('konvertieren');
  let uploads = 0;
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/convert') uploads += 1;
  });
  fs.writeFileSync(path.join(root, 'Leer.wav'), '');
  fs.writeFileSync(path.join(root, 'Kaputt.wav'), Buffer.alloc(4096, 'kein Ton '));
  await page.locator('#cv-files').setInputFiles([path.join(root, 'Leer.wav'), path.join(root, 'Kaputt.wav')]);
  const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
  await picked.filter({ hasText: 'Leer.wav' }).getByText('„Leer.wav“ ist leer (0 Bytes) und wird nicht hochgeladen.').waitFor();
  await page.getByRole('button', { name: 'Umwandeln' }).click();
  const tasks = page.getByRole('list', { name: 'Umwandlungen' }).getByRole('listitem');
  const card = tasks.filter({ hasText: 'Kaputt.wav' });
  await waitFor(async () => (await card.locator('.badge').textContent()) === 'Fehler', 'the broken file failed');
  assert.equal(uploads, 1, 'one upload, for the broken file only');
  assert.equal(await tasks.filter({ hasText: 'Leer.wav' }).count(), 0);
  await picked.filter({ hasText: 'Leer.wav' }).waitFor();

  const task = (await page.evaluate(async () => {
    const id = localStorage.getItem('velunor.client-id');
    return (await fetch('/api/convert', { headers: { 'X-Client-Id': id } })).json();
  })).find((t) => t.src_name === 'Kaputt.wav');
  assert.ok(task.hint && task.error && task.hint !== task.error, JSON.stringify(task));
  await card.getByText(task.hint).waitFor();
  await card.getByText('Details', { exact: true }).click();
  await card.getByText(task.error, { exact: true }).waitFor();
  await page.close();
  assertNoProblems();
});

test('open a download in the tag editor, apply a hit and save with renaming', async () => {
  const page = await openPage();
  const card = jobCard(page, 'Nova Lights');
  const job = (await serverJobs(page)).find((j) => j.title.includes('Nova Lights'));
  const file = path.join(outDir, job.filename);
  const tagsBefore = tagsOf(file);
  await card.getByRole('button', { name: 'Im Tag-Editor öffnen' }).click();
  await page.waitForURL(/#tags$/);
  await waitFor(async () => (await page.getByLabel('Titel', { exact: true }).first().inputValue()) !== '', 'fields filled');
  await assertAccessible(page, 'tag editor with a file');
  await page.getByRole('button', { name: 'Suchen' }).click();
  const hits = page.getByRole('list', { name: 'Suchtreffer' }).getByRole('listitem');
  await waitFor(async () => (await hits.count()) >= 2, 'two hits');
  await hits.filter({ hasText: 'Extended' }).getByText(/Übereinstimmung \d+ %/).waitFor();
  await hits.filter({ hasText: 'Extended' }).getByRole('button', { name: /Übernehmen/ }).click();
  assert.equal(await page.locator('#tg-title').inputValue(), 'Morning Run (Extended)');
  assert.equal(await page.locator('#tg-artist').inputValue(), 'Nova Lights & Friends');
  assert.deepEqual(tagsOf(file), tagsBefore, 'nothing is written before saving');
  // Edits not saved yet: opening another file asks first, and "no" keeps them.
  page.answers = { 'Ungespeicherte Änderungen verwerfen?': 'dismiss' };
  await page.getByRole('button', { name: 'Audiodatei öffnen' }).click();
  await waitFor(() => (page.asked || []).length === 1, 'the question before edits are lost');
  assert.equal(await page.locator('#tg-title').inputValue(), 'Morning Run (Extended)');
  // A year no format keeps as typed is named at its field before anything is sent.
  const year = await page.locator('#tg-year').inputValue();
  await page.locator('#tg-year').fill('20x1');
  await page.getByRole('button', { name: 'Speichern', exact: true }).click();
  await page.getByText('Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14).').waitFor();
  assert.equal(await page.locator('#tg-year').getAttribute('aria-invalid'), 'true');
  await page.locator('#tg-year').fill(year);
  await page.getByLabel('Datei nach Namensmuster umbenennen').check();
  await page.getByRole('button', { name: 'Speichern', exact: true }).click();
  const newName = 'Nova Lights & Friends - Morning Run (Extended).mp3';
  await page.getByText(`Gespeichert: ${newName}`).waitFor();
  const tags = tagsOf(path.join(outDir, newName));
  assert.equal(tags.title, 'Morning Run (Extended)');
  assert.equal(tags.album, 'Daybreak Deluxe');
  assert.equal(fs.existsSync(file), false);
  await page.getByRole('link', { name: 'Downloads' }).click();
  await jobCard(page, 'Nova Lights').getByText(newName).waitFor();
  await page.close();
  assertNoProblems();
});

test('the main path works 390 px wide without sideways scrolling', async () => {
  const page = await openPage('downloads', { width: 390, height: 844 });
  // The song was downloaded before: wait for the new job, not an earlier card.
  const harbor = async () => (await serverJobs(page)).filter((j) => j.title.includes('Calm Harbor'));
  const before = (await harbor()).length;
  await addLinks(page, platform.url(SONG_B), { twice: true });
  const job = await waitFor(async () => {
    const jobs = await harbor();
    return jobs.length > before && jobs[jobs.length - 1].status === 'done' && jobs[jobs.length - 1];
  }, 'the new download done');
  await waitFor(async () => (await jobCard(page, 'Calm Harbor').count()) > before, 'its card');
  const card = jobCard(page, 'Calm Harbor').last();
  await waitStatus(card, 'Fertig');
  const saved = await saveDownload(page, card.getByRole('link', { name: 'Datei speichern' }));
  assert.ok(saved.bytes.equals(fs.readFileSync(path.join(outDir, job.filename))));
  for (const view of ['downloads', 'konvertieren', 'tags']) {
    await page.getByRole('link', { name: { downloads: 'Downloads', konvertieren: 'Konvertieren', tags: 'Tags bearbeiten' }[view] }).click();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${view} is ${width} px wide`);
  }
  await page.close();
  assertNoProblems();
});

test('every view passes axe without serious or critical violations, light and dark, and is photographed', async () => {
  for (const [width, height] of [[1280, 900], [390, 844]]) {
    for (const scheme of ['light', 'dark']) {
      const page = await openPage('downloads', { width, height });
      await page.emulateMedia({ colorScheme: scheme });
      for (const view of ['downloads', 'konvertieren', 'tags']) {
        await page.evaluate((v) => { location.hash = v; }, view);
        await page.locator(`#view-${view}`).waitFor();
        if (view === 'downloads') await jobList(page).getByRole('listitem').first().waitFor();
        if (view === 'konvertieren') await page.getByRole('list', { name: 'Umwandlungen' }).getByRole('listitem').first().waitFor();
        // Failure details open, so that axe and the pictures see them too.
        for (const summary of await page.locator(`#view-${view}`).getByText('Details', { exact: true }).filter({ visible: true }).all()) {
          await summary.click();
        }
        if (view === 'tags') {
          // The song that the fake catalogues know, renamed by the tag-editor test.
          await page.getByLabel('Fertiger Download').selectOption({ label: 'Nova Lights & Friends - Morning Run (Extended).mp3' });
          await page.getByRole('button', { name: 'Download öffnen' }).click();
          await waitFor(async () => (await page.locator('#tg-title').inputValue()) !== '', 'fields filled');
          await page.getByRole('button', { name: 'Suchen' }).click();
          await page.getByRole('list', { name: 'Suchtreffer' }).getByRole('listitem').first().waitFor();
        }
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(shotDir, `${view}-${width}-${scheme}.png`), fullPage: true });
        await assertAccessible(page, `${view} ${width}/${scheme}`);
      }
      await page.close();
    }
  }
  assertNoProblems();
});

test('each card offers what the server allows, and the buttons above the list take exactly those cards', async () => {
  const page = await openPage();
  await addLinks(page, platform.gone('/watch/vanished'));
  const failed = jobCard(page, '/watch/vanished');
  await waitStatus(failed, 'Fehler');
  // The card's buttons are the server's `actions`, in the card's words.
  const words = { start: 'Starten', pause: 'Pausieren', resume: 'Fortsetzen', retry: 'Erneut versuchen', redownload: 'Neu herunterladen', cancel: 'Abbrechen', remove: 'Entfernen' };
  const job = (await serverJobs(page)).find((j) => j.url.endsWith('/watch/vanished'));
  assert.deepEqual(job.actions, ['retry', 'cancel', 'remove', 'move', 'options']);
  const shown = await failed.locator('.actions button').allTextContents();
  assert.deepEqual(shown, job.actions.filter((a) => words[a]).map((a) => words[a]));

  // Only failures are retried together; a cancelled card offers its own retry alone.
  const retryFailed = page.getByRole('button', { name: 'Fehlgeschlagene erneut versuchen' });
  assert.equal(await retryFailed.isVisible(), true);
  // "Alle abbrechen" cancels the failed download too; it keeps no error text then.
  await page.getByRole('button', { name: 'Alle abbrechen' }).click();
  await waitStatus(failed, 'Abgebrochen');
  await waitFor(async () => !(await retryFailed.isVisible()), 'no bulk retry for cancelled cards');
  assert.equal(await failed.locator('.job-error').isVisible(), false);
  assert.equal((await serverJobs(page)).find((j) => j.id === job.id).error, '');

  // "Fertige entfernen" takes what offers `clear`, finished and cancelled alike.
  await page.getByRole('button', { name: 'Fertige entfernen' }).click();
  await waitFor(async () => (await failed.count()) === 0, 'cancelled card cleared');
  const left = await serverJobs(page);
  assert.ok(left.every((j) => !j.actions.includes('clear')), 'nothing clearable left');
  assert.equal(await page.getByRole('button', { name: 'Fertige entfernen' }).isVisible(), false);
  await page.close();
  assertNoProblems();
});

test('a queue of 150 downloads polls without long tasks, and "Alle pausieren" pauses every card', async () => {
  const page = await openPage();
  const polls = [];
  page.on('request', (request) => {
    if (request.method() === 'GET' && new URL(request.url()).pathname === '/api/downloads') polls.push(Date.now());
  });
  // Five throttled minutes each: the three that run outlast the test.
  makeTone(path.join(media, LONG), 300, 370);
  await page.getByLabel('Erst sammeln, dann starten').check();
  const links = Array.from({ length: 150 }, (_, i) => `${platform.url(LONG)}?copy=${i}`);
  await addLinks(page, links.join('\n'));
  const ours = async () => (await serverJobs(page)).filter((j) => j.url.includes('?copy='));
  await waitFor(async () => (await ours()).filter((j) => j.status === 'ready').length === 150, '150 downloads collected', 600000);
  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  const cards = jobList(page).getByRole('listitem').filter({ has: page.getByText('Gesammelt', { exact: true }) });
  await waitFor(async () => (await cards.count()) === 150, '150 collected cards');

  const badges = async () => {
    const texts = await jobList(page).locator('.badge').allTextContents();
    const count = (...words) => texts.filter((t) => words.includes(t)).length;
    return { running: count('Lädt'), waiting: count('Wartet'), paused: count('Pausiert') };
  };
  await page.getByRole('button', { name: 'Alle starten' }).click();
  await waitFor(async () => {
    const seen = await badges();
    return seen.running === 3 && seen.waiting === 147;
  }, 'three cards running, the others waiting');
  // Several polls while three cards move and 147 wait, each watched for tasks over 50 ms.
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => Math.round(e.duration)))).observe({ type: 'longtask' });
  });
  const from = polls.length;
  await waitFor(() => polls.length >= from + 6, 'six polls');
  assert.deepEqual(await page.evaluate(() => window.longTasks), [], 'long tasks (ms) while polling');

  await page.getByRole('button', { name: 'Alle pausieren' }).click();
  await waitFor(async () => {
    const seen = await badges();
    return seen.paused === 150 && seen.running + seen.waiting === 0;
  }, 'every card paused');
  assert.ok((await ours()).every((j) => j.status === 'paused'), 'the server paused them all');
  await page.close();
  assertNoProblems();
});

// ---- the installable app: manifest, service worker, links from outside, background tab ----

/** Width and height from a PNG's header. */
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the page is installable: its manifest, icons and service worker are served as Chromium wants them', async () => {
  const page = await openPage();
  const cdp = await context.newCDPSession(page);
  const manifest = await cdp.send('Page.getAppManifest');
  assert.deepEqual(manifest.errors, [], 'manifest parse errors');
  await waitFor(async () => (await cdp.send('Page.getInstallabilityErrors')).installabilityErrors.length === 0,
    'no installability errors', 20000).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await cdp.send('Page.getInstallabilityErrors'))}`);
  });

  const answer = await page.request.get(`${base}/manifest.webmanifest`);
  assert.equal(answer.headers()['content-type'], 'application/manifest+json');
  const data = await answer.json();
  assert.deepEqual([data.lang, data.display, data.scope, data.start_url], ['de', 'standalone', '/', '/#downloads']);
  for (const icon of data.icons.filter((i) => i.type === 'image/png')) {
    const bytes = await (await page.request.get(new URL(icon.src, base).href)).body();
    assert.equal(pngSize(bytes).join('x'), icon.sizes, icon.src);
  }
  assert.ok(data.icons.some((i) => i.purpose === 'maskable'), 'a maskable icon');
  assert.match((await page.request.get(`${base}/sw.js`)).headers()['content-type'], /^text\/javascript/);
  // The worker controls the page at the root and keeps API answers out of its cache.
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.evaluate(() => navigator.serviceWorker.controller?.scriptURL), `${base}/sw.js`);
  await waitFor(() => page.evaluate(async () => Boolean(await caches.match('/js/downloads.js'))), 'the modules kept');
  const kept = await page.evaluate(async () => {
    const urls = [];
    for (const name of await caches.keys()) for (const request of await (await caches.open(name)).keys()) urls.push(new URL(request.url).pathname);
    return urls;
  });
  assert.deepEqual(kept.filter((p) => p.startsWith('/api/')), [], `cached: ${kept}`);
  await page.close();
  assertNoProblems();
});

test('a shared link or one from the bookmarklet fills the link box and adds nothing', async () => {
  const page = await openPage();
  const sent = [];
  const song = platform.url(SONG_B);
  const wiki = 'https://de.wikipedia.org/wiki/Velo_(Band)';
  const cases = [
    [`/?share_url=${encodeURIComponent(song)}&share_title=Lied`, song],
    [`/?share_title=Lied&share_text=${encodeURIComponent(`Hör mal: ${song}. Gut, oder?`)}`, song],
    [`/?share_text=${encodeURIComponent(`(siehe ${wiki})`)}`, wiki],
    [`/#downloads?add=${encodeURIComponent(song)}`, song],
    [`/?share_url=${encodeURIComponent('javascript:alert(1)')}&share_text=${encodeURIComponent('ftp://example.org/x')}`, ''],
    [`/#downloads?add=${encodeURIComponent('javascript:alert(1)')}`, ''],
  ];
  const jobsBefore = (await serverJobs(page)).length;
  for (const [address, wanted] of cases) {
    // A page of its own for each address, as a share or a new tab opens one.
    const arrived = await context.newPage();
    arrived.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    arrived.on('request', (request) => {
      if (request.method() !== 'GET') sent.push(`${request.method()} ${request.url()}`);
    });
    await arrived.goto(`${base}${address}`);
    await arrived.waitForSelector('body[data-ready="true"]');
    assert.equal(await arrived.getByLabel('Links einfügen').inputValue(), wanted, address);
    await arrived.locator('#notice').getByText(wanted ? 'Link übernommen' : 'kein Link', { exact: false }).waitFor();
    // The address is the plain view again: a reload fills nothing.
    assert.equal(new URL(arrived.url()).search + new URL(arrived.url()).hash, '#downloads', address);
    assert.equal(await arrived.getByRole('link', { name: 'Downloads' }).getAttribute('aria-current'), 'page');
    await arrived.close();
  }
  assert.deepEqual(sent, [], 'nothing was sent but reads');
  assert.equal((await serverJobs(page)).length, jobsBefore, 'no download was added');

  // The bookmarklet, run on a page of another site, opens a filled Velunor and asks
  // nothing of the network from that page.
  const offer = page.getByRole('link', { name: 'Zu Velunor senden' });
  const code = await offer.getAttribute('href');
  assert.equal(code, `javascript:void(window.open('${base}/#downloads?add='+encodeURIComponent(location.href),'_blank','noopener'))`);
  const foreign = await context.newPage();
  const foreignAddress = platform.pageUrl('/watch/odd');
  await foreign.goto(foreignAddress);
  const foreignRequests = [];
  foreign.on('request', (request) => foreignRequests.push(request.url()));
  const [opened] = await Promise.all([context.waitForEvent('page'), foreign.evaluate(code.slice('javascript:'.length))]);
  await opened.waitForSelector('body[data-ready="true"]');
  assert.equal(await opened.getByLabel('Links einfügen').inputValue(), foreignAddress);
  assert.deepEqual(foreignRequests, [], 'the foreign page made no request');
  assert.equal((await serverJobs(page)).length, jobsBefore);
  // Adding stays the person's click.
  await opened.getByRole('button', { name: 'Hinzufügen' }).click();
  const addedJob = await waitFor(async () => (await serverJobs(page)).find((j) => j.url === foreignAddress && j.status === 'done'), 'the added download done');
  const added = opened.locator(`li[data-id="${addedJob.id}"]`);
  await waitStatus(added, 'Fertig');
  await added.getByRole('button', { name: 'Entfernen' }).click();
  await waitFor(async () => (await added.count()) === 0, 'the added card removed');
  await Promise.all([opened.close(), foreign.close(), page.close()]);
  assertNoProblems();
});

test('with notifications on, a hidden tab keeps polling and tells of the ending; the title shows progress', async () => {
  const SLOW_PWA = 'Slow Lane - Hidden Tab.mp3';
  makeTone(path.join(media, SLOW_PWA), 40, 350);
  await context.grantPermissions(['notifications'], { origin: base });
  const page = await openPage();
  // Headless Chromium shows every page as visible and has no protocol command to
  // change that: the page is told it is hidden as a browser tells a tab in the
  // background. Notifications are recorded instead of shown.
  await page.addInitScript(() => {
    window.notes = [];
    class Recorded extends EventTarget {
      static get permission() { return 'granted'; }
      static requestPermission() { return Promise.resolve('granted'); }
      constructor(title, options = {}) {
        super();
        window.notes.push({ title, body: options.body || '' });
        window.lastNote = this;
      }
      close() {}
    }
    window.Notification = Recorded;
    // Polls of the list can be held back, so that one poll sees several endings.
    const realFetch = window.fetch;
    window.fetch = async (resource, options = {}) => {
      if (window.holdPolls && (options.method || 'GET') === 'GET' && String(resource).startsWith('/api/downloads')) await window.holdPolls;
      return realFetch(resource, options);
    };
    let hidden = false;
    Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
    Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    window.setHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  const toggle = page.getByRole('button', { name: 'Benachrichtigungen' });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
  assert.equal(await toggle.getAttribute('aria-pressed'), 'true');

  const clientId = await page.evaluate(() => localStorage.getItem('velunor.client-id'));
  const jobsNow = async () => (await fetch(`${base}/api/downloads`, { headers: { 'X-Client-Id': clientId } })).json();
  const polls = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/downloads' && request.method() === 'GET') polls.push(Date.now());
  });

  await addLinks(page, platform.url(SLOW_PWA));
  await page.waitForFunction(() => /^\(\d+\) \d+ % · Velunor$/.test(document.title) && !/^\(\d+\) 0 %/.test(document.title), null, { timeout: 60000 });
  await page.evaluate(() => window.setHidden(true));
  const hiddenFrom = Date.now();
  let job;
  await waitFor(async () => {
    job = (await jobsNow()).find((j) => j.url === platform.url(SLOW_PWA));
    return job && job.status === 'done';
  }, 'the download done', 120000);
  const doneAt = Date.now();
  await page.waitForFunction(() => window.notes.length > 0, null, { timeout: 20000 });
  assert.ok(Date.now() - doneAt < 15000, `told ${Date.now() - doneAt} ms after the end`);
  assert.deepEqual(await page.evaluate(() => window.notes), [{ title: 'Download fertig', body: job.title }]);
  const hiddenPolls = polls.filter((t) => t > hiddenFrom + 1500);
  assert.ok(hiddenPolls.length >= 1, 'polled while hidden');
  for (let i = 1; i < hiddenPolls.length; i += 1) assert.ok(hiddenPolls[i] - hiddenPolls[i - 1] > 5000, `hidden polls ${hiddenPolls}`);
  assert.equal(await page.title(), 'Downloads – Velunor');

  // Clicking the notification brings its card forward, from another view too.
  await page.evaluate(() => { location.hash = 'tags'; });
  await page.locator('#view-tags').waitFor();
  await page.evaluate(() => { window.setHidden(false); window.lastNote.dispatchEvent(new Event('click')); });
  await page.waitForFunction((id) => document.activeElement?.dataset?.id === id, job.id);
  assert.equal(new URL(page.url()).hash, '#downloads');

  // Two endings seen in one poll make one notification: the list is held back from
  // the page until both downloads have ended on the server.
  await page.evaluate(() => { window.notes = []; });
  await page.getByLabel('Erst sammeln, dann starten').check();
  await addLinks(page, `${platform.url(SONG_A)}?pwa=1\n${platform.url(SONG_A)}?pwa=2`);
  const ours = async () => (await jobsNow()).filter((j) => /[?]pwa=/.test(j.url));
  await waitFor(async () => {
    const jobs = await ours();
    if (jobs.length !== 2) return false;
    for (const j of jobs) if ((await page.locator(`li[data-id="${j.id}"][data-status="ready"]`).count()) !== 1) return false;
    return true;
  }, 'two collected cards');
  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  await page.evaluate(() => { window.holdPolls = new Promise((resolve) => { window.releasePolls = resolve; }); });
  await page.getByRole('button', { name: 'Alle starten' }).click();
  await waitFor(async () => {
    const jobs = await ours();
    return jobs.length === 2 && jobs.every((j) => j.status === 'done');
  }, 'both downloads done', 120000);
  assert.deepEqual(await page.evaluate(() => window.notes), []);
  await page.evaluate(() => { window.holdPolls = null; window.releasePolls(); });
  await page.waitForFunction(() => window.notes.length > 0, null, { timeout: 20000 });
  await page.waitForTimeout(1500);
  const notes = await page.evaluate(() => window.notes);
  assert.equal(notes.length, 1, JSON.stringify(notes));
  assert.equal(notes[0].title, '2 Aufträge beendet');
  assert.deepEqual(notes[0].body.split('\n').map((line) => line.split(':')[0]), ['Download fertig', 'Download fertig']);
  // Notifications off again for the pages that follow.
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  await page.close();
  assertNoProblems();
});

test('with the server stopped, the kept interface opens and says that it keeps trying', async () => {
  const spareRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velunor-e2e-spare-'));
  const start = (port) => {
    const child = spawn(serverBinary, ['--port', String(port)], {
      env: { ...process.env, KORVANT_MODE: 'local', KORVANT_DATA: path.join(spareRoot, 'data'), KORVANT_OUTPUT: path.join(spareRoot, 'out'), HOME: spareRoot },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = /http:\/\/[^ ]*:(\d+)\//.exec(out);
        if (m) resolve({ child, port: Number(m[1]) });
      });
      child.on('exit', (code) => reject(new Error(`spare server ended with ${code}: ${out}`)));
    });
  };
  const stop = (child) => new Promise((resolve) => {
    child.removeAllListeners('exit');
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
  let spare = await start(0);
  const spareBase = `http://127.0.0.1:${spare.port}`;
  // A browser of its own: its worker and cache do not meet the shared profile's.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
  try {
    for (const [width, height, scheme] of [[1280, 900, 'light'], [390, 844, 'dark']]) {
      const page = await browser.newPage({ viewport: { width, height }, locale: 'de-DE', colorScheme: scheme });
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.goto(`${spareBase}/#downloads`);
      await page.waitForSelector('body[data-ready="true"]');
      await waitFor(() => page.evaluate(async () => Boolean(navigator.serviceWorker.controller) && Boolean(await caches.match('/js/downloads.js'))), 'the interface kept');
      await stop(spare.child);
      await page.reload();
      await page.getByText('Velunor ist gerade nicht erreichbar. Es wird weiter versucht.').waitFor();
      assert.equal(await page.getByRole('navigation', { name: 'Bereiche' }).isVisible(), true);
      await page.screenshot({ path: path.join(shotDir, `offline-${width}-${scheme}.png`), fullPage: true });
      // Back on the same port, the page carries on by itself.
      spare = await start(spare.port);
      await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
      await page.getByText('Noch keine Downloads.').waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    }
  } finally {
    await browser.close();
    await stop(spare.child);
    fs.rmSync(spareRoot, { recursive: true, force: true });
  }
});

// ---- subscriptions -------------------------------------------------------------

test('a feed link from the link box is subscribed, listed, checked, paused and removed', async () => {
  const { createServer } = await import('node:http');
  const items = [['Folge 1', SONG_A, 'alt-1'], ['Folge 2', SONG_B, 'alt-2']];
  const rss = () => '<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Abo-Kanal</title>'
    + `<link>${platform.pageUrl('/')}</link><description>x</description>`
    + items.map(([title, file, guid]) => `<item><title>${title}</title><guid>${guid}</guid><enclosure url="${platform.url(file)}" length="1" type="audio/mpeg"/></item>`).join('')
    + '</channel></rss>';
  const feedServer = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    res.end(rss());
  });
  await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
  const feedUrl = `http://127.0.0.1:${feedServer.address().port}/kanal.xml`;
  try {
    const page = await openPage();
    await page.getByLabel('Links einfügen').fill(feedUrl);
    await page.getByRole('button', { name: 'Abonnieren' }).click();
    const row = page.getByRole('list', { name: 'Abo-Liste' }).getByRole('listitem').filter({ hasText: 'Abo-Kanal' });
    await row.waitFor({ timeout: 60000 });
    assert.match(await row.textContent(), /Neue Einträge: 0 · Nächste Prüfung: /);
    assert.equal(await page.getByLabel('Links einfügen').inputValue(), '');
    assert.ok(!(await serverJobs(page)).some((j) => j.url.includes('alt-')), 'existing entries are not downloaded');

    // A new entry in the feed: "Jetzt prüfen" puts exactly that one in the queue.
    items.unshift(['Folge 3', SONG_A, 'neu-3']);
    await row.getByRole('button', { name: 'Jetzt prüfen' }).click();
    await waitFor(async () => /Neue Einträge: 1/.test(await row.textContent()), 'one new entry');
    const ours = (await serverJobs(page)).filter((j) => j.url.includes('neu-3') || j.url.includes('alt-'));
    assert.equal(ours.length, 1);
    assert.ok(ours[0].url.includes('neu-3'));

    await row.getByRole('button', { name: /^Pausieren/ }).click();
    await waitFor(async () => /Pausiert/.test(await row.textContent()), 'paused');
    await row.getByLabel('Prüfen', { exact: true }).selectOption({ label: 'täglich' });
    await waitFor(async () => (await page.evaluate(async () => {
      const id = localStorage.getItem('velunor.client-id');
      return (await (await fetch('/api/subscriptions', { headers: { 'X-Client-Id': id } })).json())[0].interval_minutes;
    })) === 1440, 'interval stored');

    // The feed is gone: the check fails, and the row says so in the server's words.
    await new Promise((resolve) => feedServer.close(resolve));
    await row.getByRole('button', { name: 'Jetzt prüfen' }).click();
    await row.locator('.failure-message').filter({ hasText: /\S/ }).waitFor({ timeout: 60000 });
    assert.match(await row.textContent(), /Zuletzt geprüft: /);

    const part = page.locator('.subs-part');
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      for (const scheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme: scheme });
        await page.locator('.add-form').scrollIntoViewIfNeeded();
        await page.waitForTimeout(200);
        await page.locator('.add-form').screenshot({ path: path.join(shotDir, `abos-form-${width}-${scheme}.png`) });
        await part.screenshot({ path: path.join(shotDir, `abos-${width}-${scheme}.png`) });
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `the view is ${scrollWidth} px wide at ${width}`);
        await assertAccessible(page, `subscriptions ${width}/${scheme}`, { within: '.subs-part' });
      }
    }

    // The keyboard reaches the row's buttons; removing leaves the downloads alone.
    await row.getByRole('button', { name: 'Entfernen' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('Noch keine Abos.', { exact: false }).waitFor();
    assert.ok((await serverJobs(page)).some((j) => j.url.includes('neu-3')));
    await page.close();
    assertNoProblems();
  } finally {
    if (feedServer.listening) feedServer.close();
  }
});

// ---- choosing the entries of a pasted playlist ----------------------------------

test('a pasted feed opens the chooser; the entries left ticked, and only they, join the queue', async () => {
  const names = ['Wahl Eins', 'Wahl Zwei', 'Wahl Drei', 'Wahl Vier', 'Wahl Fünf'];
  names.forEach((name, i) => makeTone(path.join(media, `${name}.mp3`), 2, 300 + 40 * i));
  const feed = platform.feed('/wahl.xml', 'Meine Auswahl', names.map((name) => [name, `${name}.mp3`]));
  const page = await openPage();
  await page.getByLabel('Erst sammeln, dann starten').check();
  const before = (await serverJobs(page)).length;

  // Escape closes the chooser without adding anything and gives the focus back.
  await addLinks(page, feed);
  const dialog = page.getByRole('dialog', { name: 'Meine Auswahl' });
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-links');
  assert.equal((await serverJobs(page)).length, before);

  await page.getByRole('button', { name: 'Hinzufügen' }).click();
  await dialog.waitFor();
  const boxes = dialog.getByRole('checkbox');
  assert.equal(await boxes.count(), 5);
  for (const box of await boxes.all()) assert.ok(await box.isChecked());
  await dialog.getByText('5 von 5 ausgewählt').waitFor();
  // A range ticks exactly its entries; "Alle auswählen" ticks them all again.
  await dialog.getByLabel('von', { exact: true }).fill('2');
  await dialog.getByLabel('bis', { exact: true }).fill('3');
  await dialog.getByRole('button', { name: 'Bereich übernehmen' }).click();
  await dialog.getByText('2 von 5 ausgewählt').waitFor();
  assert.ok(await dialog.getByRole('checkbox', { name: 'Wahl Drei' }).isChecked());
  assert.ok(!(await dialog.getByRole('checkbox', { name: 'Wahl Eins' }).isChecked()));
  await dialog.getByRole('button', { name: 'Alle auswählen' }).click();

  // The open chooser passes axe and is photographed, wide and light, narrow and dark.
  for (const [width, height, scheme] of [[1280, 900, 'light'], [390, 844, 'dark']]) {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shotDir, `chooser-${width}-${scheme}.png`) });
    const wide = await dialog.evaluate((d) => d.scrollWidth);
    assert.ok(wide <= width, `the chooser is ${wide} px wide at ${width}`);
    await assertAccessible(page, `open chooser ${width}/${scheme}`);
  }

  await dialog.getByRole('checkbox', { name: 'Wahl Zwei' }).uncheck();
  await dialog.getByRole('checkbox', { name: 'Wahl Vier' }).uncheck();
  await dialog.getByRole('button', { name: '3 Einträge hinzufügen' }).click();
  await dialog.waitFor({ state: 'detached' });
  const chosen = ['Wahl Eins', 'Wahl Drei', 'Wahl Fünf'];
  for (const name of chosen) await waitStatus(jobCard(page, name), 'Gesammelt');
  const ours = (await serverJobs(page)).filter((j) => names.some((n) => j.url.includes(encodeURIComponent(n))));
  assert.deepEqual(ours.map((j) => j.title), chosen);
  for (const name of ['Wahl Zwei', 'Wahl Vier']) assert.equal(await jobCard(page, name).count(), 0);

  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  for (const job of ours) {
    await page.evaluate(async (id) => {
      await fetch(`/api/downloads/${id}/remove`, { method: 'POST', headers: { 'X-Client-Id': localStorage.getItem('velunor.client-id') } });
    }, job.id);
  }
  await page.close();
  assertNoProblems();
});

// ---- settings dialog (local version) ----------------------------------------------

/**
 * A server of its own whose output folder the settings may choose (no
 * KORVANT_OUTPUT); `extra` adds to its settings.
 */
async function startSettingsServer(mode, extra = {}) {
  const own = fs.mkdtempSync(path.join(root, `settings-${mode}-`));
  const data = path.join(own, 'data');
  fs.mkdirSync(data, { recursive: true });
  fs.mkdirSync(path.join(own, 'home'), { recursive: true });
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ itunes_api: catalogues.itunes, deezer_api: catalogues.deezer, allow_private_addresses: true, note: 'bleibt', ...extra }));
  const env = { ...process.env, KORVANT_MODE: mode, KORVANT_DATA: data, HOME: path.join(own, 'home') };
  delete env.KORVANT_OUTPUT;
  const child = spawn(serverBinary, ['--port', '0', '--threads', '8'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/[^ ]*:(\d+)\//.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`server ended with ${code}:\n${out}\n${log}`)));
  });
  return { child, own, data, url: `http://127.0.0.1:${port}`, log: () => log };
}

/** Runs `body` with the pages opened against `url` instead of the shared server. */
async function withServer(url, body) {
  const shared = base;
  base = url;
  try {
    await body();
  } finally {
    base = shared;
  }
}

test('the settings dialog changes folder, pattern and cookies; the next download follows at once', async () => {
  const own = await startSettingsServer('local');
  try {
    await withServer(own.url, async () => {
      const page = await openPage();
      await page.getByRole('button', { name: 'Einstellungen' }).click();
      const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
      await dialog.waitFor();
      await dialog.getByText('Änderungen gelten ohne Neustart').waitFor();
      const folder = dialog.getByLabel('Ausgabeordner');
      assert.equal(await folder.inputValue(), path.join(own.own, 'home', 'Downloads', 'Velunor'));
      const chosen = path.join(own.own, 'Musik', 'Neu');
      await folder.fill(chosen);
      const pattern = dialog.getByLabel('Dateiname für Songs');
      assert.equal(await pattern.inputValue(), '{artist} - {title}');
      // Typed and inserted by the field buttons; the preview follows each step.
      await pattern.fill('{year} {artist} – {title} (');
      await dialog.getByRole('button', { name: '{album}' }).click();
      await pattern.press('End');
      await pattern.pressSequentially(')');
      await dialog.getByText('Beispiel: 2019 Nova Lights – Morning Run (Daybreak).mp3').waitFor();
      await pattern.fill('{artist} - {titel}');
      await dialog.getByText('Unbekanntes Feld: {titel}').waitFor();
      await pattern.fill('{year} {artist} – {title} ({album})');

      // A broken cookies file is refused with the reason; a good one is kept 0600.
      const broken = path.join(own.own, 'broken.txt');
      fs.writeFileSync(broken, '127.0.0.1\tFALSE\t/\tFALSE\t0\te2e\tgeheim\n');
      const picker = dialog.getByLabel('Cookie-Datei hochladen');
      await picker.setInputFiles(broken);
      await dialog.getByRole('alert').getByText('Cookie-Datei abgelehnt: Die erste Zeile muss „# Netscape HTTP Cookie File“ lauten').waitFor();
      assert.equal(fs.existsSync(path.join(own.data, 'cookies.txt')), false);
      // That refusal is the one failed request expected here (the response and the
      // console line the browser writes for it).
      const expected = (p) => p.includes(`${own.url}/api/settings/cookies`) && /\b400\b/.test(p);
      await waitFor(() => problems.filter(expected).length === 2, 'the refusal noted');
      problems.splice(0, problems.length, ...problems.filter((p) => !expected(p)));
      const good = path.join(own.own, 'cookies.txt');
      fs.writeFileSync(good, '# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\te2e\tgeheim\n');
      await picker.setInputFiles(good);
      await dialog.getByText('Cookie-Datei gespeichert: 1 Cookie für 1 Website (127.0.0.1), keines abgelaufen.').waitFor();
      assert.equal(fs.statSync(path.join(own.data, 'cookies.txt')).mode & 0o777, 0o600);

      for (const [width, height] of [[1280, 900], [390, 844]]) {
        for (const scheme of ['light', 'dark']) {
          await page.setViewportSize({ width, height });
          await page.emulateMedia({ colorScheme: scheme });
          await page.waitForTimeout(150);
          await page.screenshot({ path: path.join(shotDir, `settings-${width}-${scheme}.png`) });
          const wide = await page.evaluate(() => document.querySelector('dialog.settings').scrollWidth);
          assert.ok(wide <= width, `dialog is ${wide} px wide at ${width}`);
          await assertAccessible(page, `settings dialog ${width}/${scheme}`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.emulateMedia({ colorScheme: 'light' });
      await dialog.getByRole('button', { name: 'Speichern' }).click();
      await dialog.getByText('Gespeichert – gilt ab dem nächsten Download.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Einstellungen');
      await page.getByText(`Fertige Dateien liegen in ${chosen}.`).waitFor();

      // No restart: the next download lands in the new folder under the new name,
      // and its request carried the cookie.
      await addLinks(page, platform.url(SONG_A));
      const card = jobCard(page, 'Nova Lights');
      await waitStatus(card, 'Fertig');
      const name = '2019 Nova Lights – Morning Run (Daybreak).mp3';
      await card.getByText(name).waitFor();
      assert.ok(fs.statSync(path.join(chosen, name)).size > 0);
      assert.ok(platform.cookies(SONG_A).some((c) => c.includes('e2e=geheim')), 'the engine sent the cookie');
      const stored = JSON.parse(fs.readFileSync(path.join(own.data, 'settings.json'), 'utf8'));
      assert.equal(stored.note, 'bleibt');
      assert.equal(stored.output_dir, chosen);
      assert.ok(!own.log().includes('geheim'), 'no cookie value in the log');

      // The cookies file can be removed again.
      await page.getByRole('button', { name: 'Einstellungen' }).click();
      await dialog.getByText('1 Cookie für 1 Website (127.0.0.1)').waitFor();
      await dialog.getByRole('button', { name: 'Cookie-Datei entfernen' }).click();
      await dialog.getByText('Keine Cookie-Datei hinterlegt.').waitFor();
      assert.equal(fs.existsSync(path.join(own.data, 'cookies.txt')), false);
      await page.close();
    });
  } finally {
    own.child.kill('SIGTERM');
  }
  assertNoProblems();
});

test('the website has no settings button', async () => {
  const own = await startSettingsServer('server');
  try {
    await withServer(own.url, async () => {
      const page = await openPage();
      await page.getByRole('link', { name: 'Downloads' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Einstellungen' }).count(), 0);
      await page.close();
    });
  } finally {
    own.child.kill('SIGTERM');
  }
  assertNoProblems();
});

// ---- finished conversions as one archive ------------------------------------------

test('two finished conversions offer „Alle fertigen als ZIP“, which saves an archive of both', async () => {
  const names = ['Zip Eins.wav', 'Zip Zwei.wav'];
  for (const name of names) fs.copyFileSync(path.join(root, 'Aufnahme.wav'), path.join(root, name));
  const page = await openPage('konvertieren');
  const zipLink = page.getByRole('link', { name: 'Alle fertigen als ZIP' });
  await page.locator('#cv-files').setInputFiles(names.map((n) => path.join(root, n)));
  const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
  await waitFor(async () => (await picked.count()) === 2, 'two files picked');
  for (const item of await picked.all()) await item.getByLabel('Ziel').selectOption('mp3');
  await page.getByRole('button', { name: 'Umwandeln' }).click();
  const tasks = page.getByRole('list', { name: 'Umwandlungen' });
  for (const name of names) {
    const task = tasks.getByRole('listitem').filter({ hasText: `${name} → MP3` });
    await waitFor(async () => (await task.locator('.badge').textContent()) === 'Fertig', `${name} done`);
  }
  await zipLink.waitFor();
  // Reached by keyboard like every other control, and saved by Enter.
  await zipLink.focus();
  const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
  assert.equal(download.suggestedFilename(), 'Velunor-Konvertierungen.zip');
  const file = path.join(root, 'saved-all.zip');
  await download.saveAs(file);
  const listed = execFileSync('/usr/bin/python3', ['-c',
    'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint("\\n".join(z.namelist()))', file]).toString().trim().split('\n');
  for (const name of ['Zip Eins.mp3', 'Zip Zwei.mp3']) assert.ok(listed.includes(name), `${name} in ${listed}`);
  for (const [width, height] of [[1280, 900], [390, 844]]) {
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      await zipLink.scrollIntoViewIfNeeded();
      await page.waitForTimeout(200);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width}`);
      await page.screenshot({ path: path.join(shotDir, `convert-zip-${width}-${scheme}.png`) });
    }
  }
  // On a phone a finished card keeps "Datei speichern" and two lines; the rest is in "Mehr".
  for (const name of names) {
    const task = tasks.getByRole('listitem').filter({ hasText: `${name} → MP3` });
    assert.deepEqual(await task.locator('.actions').getByRole('link').or(task.locator('.actions').getByRole('button')).allTextContents(), ['Datei speichern']);
    const box = await task.boundingBox();
    assert.ok(box.height <= 90, `a finished card of ${box.height} px at 390 px`);
  }
  const first = tasks.getByRole('listitem').first();
  await first.getByRole('button', { name: 'Mehr' }).click();
  const menu = first.locator('.menu');
  assert.deepEqual(await menu.getByRole('button').allTextContents(), ['Im Ordner zeigen', 'Entfernen']);
  await assertAccessible(page, 'conversion menu at 390 px');
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await menu.isVisible()), 'the menu closed');
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.equal(await first.getByRole('button', { name: 'Mehr' }).count(), 0, 'no menu where every button fits');
  await page.close();
  assertNoProblems();
});

// ---- adding a link once -----------------------------------------------------------

test('Enter twice adds a link once, and a link already in the list is asked about first', async () => {
  const page = await openPage();
  await page.getByLabel('Erst sammeln, dann starten').check();
  const link = `${platform.url(SONG_A)}?once=1`;
  const ours = async () => (await serverJobs(page)).filter((j) => j.url === link);
  const box = page.getByLabel('Links einfügen');
  await box.fill(link);
  await box.press('Enter');
  await box.press('Enter');
  await waitFor(async () => (await box.inputValue()) === '', 'the add done');
  // A list fetched after the add knows the link.
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/downloads' && r.request().method() === 'GET');
  assert.equal((await ours()).length, 1, 'one job for two presses of Enter');

  // Asked first: "no" adds nothing and keeps the link in the box, "yes" adds it again.
  page.answers = { [TWICE]: 'dismiss' };
  await box.fill(link);
  await box.press('Enter');
  await waitFor(() => (page.asked || []).length === 1, 'the question');
  await waitFor(async () => (await page.getByRole('button', { name: 'Hinzufügen' }).isEnabled()), 'the form free again');
  assert.equal(await box.inputValue(), link);
  assert.equal((await ours()).length, 1);
  page.answers = { [TWICE]: 'accept' };
  await box.press('Enter');
  await waitFor(async () => (await ours()).length === 2, 'added after yes');
  assert.deepEqual(page.asked, [TWICE, TWICE]);
  for (const job of await ours()) {
    await page.evaluate(async (id) => {
      await fetch(`/api/downloads/${id}/remove`, { method: 'POST', headers: { 'X-Client-Id': localStorage.getItem('velunor.client-id') } });
    }, job.id);
  }
  await page.close();
  assertNoProblems();
});

// ---- retrying a failed conversion -------------------------------------------------

test('a failed conversion offers „Erneut versuchen“, which runs it again once the cause is gone', async () => {
  // A file where the results go makes the conversion fail until it is moved away.
  const results = path.join(outDir, 'Konvertiert');
  const aside = path.join(outDir, 'Konvertiert-beiseite');
  if (fs.existsSync(results)) fs.renameSync(results, aside);
  fs.writeFileSync(results, 'im Weg');
  fs.copyFileSync(path.join(root, 'Aufnahme.wav'), path.join(root, 'Nochmal.wav'));
  const page = await openPage('konvertieren');
  try {
    await page.locator('#cv-files').setInputFiles(path.join(root, 'Nochmal.wav'));
    const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
    await picked.getByLabel('Ziel').selectOption('mp3');
    await page.getByRole('button', { name: 'Umwandeln' }).click();
    const task = page.getByRole('list', { name: 'Umwandlungen' }).getByRole('listitem').filter({ hasText: 'Nochmal.wav → MP3' });
    await waitFor(async () => (await task.locator('.badge').textContent()) === 'Fehler', 'the conversion failed');
    const retry = task.getByRole('button', { name: 'Erneut versuchen' });
    await retry.waitFor();
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      for (const scheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme: scheme });
        await retry.scrollIntoViewIfNeeded();
        await page.waitForTimeout(200);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width}`);
        await page.screenshot({ path: path.join(shotDir, `convert-retry-${width}-${scheme}.png`) });
      }
    }
    fs.rmSync(results);
    if (fs.existsSync(aside)) fs.renameSync(aside, results);
    await retry.click();
    await waitFor(async () => (await task.locator('.badge').textContent()) === 'Fertig', 'the retry done');
    assert.equal(await retry.count(), 0, 'no retry on a finished card');
    const saved = await saveDownload(page, task.getByRole('link', { name: 'Datei speichern' }));
    assert.equal(saved.name, 'Nochmal.mp3');
    assert.ok(saved.bytes.equals(fs.readFileSync(path.join(results, 'Nochmal.mp3'))));
  } finally {
    if (fs.existsSync(results) && !fs.statSync(results).isDirectory()) fs.rmSync(results);
    if (fs.existsSync(aside)) fs.renameSync(aside, results);
    await page.close();
  }
  assertNoProblems();
});

// ---- uploads: progress, speed, time left and „Abbrechen“ -------------------------

/** Files below `dir` (recursively) whose name is one of `names`. */
function filesNamed(dir, names) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((entry) => names.includes(path.basename(String(entry))));
}

test('a slow upload shows percentage, MB of total, speed and time left; „Abbrechen“ stops it and leaves nothing', async () => {
  const names = ['Groß-Eins.wav', 'Groß-Zwei.wav'];
  fs.writeFileSync(path.join(root, names[0]), Buffer.alloc(1536 * 1024, 'velunor '));
  fs.writeFileSync(path.join(root, names[1]), Buffer.alloc(12288 * 1024, 'velunor '));
  fs.writeFileSync(path.join(root, 'Lang.mp3'), Buffer.alloc(9216 * 1024, 'velunor '));
  const page = await openPage('konvertieren');
  // The words for the time left and the sizes, rounded so that they do not flicker.
  const words = await page.evaluate(async () => {
    const { timeLeft, bytesOfTotal } = await import('/js/transfer.js');
    return {
      left: [0, 4.9, 5, 12, 54.9, 56, 89, 150, 5399, 5400, 7199, 7260].map(timeLeft),
      sizes: [bytesOfTotal(0, 900), bytesOfTotal(512 * 1024, 201 * 1048576), bytesOfTotal(1536, 2048)],
    };
  });
  assert.deepEqual(words.left, ['noch wenige Sekunden', 'noch wenige Sekunden', 'noch etwa 5 Sek.', 'noch etwa 15 Sek.',
    'noch etwa 55 Sek.', 'noch etwa 1 Min.', 'noch etwa 1 Min.', 'noch etwa 3 Min.', 'noch etwa 90 Min.',
    'noch etwa 1 Std. 30 Min.', 'noch etwa 2 Std.', 'noch etwa 2 Std.']);
  assert.deepEqual(words.sizes, ['0 B von 900 B', '0,5 MB von 201,0 MB', '1,5 KB von 2,0 KB']);
  // About 400 KB a second up: half a minute for the pick, time for the numbers to show.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 400 * 1024 });
  try {
    await page.locator('#cv-files').setInputFiles(names.map((name) => path.join(root, name)));
    const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
    for (const name of names) await picked.filter({ hasText: name }).getByLabel('Ziel').selectOption('mp3');
    await page.getByRole('button', { name: '2 Dateien umwandeln' }).click();

    const panel = page.getByRole('group', { name: 'Hochladen' });
    const bar = panel.getByRole('progressbar', { name: 'Hochladen' });
    await panel.getByText('Hochladen: 2 Dateien').waitFor();
    await waitFor(async () => /^noch /.test(await panel.locator('.transfer-left').textContent()), 'the time left', 30000);
    const numbers = await panel.locator('.transfer-numbers').textContent();
    assert.match(numbers, /\d+,\d MB von 13,5 MB/);
    assert.match(await panel.locator('.transfer-speed').textContent(), /^\d+(,\d)? (KB|MB)\/s$/);
    assert.match(await panel.locator('.transfer-percent').textContent(), /^\d+ %$/);
    const now = Number(await bar.getAttribute('aria-valuenow'));
    assert.ok(now > 0 && now < 100, `aria-valuenow ${now}`);
    assert.match(await bar.getAttribute('aria-valuetext'), /^\d+ %, .*MB von .*MB, noch /);
    // The first file lies before the second in the form: it is through first.
    const state = (name) => panel.getByRole('listitem').filter({ hasText: name }).locator('.transfer-state').textContent();
    await waitFor(async () => (await state(names[0])) === 'gesendet' && (await state(names[1])) === 'wird gesendet', 'the first file sent, the second being sent', 30000);
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      for (const scheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme: scheme });
        await panel.scrollIntoViewIfNeeded();
        await page.waitForTimeout(200);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width}`);
        await page.screenshot({ path: path.join(shotDir, `upload-progress-${width}-${scheme}.png`) });
        await page.evaluate(axeSource);
        const result = await page.evaluate(() => window.axe.run('#view-konvertieren .transfer', { resultTypes: ['violations'] }));
        const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
        assert.deepEqual(serious.map((v) => `${v.id} ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [], `axe at ${width}, ${scheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 900 });

    await panel.getByRole('button', { name: 'Abbrechen' }).click();
    await panel.getByText('Hochladen abgebrochen.').waitFor();
    assert.equal(await bar.count(), 0, 'the bar has gone');
    // The pick stays, ready to be sent again, and no row carries an error.
    assert.equal(await picked.count(), 2);
    assert.equal(await page.locator('.pending .job-error:not([hidden])').count(), 0);
    assert.ok(await page.getByRole('button', { name: '2 Dateien umwandeln' }).isEnabled());
    const tasks = await page.evaluate(async () => {
      const id = localStorage.getItem('velunor.client-id');
      return (await fetch('/api/convert', { headers: { 'X-Client-Id': id } })).json();
    });
    assert.deepEqual(tasks.filter((t) => names.includes(t.src_name)), []);
    await waitFor(() => filesNamed(path.join(dataDir, 'work'), names).length === 0, 'the received parts removed', 30000);
    await page.screenshot({ path: path.join(shotDir, 'upload-cancelled-1280-light.png') });

    // The tag editor's upload: the same panel, and a cancel is no error.
    await page.goto(`${base}/#tags`);
    await page.waitForSelector('body[data-ready="true"]');
    await page.locator('#tg-file').setInputFiles(path.join(root, 'Lang.mp3'));
    const tagPanel = page.getByRole('group', { name: 'Hochladen' });
    await tagPanel.getByText('Hochladen: Lang.mp3').waitFor();
    await waitFor(async () => /MB von 9,0 MB/.test(await tagPanel.locator('.transfer-amount').textContent()), 'bytes of total');
    await page.setViewportSize({ width: 390, height: 844 });
    await tagPanel.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shotDir, 'upload-tags-390-light.png') });
    await tagPanel.getByRole('button', { name: 'Abbrechen' }).click();
    await tagPanel.getByText('Hochladen abgebrochen.').waitFor();
    assert.equal(await page.locator('.opener .form-error:not([hidden])').count(), 0, 'no error for a cancel');
    await waitFor(() => filesNamed(path.join(dataDir, 'work'), ['Lang.mp3']).length === 0, 'the editor upload removed', 30000);
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 }).catch(() => {});
    await page.close();
  }
  // The requests stopped by „Abbrechen“ end as aborted, which is what was asked for.
  const cancelled = /request failed: .*\/api\/(convert|meta\/upload) net::ERR_ABORTED/;
  problems.splice(0, problems.length, ...problems.filter((p) => !cancelled.test(p)));
  assertNoProblems();
});

// ---- compact cards on phones, menus, the axe pass over every state, conversion defaults ----

/**
 * Runs axe over the page as it is now and fails on serious or critical violations,
 * and on any rule named in `also`; `within` narrows the run to one element.
 */
async function assertAccessible(page, state, { within = null, also = [] } = {}) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const result = await page.evaluate((selector) => window.axe.run(selector ? document.querySelector(selector) : document, { resultTypes: ['violations'] }), within);
  const found = result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || also.includes(v.id))
    .map((v) => `${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
  assert.deepEqual(found, [], `axe: ${state}`);
}

/** Calls the API as the page's own client. */
function asClient(page, method, route, body) {
  return page.evaluate(async ([m, r, b]) => {
    const answer = await fetch(r, {
      method: m,
      headers: { 'X-Client-Id': localStorage.getItem('velunor.client-id'), 'Content-Type': 'application/json' },
      body: b ? JSON.stringify(b) : undefined,
    });
    return answer.json();
  }, [method, route, body]);
}

test('at 390 px 13 cards in mixed states fit in 2500 px, each with its lead action; "Mehr" closes on Escape and outside clicks, one at a time', async () => {
  // Throttled, these run for minutes: they are still running when the test ends.
  const long = 'Slow Compact - Long Tone.mp3';
  if (!fs.existsSync(path.join(media, long))) makeTone(path.join(media, long), 900, 390);
  const own = await startSettingsServer('local');
  try {
    await withServer(own.url, async () => {
      const page = await openPage('downloads', { width: 390, height: 844 });
      try {
        const add = (urls, hold) => asClient(page, 'POST', '/api/downloads', { urls, kind: 'audio', fmt: 'mp3', quality: '192', auto_meta: false, hold });
        const jobs = () => asClient(page, 'GET', '/api/downloads');
        const count = (list, wanted) => list.filter((j) => j.status === wanted).length;
        await add([1, 2, 3].map((i) => `${platform.url(SONG_B)}?compact=${i}`), false);
        await add([platform.gone('/watch/compact-gone-1'), platform.gone('/watch/compact-gone-2')], false);
        await waitFor(async () => { const l = await jobs(); return count(l, 'done') === 3 && count(l, 'error') === 2; }, 'three done, two failed');
        const held = await add([...['r1', 'r2', 'c'].map((k) => `${platform.url(SONG_A)}?compact=${k}`),
          ...[1, 2, 3, 4, 5].map((i) => `${platform.url(long)}?compact=${i}`)], true);
        await waitFor(async () => count(await jobs(), 'ready') === 8, 'eight collected');
        const ids = held.map((j) => j.id);
        const act = (id, action) => asClient(page, 'POST', `/api/downloads/${id}/${action}`);
        for (const id of ids.slice(3, 7)) await act(id, 'start');
        await waitFor(async () => count(await jobs(), 'running') === 3, 'three running');
        // Behind three running downloads these wait: one is cancelled, one paused.
        await act(ids[2], 'start');
        await act(ids[2], 'cancel');
        await act(ids[7], 'start');
        await act(ids[7], 'pause');
        const wanted = { done: 3, error: 2, cancelled: 1, ready: 2, running: 3, queued: 1, paused: 1 };
        let seen = {};
        await waitFor(async () => {
          const l = await jobs();
          seen = Object.fromEntries(Object.keys(wanted).map((s) => [s, count(l, s)]));
          return l.length === 13 && Object.entries(wanted).every(([s, n]) => seen[s] === n);
        }, 'the mixed queue').catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(seen)}`); });

        const cards = jobList(page).getByRole('listitem');
        await waitFor(async () => (await cards.count()) === 13 && (await cards.filter({ hasText: 'Wartet' }).count()) === 1, 'thirteen cards');
        await page.screenshot({ path: path.join(shotDir, 'cards-13-390.png'), fullPage: true });
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        assert.ok(height <= 2500, `13 cards make a page of ${height} px at 390 px`);
        // One action on the card, the one that fits its state; the others wait in "Mehr".
        const lead = { Lädt: 'Pausieren', Wartet: 'Pausieren', Pausiert: 'Fortsetzen', Gesammelt: 'Starten', Fehler: 'Erneut versuchen', Fertig: 'Datei speichern', Abgebrochen: 'Erneut versuchen' };
        for (const card of await cards.all()) {
          const shown = await card.locator('.actions').getByRole('button').or(card.locator('.actions').getByRole('link')).allTextContents();
          assert.deepEqual(shown, [lead[await status(card)]], `the card "${await card.getByRole('heading').textContent()}"`);
        }

        // In queue order: 3 done, 2 failed, 2 collected, 1 cancelled, 3 running, 1 waiting, 1 paused.
        const first = cards.nth(8);
        const second = cards.nth(9);
        assert.deepEqual([await status(first), await status(second)], ['Lädt', 'Lädt']);
        const more = (card) => card.getByRole('button', { name: 'Mehr' });
        const expanded = () => page.locator('.jobs [aria-expanded="true"]').count();
        // Escape closes the menu and gives the focus back to its button.
        await more(second).click();
        await second.getByRole('button', { name: 'Abbrechen' }).waitFor();
        assert.equal(await more(second).getAttribute('aria-expanded'), 'true');
        await second.getByRole('button', { name: 'Abbrechen' }).focus();
        await page.keyboard.press('Escape');
        await waitFor(async () => (await second.getByRole('button', { name: 'Abbrechen' }).count()) === 0, 'closed by Escape');
        assert.equal(await more(second).getAttribute('aria-expanded'), 'false');
        assert.ok(await more(second).evaluate((button) => button === document.activeElement), 'focus back on "Mehr"');
        // Opening another closes the first: never two at once.
        await more(second).click();
        await more(first).click();
        assert.equal(await expanded(), 1);
        assert.equal(await more(first).getAttribute('aria-expanded'), 'true');
        assert.equal(await second.getByRole('button', { name: 'Abbrechen' }).count(), 0);
        // A click outside closes it, and the card under it is reachable again.
        await page.getByRole('heading', { name: 'Warteschlange' }).click();
        assert.equal(await expanded(), 0);
        await more(second).click({ trial: true });
        // The last card's menu opens upward when the window has no room below it.
        const last = cards.last();
        await last.evaluate((card) => card.scrollIntoView({ block: 'end' }));
        await more(last).click();
        const [panel, button] = await Promise.all([
          last.locator('.menu').boundingBox(),
          more(last).boundingBox(),
        ]);
        assert.ok(panel.y + panel.height <= button.y && panel.y >= 0, `menu above its button (${JSON.stringify({ panel, button })})`);
        await page.keyboard.press('Escape');

        // Pictures of the list with an open menu, wide and narrow, light and dark; axe on each.
        for (const [width, height_] of [[1280, 900], [390, 844]]) {
          for (const scheme of ['light', 'dark']) {
            await page.setViewportSize({ width, height: height_ });
            await page.emulateMedia({ colorScheme: scheme });
            await jobList(page).evaluate((list) => list.scrollIntoView({ block: 'start' }));
            await more(second).click();
            await page.waitForTimeout(200);
            await page.screenshot({ path: path.join(shotDir, `cards-menu-${width}-${scheme}.png`) });
            await assertAccessible(page, `open menu ${width}/${scheme}`);
            await page.keyboard.press('Escape');
          }
        }
      } finally {
        await page.close();
      }
    });
  } finally {
    own.child.kill('SIGTERM');
  }
  assertNoProblems();
});

test('a picked file starts with the target most people want, and the last choice of its kind wins next time', async () => {
  const page = await openPage('konvertieren');
  await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('velunor.convert-target-')).forEach((k) => localStorage.removeItem(k)));
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  const files = { 'Film.mp4': 'mp3', 'Film.mkv': 'mp4', 'Ton.wav': 'mp3', 'Tabelle.xlsx': 'pdf', 'Brief.docx': 'pdf', 'Folien.pptx': 'pdf', 'Bild.png': 'jpg', 'Scan.pdf': 'docx' };
  const dir = path.join(root, 'defaults');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(media, SILENT), path.join(dir, 'Film.mp4'));
  for (const name of Object.keys(files).slice(1)) fs.writeFileSync(path.join(dir, name), 'nur ausgewählt, nie gesendet');
  const pick = (names) => page.locator('#cv-files').setInputFiles(names.map((n) => path.join(dir, n)));
  const picked = page.getByRole('list', { name: 'Ausgewählte Dateien' }).getByRole('listitem');
  const row = (name) => picked.filter({ hasText: name });
  await pick(Object.keys(files));
  await waitFor(async () => (await picked.count()) === Object.keys(files).length, 'all picked');
  const chosen = {};
  for (const name of Object.keys(files)) chosen[name] = await row(name).getByLabel('Ziel').inputValue();
  assert.deepEqual(chosen, files);
  await assertAccessible(page, 'selected files');
  // The button's name starts with its visible word and names the file.
  await row('Bild.png').getByRole('button', { name: 'Entfernen: Bild.png', exact: true }).click();
  await waitFor(async () => (await row('Bild.png').count()) === 0, 'Bild.png taken out');

  // A choice is kept per kind: the next video starts with it, audio keeps its own.
  await row('Film.mkv').getByLabel('Ziel').selectOption('webm');
  await row('Tabelle.xlsx').getByLabel('Ziel').selectOption('xlsx');
  await page.getByRole('button', { name: 'Auswahl leeren' }).click();
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await pick(['Film.mp4', 'Ton.wav', 'Tabelle.xlsx', 'Brief.docx']);
  await waitFor(async () => (await picked.count()) === 4, 'picked again');
  assert.equal(await row('Film.mp4').getByLabel('Ziel').inputValue(), 'webm');
  assert.equal(await row('Ton.wav').getByLabel('Ziel').inputValue(), 'mp3');
  assert.equal(await row('Tabelle.xlsx').getByLabel('Ziel').inputValue(), 'xlsx');
  assert.equal(await row('Brief.docx').getByLabel('Ziel').inputValue(), 'pdf');
  await page.getByRole('button', { name: 'Auswahl leeren' }).click();
  await page.close();
  assertNoProblems();
});

test('the website with ad slots passes axe, the ads inside labelled landmarks', async () => {
  const own = await startSettingsServer('server', {
    ads: { enabled: true, slots: { top: 'Anzeige für einen Test', bottom: { text: 'Noch eine Anzeige', url: 'https://werbung.example/' } } },
  });
  try {
    await withServer(own.url, async () => {
      for (const [width, height, scheme] of [[1280, 900, 'light'], [390, 844, 'dark']]) {
        const page = await openPage('downloads', { width, height });
        try {
          await page.emulateMedia({ colorScheme: scheme });
          await page.getByRole('complementary', { name: 'Werbung oben' }).getByText('Anzeige für einen Test').waitFor();
          await page.getByRole('complementary', { name: 'Werbung unten' }).getByRole('link', { name: 'Noch eine Anzeige' }).waitFor();
          await page.screenshot({ path: path.join(shotDir, `ads-${width}-${scheme}.png`), fullPage: true });
          await assertAccessible(page, `server mode with ads ${width}/${scheme}`, { also: ['region'] });
        } finally {
          await page.close();
        }
      }
    });
  } finally {
    own.child.kill('SIGTERM');
  }
  assertNoProblems();
});


// ---- the public website: its first view, a refused paste, a restart ----------------

const PUBLIC_PAGES = {
  imprint_url: 'https://betreiber.example/impressum',
  privacy_url: 'https://betreiber.example/datenschutz',
  download_program_url: 'https://velunor.example/download',
};

/** The website (server mode) on `port` (0: any) over the folder `own`; answers { child, port }. */
async function startWebsite(own, port = 0) {
  const data = path.join(own, 'data');
  fs.mkdirSync(data, { recursive: true });
  fs.mkdirSync(path.join(own, 'home'), { recursive: true });
  // The engine update check goes to a closed port: nothing leaves the machine.
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ package_index: 'http://127.0.0.1:9/pypi', ...PUBLIC_PAGES }));
  const env = { ...process.env, KORVANT_MODE: 'server', KORVANT_DATA: data, KORVANT_FILE_TTL_HOURS: '4', HOME: path.join(own, 'home') };
  delete env.KORVANT_OUTPUT;
  const child = spawn(serverBinary, ['--port', String(port), '--threads', '8'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const bound = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/[^ ]*:(\d+)\//.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`website ended with ${code}:\n${out}\n${log}`)));
  });
  return { child, port: bound };
}

function stopWebsite(child) {
  return new Promise((resolve) => {
    child.removeAllListeners('exit');
    if (child.exitCode !== null) return resolve();
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
}

/** The problems recorded so far, without those that `expected` matches. */
function problemsBut(expected) {
  return problems.splice(0).filter((p) => !expected.some((re) => re.test(p)));
}

test('the website\'s first view names its platforms, limits and keep time from /api/config, and links imprint and privacy', async () => {
  const own = fs.mkdtempSync(path.join(root, 'website-'));
  const site = await startWebsite(own);
  const url = `http://127.0.0.1:${site.port}`;
  const found = [];
  try {
    await withServer(url, async () => {
      for (const [width, height] of [[1280, 900], [390, 844]]) {
        for (const scheme of ['light', 'dark']) {
          const page = await openPage('downloads', { width, height });
          await page.emulateMedia({ colorScheme: scheme });
          const config = await page.evaluate(async () => (await fetch('/api/config')).json());
          const facts = page.getByRole('region', { name: 'So funktioniert die Website' });
          const text = await facts.textContent();
          for (const name of config.platforms) assert.ok(text.includes(name), `platform ${name} in: ${text}`);
          const { limits } = config;
          assert.deepEqual(config.platforms, ['YouTube', 'SoundCloud', 'Instagram', 'TikTok']);
          for (const part of [
            `bis zu ${limits.links_per_add} Links auf einmal`,
            `höchstens ${limits.open_downloads} offene Downloads gleichzeitig`,
            `die ersten ${limits.playlist_max} Einträge`,
            `höchstens ${limits.max_duration_minutes / 60} Stunden lang`,
            `höchstens ${limits.max_filesize_mb / 1024} GB groß`,
            `bleiben ${limits.file_ttl_hours} Stunden auf dem Server`,
          ]) assert.ok(text.includes(part), `"${part}" in: ${text}`);
          assert.equal(limits.file_ttl_hours, 4);
          const foot = await page.locator('#mode-note').textContent();
          assert.ok(foot.includes('bleiben 4 Stunden') && !foot.includes('einige Stunden'), foot);
          assert.equal(await facts.getByRole('link', { name: 'das Programm zum Download' }).getAttribute('href'), config.download_program_url);
          const legal = page.getByRole('navigation', { name: 'Rechtliches' });
          assert.equal(await legal.getByRole('link', { name: 'Impressum' }).getAttribute('href'), PUBLIC_PAGES.imprint_url);
          assert.equal(await legal.getByRole('link', { name: 'Datenschutz' }).getAttribute('href'), PUBLIC_PAGES.privacy_url);
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width}`);
          await page.waitForTimeout(200);
          await page.screenshot({ path: path.join(shotDir, `website-${width}-${scheme}.png`), fullPage: true });
          await page.evaluate(axeSource);
          const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
          for (const v of result.violations) {
            if (v.impact === 'serious' || v.impact === 'critical') found.push(`${width}/${scheme}: ${v.id} ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
          }
          await page.close();
          // An unknown address gets the interface's page with the way back.
          const missing = await context.newPage();
          await missing.setViewportSize({ width, height });
          await missing.emulateMedia({ colorScheme: scheme });
          const answer = await missing.goto(`${url}/alte/seite`);
          assert.equal(answer.status(), 404);
          await missing.getByRole('heading', { name: 'Seite nicht gefunden' }).waitFor();
          await missing.screenshot({ path: path.join(shotDir, `not-found-${width}-${scheme}.png`), fullPage: true });
          await missing.getByRole('link', { name: 'Zur Startseite' }).click();
          await missing.waitForSelector('body[data-ready="true"]');
          assert.equal(new URL(missing.url()).pathname, '/');
          await missing.close();
        }
      }
    });
  } finally {
    await stopWebsite(site.child);
  }
  assert.deepEqual(found, []);
  assertNoProblems();
});

test('a paste of an allowed and a refused link on the website names the refused one and links the program', async () => {
  const own = fs.mkdtempSync(path.join(root, 'website-'));
  const site = await startWebsite(own);
  try {
    await withServer(`http://127.0.0.1:${site.port}`, async () => {
      const page = await openPage();
      await page.getByText('Noch keine Downloads.').waitFor();
      await addLinks(page, 'https://www.youtube.com/watch?v=abc123 https://example.org/clip');
      const alert = page.locator('.add-form .form-error');
      await alert.getByText('Dieser Link geht hier nicht: https://example.org/clip').waitFor();
      const text = await alert.textContent();
      assert.ok(text.startsWith('Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und TikTok. Für andere Seiten gibt es das Programm zum Download.'), text);
      assert.ok(!text.includes('nicht: https://www.youtube.com'), text);
      assert.equal(await alert.getByRole('link', { name: 'Programm herunterladen' }).getAttribute('href'), PUBLIC_PAGES.download_program_url);
      assert.equal(await page.getByLabel('Links einfügen').inputValue(), 'https://www.youtube.com/watch?v=abc123 https://example.org/clip', 'the paste stays to be corrected');
      assert.deepEqual(await serverJobs(page), []);
      for (const [width, height] of [[1280, 900], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: path.join(shotDir, `website-refused-${width}-light.png`) });
      }
      await page.close();
    });
  } finally {
    await stopWebsite(site.child);
  }
  assert.deepEqual(problemsBut([/^HTTP 400: .*\/api\/downloads$/, /status of 400/]), []);
});

test('after a restart of the website „Keine Verbindung“ and the form error clear and „Verbindung wiederhergestellt“ shows within 5 s', async () => {
  const own = fs.mkdtempSync(path.join(root, 'website-'));
  let site = await startWebsite(own);
  try {
    await withServer(`http://127.0.0.1:${site.port}`, async () => {
      const page = await openPage();
      await page.getByText('Noch keine Downloads.').waitFor();
      await stopWebsite(site.child);
      const notice = page.locator('#notice');
      await waitFor(async () => (await notice.isVisible()) && (await notice.textContent()) === 'Keine Verbindung zum Server.', 'the red notice', 20000);
      assert.match(await notice.getAttribute('class'), /notice-error/);
      // An add while the server is away leaves its error in the form.
      await addLinks(page, 'https://example.org/a https://example.org/b');
      const formError = page.locator('.add-form .form-error');
      await formError.getByText('Keine Verbindung zum Server.').waitFor();
      await page.screenshot({ path: path.join(shotDir, 'website-offline-1280-light.png') });
      // Back on the same port and data: the state is waited for with the limit itself.
      site = await startWebsite(own, site.port);
      await page.waitForFunction(() => {
        const box = document.getElementById('notice');
        const outage = Array.from(document.querySelectorAll('.form-error')).some((e) => !e.hidden && /Keine Verbindung/.test(e.textContent));
        return !box.hidden && box.textContent === 'Verbindung wiederhergestellt' && !outage;
      }, null, { timeout: 5000 });
      assert.doesNotMatch(await notice.getAttribute('class'), /notice-error/);
      await page.screenshot({ path: path.join(shotDir, 'website-back-1280-light.png') });
      await page.close();
    });
  } finally {
    await stopWebsite(site.child);
  }
  assert.deepEqual(problemsBut([/ERR_CONNECTION_REFUSED/]), []);
});

// ---- albums in the tag editor ------------------------------------------------------

test('three files open as an album: shared fields, „(verschieden)“, numbering by order, „Alle speichern“ per row', async () => {
  const songs = [['Erster Klang', 'Anna Nord'], ['Zweiter Klang', 'Ben Süd'], ['Dritter Klang', 'Cleo West']];
  const files = songs.map(([title, artist], i) => {
    const file = path.join(root, `album-${i + 1}.mp3`);
    ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${300 + 100 * i}:duration=2`, '-metadata', `title=${title}`, '-metadata', `artist=${artist}`,
      '-metadata', `album_artist=${artist}`, '-metadata', 'album=Gleiches Album', file]);
    return file;
  });
  const stored = (name) => {
    const meta = path.join(dataDir, 'work', 'meta');
    for (const sid of fs.readdirSync(meta)) {
      if (fs.existsSync(path.join(meta, sid, name))) return path.join(meta, sid, name);
    }
    return '';
  };
  const page = await openPage('tags');
  let locked = '';
  try {
    await page.locator('#tg-file').setInputFiles(files);
    const rows = page.getByRole('table').locator('tbody tr');
    await waitFor(async () => (await rows.count()) === 3, 'three rows');
    assert.equal(await page.getByRole('heading', { name: 'Album: 3 Dateien' }).count(), 1);
    // Shared values are shown, differing ones are not guessed.
    assert.equal(await page.locator('#al-album').inputValue(), 'Gleiches Album');
    assert.equal(await page.locator('#al-albumartist').inputValue(), '');
    assert.equal(await page.locator('#al-albumartist').getAttribute('placeholder'), '(verschieden)');
    assert.equal(await page.getByLabel('Interpret: album-2.mp3').inputValue(), 'Ben Süd');

    // The last file to the top, by keyboard.
    await page.getByRole('button', { name: 'Nach oben: album-3.mp3' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Nach unten: album-3.mp3');
    assert.deepEqual(await rows.locator('.album-name').allTextContents(), ['album-3.mp3', 'album-1.mp3', 'album-2.mp3']);
    await page.getByRole('button', { name: 'Titelnummern nach Reihenfolge' }).click();
    assert.equal(await page.getByLabel('Titelnummer: album-3.mp3').inputValue(), '1/3');
    assert.equal(await page.getByLabel('Titelnummer: album-2.mp3').inputValue(), '3/3');
    await page.locator('#al-album').fill('Neues Album');
    await page.locator('#al-cover-file').setInputFiles(path.join(root, 'art.jpg'));
    await page.getByLabel('Dateien nach Namensmuster umbenennen').check();
    await page.locator('#al-pattern').fill('{track} {title}');
    await page.getByText('Neuer Name: 01 Dritter Klang.mp3').waitFor();
    // A track number no format keeps stops the save at its field.
    await page.getByLabel('Titelnummer: album-1.mp3').fill('5/3');
    await page.getByRole('button', { name: 'Alle speichern' }).click();
    await page.getByText('album-1.mp3: Titelnummer: 5 ist größer als die Anzahl 3.').waitFor();
    await page.getByLabel('Titelnummer: album-1.mp3').fill('2/3');

    // The middle file cannot be written; the others are saved all the same.
    // Root writes through mode 0444; only the immutable mark stops it, and a file
    // system or container may not allow that mark: then all three are saved.
    locked = stored('album-1.mp3');
    fs.chmodSync(locked, 0o444);
    if (process.getuid?.() === 0) {
      try {
        execFileSync('chattr', ['+i', locked], { stdio: 'ignore' });
      } catch {
        fs.chmodSync(locked, 0o644);
        locked = null;
      }
    }
    await page.getByRole('button', { name: 'Alle speichern' }).click();
    if (locked) {
      await page.getByText('2 von 3 Dateien gespeichert, 1 mit Fehler – siehe Tabelle.').waitFor({ timeout: 60000 });
      assert.deepEqual(await rows.locator('.album-state').allTextContents(),
        ['Gespeichert', 'Speichern fehlgeschlagen: Die Datei ist schreibgeschützt', 'Gespeichert']);
      assert.deepEqual(await rows.locator('.album-name').allTextContents(), ['01 Dritter Klang.mp3', 'album-1.mp3', '03 Zweiter Klang.mp3']);
    } else {
      await page.waitForFunction(() => [...document.querySelectorAll('.album-state')].every((cell) => cell.textContent === 'Gespeichert'), null, { timeout: 60000 });
    }
    for (const [name, track, artist] of [['01 Dritter Klang.mp3', '1/3', 'Cleo West'], ['03 Zweiter Klang.mp3', '3/3', 'Ben Süd']]) {
      const tags = tagsOf(stored(name));
      assert.equal(tags.album, 'Neues Album');
      assert.equal(tags.track, track);
      assert.equal(tags.artist, artist);
      assert.equal(tags.album_artist, artist, 'a differing album artist stays each file\'s own');
    }
    if (locked) assert.equal(tagsOf(locked).album, 'Gleiches Album');

    for (const [width, height] of [[1280, 900], [390, 844]]) {
      for (const scheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme: scheme });
        await page.waitForTimeout(200);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no sideways scrolling at ${width}`);
        // The cover's buttons stay in the cover's column.
        const column = await page.locator('form.album .cover-box').boundingBox();
        const reset = await page.locator('form.album').getByRole('button', { name: 'Cover-Änderung verwerfen' }).boundingBox();
        assert.ok(reset.x + reset.width <= column.x + column.width + 0.5, `the reset button fits its column at ${width}`);
        // On a phone the search comes first, before the fields.
        const search = await page.getByRole('heading', { name: 'Albumdaten suchen' }).boundingBox();
        const fields = await page.locator('#al-album').boundingBox();
        assert.equal(search.y < fields.y, width === 390, `search placed at ${width}`);
        await page.screenshot({ path: path.join(shotDir, `album-${width}-${scheme}.png`), fullPage: true });
        await page.evaluate(axeSource);
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id} ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
        assert.deepEqual(serious, [], `axe at ${width} ${scheme}`);
      }
    }
  } finally {
    if (locked && process.getuid?.() === 0) execFileSync('chattr', ['-i', locked]);
    await page.close();
  }
  // The refused save of the locked file is the one failure this test asks for.
  const refusedSave = /(status of 400|^HTTP 400:).*\/api\/meta\/[0-9a-f]+\/save\)?$/;
  const found = problems.splice(0).filter((p) => !refusedSave.test(p));
  assert.deepEqual(found, []);
});

test('finished downloads chosen together open as an album, and the album search fills every file', async () => {
  const page = await openPage('downloads');
  const known = new Set((await serverJobs(page)).map((j) => j.id));
  // Started at once, whatever an earlier test left chosen.
  await page.getByLabel('Erst sammeln, dann starten').uncheck();
  await addLinks(page, `${platform.url(SONG_A)}?album=1\n${platform.url(SONG_B)}?album=1`, { twice: true });
  const fresh = await waitFor(async () => {
    const jobs = (await serverJobs(page)).filter((j) => !known.has(j.id));
    return jobs.length === 2 && jobs.every((j) => j.status === 'done') && jobs;
  }, 'two new downloads done');
  // The view lists the finished downloads the page knows when it is shown.
  await waitFor(async () => {
    await page.getByRole('link', { name: 'Downloads' }).click();
    await page.getByRole('link', { name: 'Tags bearbeiten' }).click();
    return (await page.locator('.album-pick input').evaluateAll((boxes, ids) => ids.every((id) => boxes.some((b) => b.value === id)), fresh.map((j) => j.id)));
  }, 'the new downloads offered');
  await page.getByText('Mehrere fertige Downloads als Album öffnen').click();
  for (const job of fresh) await page.locator(`.album-pick input[value="${job.id}"]`).check();
  await page.getByRole('button', { name: 'Als Album öffnen' }).click();
  const rows = page.getByRole('table').locator('tbody tr');
  await waitFor(async () => (await rows.count()) === 2, 'two rows');
  await page.getByText('2 Dateien werden im Download-Ordner bearbeitet.').waitFor();

  await page.getByRole('button', { name: 'Album suchen' }).click();
  const albums = page.getByRole('list', { name: 'Gefundene Alben' }).getByRole('listitem');
  await waitFor(async () => (await albums.count()) === 3, 'an album for each catalogue answer');
  await page.getByRole('button', { name: 'Für alle übernehmen: Daybreak – Nova Lights' }).click();
  assert.equal(await page.locator('#al-album').inputValue(), 'Daybreak');
  assert.equal(await page.locator('#al-albumartist').inputValue(), 'Nova Lights');
  assert.equal(await page.locator('#al-genre').inputValue(), 'Pop');
  assert.match(await page.locator('#al-year').inputValue(), /^2019/);
  // The title and track come only where the catalogue found the file in this album.
  const nova = rows.filter({ hasText: 'Nova' });
  const harbor = rows.filter({ hasText: 'Calm' });
  const harborTitle = await harbor.locator('input').first().inputValue();
  assert.equal(await nova.locator('input').first().inputValue(), 'Morning Run');
  assert.match(await nova.locator('input').nth(2).inputValue(), /^3(\/\d+)?$/);
  await page.getByRole('button', { name: 'Alle speichern' }).click();
  await page.getByText('Alle 2 Dateien gespeichert.').waitFor({ timeout: 60000 });
  assert.deepEqual(await rows.locator('.album-state').allTextContents(), ['Gespeichert', 'Gespeichert']);
  const saved = (await serverJobs(page)).filter((j) => fresh.some((f) => f.id === j.id));
  const tags = Object.fromEntries(saved.map((j) => [j.title.includes('Nova') ? 'nova' : 'harbor', tagsOf(path.join(outDir, j.filename))]));
  assert.equal(tags.nova.album, 'Daybreak');
  assert.equal(tags.nova.title, 'Morning Run');
  assert.equal(tags.harbor.album, 'Daybreak');
  assert.equal(tags.harbor.title, harborTitle);
  await page.close();
  assertNoProblems();
});
