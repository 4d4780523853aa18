// The service worker keeps a copy of the interface's own files, so the page opens
// when the server cannot be reached. It never stores an API answer: /api/ and
// /healthz always go to the network untouched. Every other file is fetched from the
// server first and the copy renewed from that answer, so a changed file reaches
// the page on its next load; the copy answers only when the server does not.
//
// SHELL names the cache. A new name (a change of what is kept or how) makes the
// next installation start empty and drop the copies of the old one.

const SHELL = 'velunor-shell-1';
const FIRST = ['/', '/style.css', '/icon.svg', '/manifest.webmanifest', '/js/app.js', '/js/ticker.js'];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(SHELL).then((cache) => Promise.all(FIRST.map((url) => cache.add(url).catch(() => null)))).then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name.startsWith('velunor-shell-') && name !== SHELL).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

/** Whether a request is for one of the interface's own files. */
function isShell(url, request) {
  if (request.method !== 'GET' || url.origin !== self.location.origin) return false;
  if (url.pathname.startsWith('/api/') || url.pathname === '/healthz') return false;
  return true;
}

async function fromNetwork(request, key) {
  const response = await fetch(request);
  if (response.ok && response.type === 'basic') {
    const copy = response.clone();
    caches.open(SHELL).then((cache) => cache.put(key, copy)).catch(() => null);
  }
  return response;
}

async function fromCopy(key, failure) {
  const cached = await caches.match(key, { cacheName: SHELL });
  if (cached) return cached;
  throw failure;
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (!isShell(url, event.request)) return;
  // Kept by path: a page opened with a query (a shared link) is the page itself.
  const key = url.pathname;
  event.respondWith(fromNetwork(event.request, key).catch((failure) => fromCopy(key, failure)));
});

// The page names the files it loaded before this worker took charge of it (its
// modules, the icons), so that they are kept as well without a list here that
// would go stale with every new module.
self.addEventListener('message', (event) => {
  const data = event.data;
  if (!data || data.type !== 'keep' || !Array.isArray(data.urls)) return;
  event.waitUntil(
    caches.open(SHELL).then(async (cache) => {
      for (const raw of data.urls.slice(0, 200)) {
        let url;
        try {
          url = new URL(raw, self.location.origin);
        } catch {
          continue;
        }
        if (!isShell(url, { method: 'GET' }) || (await cache.match(url.pathname))) continue;
        await cache.add(url.pathname).catch(() => null);
      }
    }),
  );
});
