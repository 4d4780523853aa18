// What the public website tells a visitor about itself: the platforms and limits it
// has, how long it keeps finished files, where the program to download is, and the
// operator's imprint and privacy pages. Every figure comes from /api/config; the
// local program has none of these limits and shows nothing of this.

import { h } from './util.js';

const decimal = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });

function count(n, one, many) {
  return `${decimal.format(n)} ${n === 1 ? one : many}`;
}

/** „YouTube, SoundCloud und TikTok“. */
function listed(names) {
  if (names.length < 2) return names.join('');
  return `${names.slice(0, -1).join(', ')} und ${names[names.length - 1]}`;
}

/** A time span in hours as a person says it: „30 Minuten“, „6 Stunden“, „2 Tage“. */
export function keepTime(hours) {
  if (hours < 1) return count(Math.max(1, Math.round(hours * 60)), 'Minute', 'Minuten');
  if (hours >= 48 && hours % 24 === 0) return count(hours / 24, 'Tag', 'Tage');
  return count(Math.round(hours * 10) / 10, 'Stunde', 'Stunden');
}

function lengthText(minutes) {
  return minutes % 60 === 0 ? count(minutes / 60, 'Stunde', 'Stunden') : count(minutes, 'Minute', 'Minuten');
}

function sizeText(mb) {
  return mb >= 1024 ? `${decimal.format(mb / 1024)} GB` : `${decimal.format(mb)} MB`;
}

/** A link to a page outside this site, only for an http(s) address. */
function outsideLink(url, text) {
  if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) return null;
  return h('a', { href: url, textContent: text, rel: 'noopener' });
}

/** The sentence about finished files on the server, or '' where they stay. */
export function keepNote(config) {
  const hours = config.limits && config.limits.file_ttl_hours;
  if (!hours) return '';
  return `Fertige Dateien bleiben ${keepTime(hours)} auf dem Server und werden dann gelöscht – bitte zeitnah speichern.`;
}

/** The website's first explanation above the queue; null in the local program. */
export function siteFacts(config) {
  if (config.mode !== 'server') return null;
  const limits = config.limits || {};
  const items = [];
  const item = (label, ...text) => items.push(h('li', {}, h('strong', { textContent: `${label}: ` }), ...text));
  if (Array.isArray(config.platforms) && config.platforms.length) {
    item('Erlaubte Plattformen', `${listed(config.platforms)}.`);
  }
  const amounts = [];
  if (limits.links_per_add) amounts.push(`bis zu ${limits.links_per_add} Links auf einmal`);
  if (limits.open_downloads) amounts.push(`höchstens ${limits.open_downloads} offene Downloads gleichzeitig`);
  if (limits.playlist_max) amounts.push(`aus einer Playlist die ersten ${limits.playlist_max} Einträge`);
  if (amounts.length) item('Anzahl', `${amounts.join(', ')}.`);
  const each = [];
  if (limits.max_duration_minutes) each.push(`höchstens ${lengthText(limits.max_duration_minutes)} lang`);
  if (limits.max_filesize_mb) each.push(`höchstens ${sizeText(limits.max_filesize_mb)} groß`);
  if (each.length) item('Je Beitrag', `${each.join(' und ')}.`);
  if (limits.file_ttl_hours) {
    item('Aufbewahrung', `Fertige Dateien bleiben ${keepTime(limits.file_ttl_hours)} auf dem Server und werden dann gelöscht – bitte zeitnah speichern.`);
  }
  const program = outsideLink(config.download_program_url, 'das Programm zum Download');
  if (program) items.push(h('li', {}, 'Für andere Seiten, längere Beiträge und größere Dateien gibt es ', program, '.'));
  if (!items.length) return null;
  return h('section', { className: 'card site-facts', 'aria-labelledby': 'h-site-facts' },
    h('h3', { id: 'h-site-facts', textContent: 'So funktioniert die Website' }),
    h('ul', {}, items));
}

/**
 * Fills a form's error line with the server's sentence, the links it refused (as a
 * sentence of their own) and, where the sentence points to the program, a link to it.
 */
export function showFormError(box, error, config) {
  box.replaceChildren(error.message);
  const refused = error.refused || [];
  if (refused.length) {
    box.append(' ', h('span', {
      className: 'refused-links',
      textContent: `${refused.length === 1 ? 'Dieser Link geht hier nicht' : 'Diese Links gehen hier nicht'}: ${refused.join(', ')}`,
    }));
  }
  const program = /das Programm/.test(error.message) ? outsideLink(config.download_program_url, 'Programm herunterladen') : null;
  if (program) box.append(' ', program);
  box.hidden = false;
}

/** „Impressum“ and „Datenschutz“ for the footer, those that are set; null without. */
export function legalLinks(config) {
  const links = [outsideLink(config.imprint_url, 'Impressum'), outsideLink(config.privacy_url, 'Datenschutz')].filter(Boolean);
  if (!links.length) return null;
  return h('nav', { className: 'legal', 'aria-label': 'Rechtliches' }, links);
}
