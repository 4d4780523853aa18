// Which conversion target a newly picked file starts with: the one chosen last for
// files of its category, when the server offers it for this file; otherwise what
// most people want from such a file (a video becomes an MP4, or its sound an MP3;
// audio an MP3; office documents a PDF; a picture a JPG or WEBP), and otherwise the
// first target offered.

import { prefs } from './util.js';

const WANTED = {
  video: ['mp4', 'mp3'],
  audio: ['mp3'],
  image: ['jpg', 'webp'],
  document: ['pdf'],
  spreadsheet: ['pdf'],
  presentation: ['pdf'],
};

const key = (category) => `convert-target-${category}`;

/**
 * The target to preselect for a file of `category` whose own format is `own`,
 * among `offered` (in the server's order). A wanted target in the file's own format
 * gives way to the next wanted one (an MP4 becomes an MP3 first), but is still
 * taken when it is the only wanted one offered.
 */
export function defaultTarget(category, own, offered) {
  if (!offered.length) return '';
  const remembered = prefs.get(key(category), '');
  if (offered.includes(remembered)) return remembered;
  const wanted = (WANTED[category] || []).filter((target) => offered.includes(target));
  if (wanted.length) return wanted.find((target) => target !== own) || wanted[0];
  return offered.find((target) => target !== own) || offered[0];
}

/** Notes the person's choice for the next file of the same category. */
export function rememberTarget(category, target) {
  if (category && target) prefs.set(key(category), target);
}
