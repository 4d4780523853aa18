// Whether the server answers. A request that gets no answer at all marks the
// connection as lost; the first answer after that (any status: the server is back)
// takes back what the outage left on the page, the red notice and a form's error
// that only said there was no connection, and says so for a few seconds.

import { notice } from './util.js';

export const NO_CONNECTION = 'Keine Verbindung zum Server.';
const BACK = 'Verbindung wiederhergestellt';

let lost = false;

export function connectionLost() {
  lost = true;
}

export function connectionAnswered() {
  if (!lost) return;
  lost = false;
  for (const error of document.querySelectorAll('.form-error')) {
    if (!error.hidden && error.textContent === NO_CONNECTION) error.hidden = true;
  }
  notice(BACK, 'info');
}
