// The interface's main-thread work with a long queue, in headless Chromium against
// the real server: 150 downloads of a throttled local file, three of them running.
//
//   node bench/ui.mjs <velunor-server> [jobs]
//
// Prints one line per figure, "name<TAB>value<TAB>unit":
//   poll_p50, poll_p95, poll_max   main-thread task time of one poll cycle (from one
//                                  request of the list to the next), in ms, over 30 polls
//   poll_cpu_p50, poll_cpu_p95     the main thread's processor time in those cycles
//   long_tasks                     tasks over 50 ms during those polls
//   start_poll                     the cycle of the first poll after "Alle starten", ms
//   start_poll_cpu, start_poll_script, start_poll_layout   its processor time, script
//                                  time and style + layout time, ms
//   pause_visible                  from the click on "Alle pausieren" until every card
//                                  that waited shows "Pausiert" and a frame followed, ms
//   pause_cards                    how many cards waited then
// Times come from the DevTools protocol's Performance.getMetrics (TaskDuration,
// ThreadTime, ScriptDuration, LayoutDuration, RecalcStyleDuration), taken at each
// list request. On a busy machine task times stretch with the waits for a core;
// the processor time shows the work itself.
//
// For looking closer: UI_BENCH_DETAIL=1 prints every metric's median a poll and
// each cycle's time on standard error, UI_BENCH_TRACE=<file> writes a trace of
// three seconds of polling (chrome://tracing, Perfetto), UI_BENCH_CSS='<rules>'
// adds a style sheet to try a change of the page's CSS.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const [serverBinary, jobsArg] = process.argv.slice(2);
if (!serverBinary) {
  console.error('usage: node bench/ui.mjs <velunor-server> [jobs]');
  process.exit(2);
}
const JOBS = Number(jobsArg) || 150;
const POLLS = 30;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velunor-ui-bench-'));
const song = path.join(root, 'Long Song.mp3');
// Five minutes at 128 kbit/s sent at 30 kB/s: the three running downloads outlast the run.
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=300', '-b:a', '128k', song]);
const size = fs.statSync(song).size;
const RATE = 30000;

const media = http.createServer((req, res) => {
  let start = 0;
  let end = size - 1;
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (m) {
    if (m[1]) start = Number(m[1]);
    if (m[2]) end = Math.min(Number(m[2]), size - 1);
  }
  res.writeHead(m ? 206 : 200, {
    'Content-Type': 'audio/mpeg',
    'Accept-Ranges': 'bytes',
    'Content-Length': end - start + 1,
    ...(m ? { 'Content-Range': `bytes ${start}-${end}/${size}` } : {}),
  });
  if (req.method === 'HEAD') return res.end();
  const fd = fs.openSync(song, 'r');
  const chunk = Buffer.alloc(8192);
  let position = start;
  const pump = () => {
    if (res.destroyed || position > end) {
      fs.closeSync(fd);
      if (!res.destroyed) res.end();
      return;
    }
    const n = fs.readSync(fd, chunk, 0, Math.min(chunk.length, end - position + 1), position);
    position += n;
    res.write(chunk.subarray(0, n));
    setTimeout(pump, Math.round((n * 1000) / RATE));
  };
  res.on('close', () => { position = end + 1; });
  pump();
});
await new Promise((resolve) => media.listen(0, '127.0.0.1', resolve));
const mediaUrl = `http://127.0.0.1:${media.address().port}/media/Long%20Song.mp3`;

for (const dir of ['data', 'out', 'home']) fs.mkdirSync(path.join(root, dir));
const server = spawn(serverBinary, ['--port', '0'], {
  env: { ...process.env, KORVANT_MODE: 'local', KORVANT_DATA: path.join(root, 'data'), KORVANT_OUTPUT: path.join(root, 'out'), HOME: path.join(root, 'home') },
  stdio: ['ignore', 'pipe', 'ignore'],
});
const port = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    const m = /http:\/\/[^ ]*:(\d+)\//.exec(out);
    if (m) resolve(Number(m[1]));
  });
  server.on('exit', (code) => reject(new Error(`server ended with ${code}`)));
});
const base = `http://127.0.0.1:${port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
});

async function waitFor(check, what, timeout = 300000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`timed out waiting for ${what}`);
}
const median = (v) => quantile(v, 0.5);
function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}
const print = (name, value, unit = 'ms') => console.log(`${name}\t${value.toFixed ? value.toFixed(1) : value}\t${unit}`);

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: 'de-DE' });
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  await page.goto(`${base}/#downloads`);
  if (process.env.UI_BENCH_CSS) await page.addStyleTag({ content: process.env.UI_BENCH_CSS });
  await page.waitForSelector('body[data-ready="true"]');
  const serverJobs = () => page.evaluate(async () => {
    const id = localStorage.getItem('velunor.client-id');
    return (await fetch('/api/downloads', { headers: { 'X-Client-Id': id } })).json();
  });
  const links = Array.from({ length: JOBS }, (_, i) => `${mediaUrl}?n=${i}`).join('\n');
  await page.evaluate(async (urls) => {
    const id = localStorage.getItem('velunor.client-id');
    await fetch('/api/downloads', { method: 'POST', headers: { 'X-Client-Id': id, 'Content-Type': 'application/json' }, body: JSON.stringify({ urls: [urls], hold: true, auto_meta: false }) });
  }, links);
  await waitFor(async () => (await serverJobs()).filter((j) => j.status === 'ready').length === JOBS, `${JOBS} jobs ready`);
  await waitFor(async () => (await page.locator('.jobs .badge-ready').count()) === JOBS, `${JOBS} cards`);

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value * 1000]));
  // Each request of the list opens a poll cycle; the metrics at the next request
  // close it.
  let onPoll = null;
  page.on('request', (request) => {
    if (request.method() === 'GET' && new URL(request.url()).pathname === '/api/downloads' && onPoll) onPoll();
  });
  const nextPolls = (n) => new Promise((resolve) => {
    const marks = [];
    onPoll = async () => {
      marks.push(metrics());
      if (marks.length === n) {
        onPoll = null;
        resolve(Promise.all(marks));
      }
    };
  });

  // The first poll after "Alle starten": from the click to the request after the one it causes.
  const before = await metrics();
  const polls = nextPolls(2);
  await page.getByRole('button', { name: 'Alle starten' }).click();
  const [, after] = await polls;
  print('start_poll', after.TaskDuration - before.TaskDuration);
  print('start_poll_script', after.ScriptDuration - before.ScriptDuration);
  print('start_poll_cpu', after.ThreadTime - before.ThreadTime);
  print('start_poll_layout', after.LayoutDuration + after.RecalcStyleDuration - before.LayoutDuration - before.RecalcStyleDuration);

  await waitFor(async () => (await serverJobs()).filter((j) => j.status === 'running').length >= 3, 'three running');
  await page.evaluate(() => { window.longTasks = []; });
  const marks = await nextPolls(POLLS + 1);
  const work = marks.slice(1).map((m, i) => m.TaskDuration - marks[i].TaskDuration);
  if (process.env.UI_BENCH_DETAIL) {
    for (const name of Object.keys(marks[0])) {
      const d = marks.slice(1).map((m, i) => m[name] - marks[i][name]);
      console.error(name, median(d).toFixed(2));
    }
    console.error('per poll', work.map((w) => w.toFixed(1)).join(' '));
  }
  print('poll_p50', median(work));
  print('poll_p95', quantile(work, 0.95));
  print('poll_max', Math.max(...work));
  // The main thread's processor time: what the work costs when the machine is busy
  // with other things and task times stretch.
  const cpu = marks.slice(1).map((m, i) => m.ThreadTime - marks[i].ThreadTime);
  print('poll_cpu_p50', median(cpu));
  print('poll_cpu_p95', quantile(cpu, 0.95));
  print('long_tasks', (await page.evaluate(() => window.longTasks.filter((d) => d > 50).length)), 'count');

  if (process.env.UI_BENCH_TRACE) {
    await browser.startTracing(page, { path: process.env.UI_BENCH_TRACE, categories: ['devtools.timeline', 'blink', 'cc', 'disabled-by-default-devtools.timeline'] });
    await new Promise((r) => setTimeout(r, 3000));
    await browser.stopTracing();
  }
  const waiting = await page.locator('.jobs .badge-queued').count();
  await page.evaluate((expected) => {
    const button = Array.from(document.querySelectorAll('button')).find((b) => b.textContent === 'Alle pausieren');
    window.pauseVisible = new Promise((resolve) => {
      let t0 = 0;
      const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
      const check = () => {
        if (document.querySelectorAll('.jobs .badge-paused').length < expected) return false;
        observer.disconnect();
        done();
        return true;
      };
      const observer = new MutationObserver(check);
      button.addEventListener('click', () => {
        t0 = performance.now();
        observer.observe(document.querySelector('.jobs'), { subtree: true, childList: true, characterData: true, attributes: true });
      }, { capture: true, once: true });
    });
  }, waiting);
  await page.getByRole('button', { name: 'Alle pausieren' }).click();
  print('pause_visible', await page.evaluate(() => window.pauseVisible));
  print('pause_cards', waiting, 'cards');
} finally {
  await browser.close();
  // The server saves the queue as it stops: the folder goes once it has ended.
  const ended = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await ended;
  media.closeAllConnections();
  media.close();
  fs.rmSync(root, { recursive: true, force: true });
}
