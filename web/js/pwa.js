// The page as an installed app: the service worker that keeps the interface for
// times without the server, links that arrive from the system's share menu or
// from the bookmarklet, and the bookmarklet itself.
//
// A link that arrives is only written into the link box. Adding stays the
// person's own click on "Hinzufügen": any page may navigate to this address, and
// must not start a download by doing so.

import { h } from './util.js';

/** Registers the service worker and hands it the files this page already loaded. */
export function registerWorker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).then(async () => {
    const ready = await navigator.serviceWorker.ready;
    const urls = performance.getEntriesByType('resource')
      .map((entry) => entry.name)
      .filter((name) => name.startsWith(location.origin));
    ready.active?.postMessage({ type: 'keep', urls: ['/', ...urls] });
  }).catch(() => {
    /* without the worker the page works as before, only not without the server */
  });
}

// Characters that end a sentence rather than a link when they close it.
const TRAILING = /[.,;:!?'"»«“”„)\]]+$/;

/** A web link (http or https) as a URL object, or null. */
function webLink(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
}

/** The first http(s) link inside a text, without the punctuation that follows it. */
export function firstLink(text) {
  for (const match of String(text || '').matchAll(/https?:\/\/[^\s<>"]+/gi)) {
    let candidate = match[0];
    // A closing bracket belongs to the link when the link opened one (wiki pages).
    while (TRAILING.test(candidate)) {
      const last = candidate[candidate.length - 1];
      if ((last === ')' && count(candidate, '(') >= count(candidate, ')')) || (last === ']' && count(candidate, '[') >= count(candidate, ']'))) break;
      candidate = candidate.slice(0, -1);
    }
    const url = webLink(candidate);
    if (url) return url.href;
  }
  return '';
}

function count(text, char) {
  return text.split(char).length - 1;
}

/**
 * The link that a share or the bookmarklet brought, read from the address:
 * `?share_url=…&share_text=…&share_title=…` (the manifest's share target) or
 * `#downloads?add=…`. Answers { link } (empty when something arrived without a web
 * link in it) or null when nothing arrived. The address is put back to the plain
 * Downloads view, so a reload does not fill the box again.
 */
export function takeArrivedLink() {
  const search = new URLSearchParams(location.search);
  const hash = location.hash.replace(/^#/, '');
  const queryAt = hash.indexOf('?');
  const fromHash = new URLSearchParams(queryAt >= 0 ? hash.slice(queryAt + 1) : '');
  const shared = ['share_url', 'share_text', 'share_title'].some((key) => search.has(key));
  if (!shared && !fromHash.has('add')) return null;
  let link = '';
  if (shared) {
    const url = webLink((search.get('share_url') || '').trim());
    link = url ? url.href : firstLink(search.get('share_text')) || firstLink(search.get('share_title'));
  } else {
    const url = webLink((fromHash.get('add') || '').trim());
    link = url ? url.href : '';
  }
  history.replaceState(history.state, '', `${location.pathname}#downloads`);
  return { link };
}

const BAR = { light: '#ffffff', dark: '#1b1e27' };

/** The colour of the installed app's title bar follows the theme the user chose. */
export function barColour(theme) {
  for (const meta of document.querySelectorAll('meta[name="theme-color"]')) {
    const system = /dark/.test(meta.media) ? BAR.dark : BAR.light;
    meta.content = BAR[theme] || system;
  }
}

/** The view named by the address's fragment, without a query behind it. */
export function viewOf(hash) {
  const bare = hash.replace(/^#/, '');
  const queryAt = bare.indexOf('?');
  return queryAt >= 0 ? bare.slice(0, queryAt) : bare;
}

/**
 * The bookmarklet: a `javascript:` link that, run on any page, opens this
 * interface in a new tab with that page's address for the link box. It reads only
 * `location.href` there and sends nothing from that page.
 */
export function bookmarkletCode(origin) {
  return `javascript:void(window.open('${origin}/#downloads?add='+encodeURIComponent(location.href),'_blank','noopener'))`;
}

/** The offer to drag the bookmarklet to the bookmarks bar. */
export function bookmarkletOffer(onClick) {
  const anchor = h('a', {
    className: 'bookmarklet',
    href: bookmarkletCode(location.origin),
    textContent: 'Zu Velunor senden',
    title: 'In die Lesezeichenleiste ziehen',
  });
  // Clicked here it would only open Velunor once more: say what it is for instead.
  anchor.addEventListener('click', (event) => {
    event.preventDefault();
    onClick();
  });
  return h('p', { className: 'bookmarklet-offer' },
    anchor,
    h('span', { textContent: ' Ziehe diesen Link in die Lesezeichenleiste. Auf einer anderen Seite angeklickt, öffnet er Velunor mit der Adresse dieser Seite im Linkfeld – heruntergeladen wird erst nach „Hinzufügen“.' }));
}
