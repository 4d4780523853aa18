// Outside services for the browser tests, all on 127.0.0.1: a media platform that
// serves files made with ffmpeg (Range requests, a throttle, pages whose JSON-LD
// names the item, and pages that are gone), the two music catalogues, and an HTTPS
// picture server under a CA made for the run.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

function listen(server) {
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

/** Runs ffmpeg quietly; throws with its error output on failure. */
export function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

export function makeTone(file, seconds, frequency, bitrate = '128k') {
  ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}`, '-ac', '2', '-b:a', bitrate, file]);
}

/**
 * The media platform. Files live in `dir` and are served under /media/<name>;
 * names that match `slow` are sent at `slowRate` bytes per second, all others at
 * `fastRate`, so that progress is visible and a pause meets a running download.
 * Every Range header is written down.
 */
export async function startPlatform(dir, { fastRate = 400000, slowRate = 120000, slow = /^Slow/ } = {}) {
  const ranges = [];
  const cookies = [];
  const pages = new Map();
  const gone = new Set();
  const feeds = new Map();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (gone.has(url.pathname)) {
      res.writeHead(404, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<html><head><title>Not Found</title></head><body><h1>Not Found</h1></body></html>');
      return;
    }
    if (feeds.has(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'application/rss+xml; charset=utf-8' });
      res.end(feeds.get(url.pathname));
      return;
    }
    if (pages.has(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pages.get(url.pathname));
      return;
    }
    const match = /^\/media\/([^/]+)$/.exec(url.pathname);
    const name = match ? decodeURIComponent(match[1]) : '';
    const file = path.join(dir, name);
    if (!name || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    if (req.headers.cookie) cookies.push({ name, cookie: req.headers.cookie });
    const size = fs.statSync(file).size;
    let start = 0;
    let end = size - 1;
    const range = req.headers.range;
    if (range) {
      ranges.push({ name, range });
      const m = /^bytes=(\d*)-(\d*)$/.exec(range);
      if (m) {
        if (m[1]) start = Number(m[1]);
        if (m[2]) end = Math.min(Number(m[2]), size - 1);
      }
      if (start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` });
        res.end();
        return;
      }
    }
    const headers = {
      'Content-Type': name.endsWith('.mp3') ? 'audio/mpeg' : name.endsWith('.wav') ? 'audio/wav' : 'video/mp4',
      'Accept-Ranges': 'bytes',
      'Content-Length': end - start + 1,
    };
    if (range) headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const rate = slow.test(name) ? slowRate : fastRate;
    const fd = fs.openSync(file, 'r');
    let position = start;
    const chunk = Buffer.alloc(16384);
    const pump = () => {
      if (res.destroyed || position > end) {
        fs.closeSync(fd);
        if (!res.destroyed) res.end();
        return;
      }
      const n = fs.readSync(fd, chunk, 0, Math.min(chunk.length, end - position + 1), position);
      position += n;
      res.write(chunk.subarray(0, n));
      setTimeout(pump, Math.round((n * 1000) / rate));
    };
    res.on('close', () => { position = end + 1; });
    pump();
  });
  server.keepAliveTimeout = 1000;
  const port = await listen(server);
  const base = `http://127.0.0.1:${port}`;
  return {
    url: (name) => `${base}/media/${encodeURIComponent(name)}`,
    pageUrl: (p) => `${base}${p}`,
    /** A video page whose JSON-LD names the item as given. */
    page(p, title, mediaName) {
      const ld = { '@context': 'https://schema.org', '@type': 'VideoObject', name: title, contentUrl: `${base}/media/${encodeURIComponent(mediaName)}` };
      pages.set(p, `<html><head><title>Video</title><script type="application/ld+json">${JSON.stringify(ld).replace(/</g, '\\u003c')}</script></head><body></body></html>`);
    },
    /** An RSS feed of [title, media name] items, which the engine lists as a playlist. */
    feed(p, title, items) {
      const esc = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;');
      const entries = items.map(([name, mediaName]) => {
        const size = fs.statSync(path.join(dir, mediaName)).size;
        return `<item><title>${esc(name)}</title><guid>${esc(mediaName)}</guid><enclosure url="${base}/media/${encodeURIComponent(mediaName)}" length="${size}" type="audio/mpeg"/></item>`;
      });
      feeds.set(p, `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>${esc(title)}</title><link>${base}/</link><description>x</description>${entries.join('')}</channel></rss>`);
      return `${base}${p}`;
    },
    /** A link to an item that was taken down: its page answers 404. */
    gone(p) {
      gone.add(p);
      return `${base}${p}`;
    },
    ranges: (name) => ranges.filter((r) => r.name === name).map((r) => r.range),
    /** The Cookie headers sent for a media file. */
    cookies: (name) => cookies.filter((c) => c.name === name).map((c) => c.cookie),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

/** A CA and a server certificate for localhost, made with openssl for this run. */
export function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const f = (name) => path.join(dir, name);
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Velunor Test CA', '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', f('server.key'), '-out', f('server.csr')]);
  fs.writeFileSync(f('ext.cnf'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-days', '2', '-out', f('server.pem'), '-extfile', f('ext.cnf')]);
  return { ca: f('ca.pem'), key: f('server.key'), cert: f('server.pem') };
}

/** Serves the pictures of `files` (path → file) over HTTPS as localhost. */
export async function startPictures(certs, files) {
  const server = https.createServer({ key: fs.readFileSync(certs.key), cert: fs.readFileSync(certs.cert) }, (req, res) => {
    const file = files[new URL(req.url, 'https://localhost').pathname];
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'image/jpeg' });
    res.end(fs.readFileSync(file));
  });
  const port = await listen(server);
  return { url: (p) => `https://localhost:${port}${p}`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * The two catalogues. A song is found when its title's first word occurs in the
 * search term, roughly as loose as a real catalogue.
 */
export async function startCatalogues(songs) {
  const found = (term) => {
    const words = term.toLowerCase();
    return songs.filter((s) => words.includes(s.title.toLowerCase().split(/\s+/)[0]));
  };
  const json = (res, body) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const itunes = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/search') return json(res, { resultCount: 0, results: [] });
    const results = found(url.searchParams.get('term') || '').filter((s) => s.source === 'iTunes').map((s) => ({
      artistName: s.artist,
      trackName: s.title,
      collectionName: s.album,
      artworkUrl100: s.art || '',
      releaseDate: `${s.year}-05-03T07:00:00Z`,
      primaryGenreName: s.genre,
      trackNumber: s.track,
      trackCount: 10,
    }));
    json(res, { resultCount: results.length, results });
  });
  const deezerSongs = songs.filter((s) => s.source === 'Deezer');
  const deezer = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let m;
    if (url.pathname === '/search') {
      const data = found(url.searchParams.get('q') || '').filter((s) => s.source === 'Deezer').map((s) => ({
        id: s.id,
        title: s.title,
        artist: { name: s.artist },
        album: { id: s.id * 10, title: s.album, cover_medium: s.art || '', cover_xl: s.art || '' },
      }));
      return json(res, { data });
    }
    if ((m = /^\/track\/(\d+)$/.exec(url.pathname))) {
      const s = deezerSongs.find((x) => x.id === Number(m[1]));
      if (s) return json(res, { id: s.id, title: s.title, track_position: s.track, disk_number: 1, release_date: `${s.year}-01-01`, album: { id: s.id * 10 } });
    }
    if ((m = /^\/album\/(\d+)$/.exec(url.pathname))) {
      const s = deezerSongs.find((x) => x.id * 10 === Number(m[1]));
      if (s) return json(res, { id: s.id * 10, title: s.album, nb_tracks: 12, record_type: 'album', release_date: `${s.year}-01-01`, genres: { data: [{ name: s.genre }] }, artist: { name: s.artist } });
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error": {"type": "DataException", "message": "no data", "code": 800}}');
  });
  const itunesPort = await listen(itunes);
  const deezerPort = await listen(deezer);
  return {
    itunes: `http://127.0.0.1:${itunesPort}`,
    deezer: `http://127.0.0.1:${deezerPort}`,
    close: () => Promise.all([new Promise((r) => itunes.close(r)), new Promise((r) => deezer.close(r))]),
  };
}
