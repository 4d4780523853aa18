// The shell: loads the server's set-up once, builds the three views, follows the
// URL fragment (so a reload keeps the view), and owns theme, notifications, ads and
// the footer note.

import { api } from './api.js';
import { h, notice, prefs } from './util.js';
import { initDownloads } from './downloads.js';
import { initConvert } from './convert.js';
import { initTags } from './tags.js';
import { registerWorker, takeArrivedLink, viewOf, bookmarkletOffer, barColour } from './pwa.js';
import { setPlainTitle } from './title.js';
import { initSettings } from './settings.js';
import { keepNote, legalLinks } from './public.js';

const VIEWS = ['downloads', 'konvertieren', 'tags'];
const THEMES = [
  ['system', 'System'],
  ['light', 'Hell'],
  ['dark', 'Dunkel'],
];

function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.dataset.theme = theme;
  else delete root.dataset.theme;
  barColour(theme);
  const label = (THEMES.find(([key]) => key === theme) || THEMES[0])[1];
  const button = document.getElementById('theme-toggle');
  button.textContent = `Design: ${label}`;
  button.title = 'Hell, dunkel oder wie das System';
}

function setUpTheme() {
  let theme = prefs.get('theme', 'system');
  applyTheme(theme);
  document.getElementById('theme-toggle').addEventListener('click', () => {
    const index = THEMES.findIndex(([key]) => key === theme);
    theme = THEMES[(index + 1) % THEMES.length][0];
    prefs.set('theme', theme);
    applyTheme(theme);
  });
}

function setUpNotifications() {
  const button = document.getElementById('notify-toggle');
  if (!('Notification' in window)) {
    button.hidden = true;
    return;
  }
  const show = () => {
    const on = prefs.get('notifications', false) && Notification.permission === 'granted';
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.title = on ? 'Benachrichtigungen sind an' : 'Bei fertigen Downloads und Umwandlungen benachrichtigen';
  };
  show();
  button.addEventListener('click', async () => {
    if (prefs.get('notifications', false) && Notification.permission === 'granted') {
      prefs.set('notifications', false);
      show();
      return;
    }
    // Permission is only asked here, on the user's own click.
    let permission = Notification.permission;
    if (permission === 'default') permission = await Notification.requestPermission();
    if (permission === 'granted') {
      prefs.set('notifications', true);
      notice('Benachrichtigungen sind an.');
    } else {
      notice('Der Browser hat Benachrichtigungen blockiert.', 'error');
    }
    show();
  });
}

function showAds(ads) {
  if (!ads || !ads.enabled || !ads.slots || typeof ads.slots !== 'object') return;
  for (const [name, value] of Object.entries(ads.slots)) {
    const box = document.getElementById(`ad-${name}`) || document.getElementById('ad-bottom');
    let content = null;
    if (typeof value === 'string' && value) {
      content = h('span', { textContent: value });
    } else if (value && typeof value === 'object' && typeof value.text === 'string') {
      const safeUrl = typeof value.url === 'string' && /^https:\/\//.test(value.url);
      content = safeUrl
        ? h('a', { href: value.url, textContent: value.text, rel: 'sponsored noopener', target: '_blank' })
        : h('span', { textContent: value.text });
    }
    if (!content) continue;
    box.append(h('div', { className: 'ad' }, h('span', { className: 'ad-label', textContent: 'Anzeige' }), content));
    box.hidden = false;
  }
}

function footerNote(config) {
  const note = document.getElementById('mode-note');
  const parts = [];
  if (config.mode === 'local') {
    if (config.output_dir) parts.push(`Fertige Dateien liegen in ${config.output_dir}.`);
  } else if (keepNote(config)) {
    parts.push(keepNote(config));
  }
  if (config.ytdlp && config.ytdlp.active) {
    let engine = `Download-Engine ${config.ytdlp.active}`;
    if (config.ytdlp.pending) engine += ` (Version ${config.ytdlp.pending} wird beim nächsten Start aktiv)`;
    parts.push(`${engine}.`);
  }
  note.textContent = parts.join(' ');
}

function route(views, { focus }) {
  const wanted = viewOf(location.hash);
  const name = VIEWS.includes(wanted) ? wanted : 'downloads';
  for (const key of VIEWS) {
    document.getElementById(`view-${key}`).hidden = key !== name;
    const tab = document.querySelector(`.tabs a[data-view="${key}"]`);
    if (key === name) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  setPlainTitle(`${document.querySelector(`.tabs a[data-view="${name}"]`).textContent} – Velunor`);
  if (views[name] && views[name].shown) views[name].shown();
  if (focus) document.getElementById(`h-${name}`)?.focus();
}

const OFFLINE = 'Velunor ist gerade nicht erreichbar. Es wird weiter versucht.';

/** The server's set-up; while the server cannot be reached, asked again every 2 s. */
async function loadConfig() {
  let away = false;
  for (;;) {
    try {
      const config = await api('GET', '/api/config');
      if (away) notice('Velunor ist wieder erreichbar.');
      return config;
    } catch (error) {
      if (error.status !== 0) throw error;
      if (!away) notice(OFFLINE, 'error', { stay: true });
      away = true;
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  }
}

/** Puts a link that arrived by sharing or by the bookmarklet into the link box. */
function takeLink(arrived, views) {
  if (!arrived) return;
  if (!arrived.link) {
    notice('Im geteilten Inhalt ist kein Link, der mit http:// oder https:// beginnt.', 'error');
    return;
  }
  views.downloads.fill(arrived.link);
  notice('Link übernommen – „Hinzufügen“ gibt ihn in die Warteschlange.');
}

async function boot() {
  registerWorker();
  setUpTheme();
  setUpNotifications();
  // The skip link must not change the fragment, which names the view.
  document.querySelector('.skip').addEventListener('click', (event) => {
    event.preventDefault();
    document.getElementById('main').focus();
  });
  const main = document.getElementById('main');
  let config;
  try {
    config = await loadConfig();
  } catch (error) {
    main.append(
      h('div', { className: 'card empty' },
        h('p', { textContent: `Die Einstellungen des Servers konnten nicht geladen werden: ${error.message}` }),
        h('button', { type: 'button', textContent: 'Erneut versuchen', onclick: () => location.reload() })),
    );
    return;
  }
  const views = {};
  const app = {
    config,
    local: config.mode === 'local',
    go(name) {
      if (location.hash !== `#${name}`) location.hash = name;
    },
    async reloadConfig() {
      try {
        app.config = await api('GET', '/api/config');
        views.konvertieren?.configChanged?.();
        footerNote(app.config);
      } catch {
        /* the old set-up stays until the next page load */
      }
    },
  };
  views.downloads = initDownloads(document.getElementById('view-downloads'), app);
  views.konvertieren = initConvert(document.getElementById('view-konvertieren'), app);
  views.tags = initTags(document.getElementById('view-tags'), app);
  app.openInTags = (jobId) => {
    app.go('tags');
    views.tags.openDownload(jobId);
  };
  app.downloadsChanged = () => views.downloads.refresh();
  app.jobs = () => views.downloads.jobs();
  initSettings(app);
  showAds(config.ads);
  footerNote(config);
  const legal = legalLinks(config);
  if (legal) document.querySelector('.foot').append(legal);
  if (!config.desktop) {
    document.querySelector('.foot').append(bookmarkletOffer(() => notice('Diesen Link in die Lesezeichenleiste ziehen: dort angeklickt, schickt er die gerade offene Seite an Velunor.')));
  }
  const arrived = takeArrivedLink();
  route(views, { focus: false });
  takeLink(arrived, views);
  window.addEventListener('hashchange', () => {
    const later = takeArrivedLink();
    route(views, { focus: !later });
    takeLink(later, views);
  });
  document.body.dataset.ready = 'true';
}

boot();
