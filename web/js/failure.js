// The failure block of a download or conversion card. The server's hint says in one
// sentence what happened and what the person can do, so it stands where the eye
// goes; the raw error text only helps when asking someone else, so it waits behind
// "Details", ready to be copied. A server without hints sends only `error`, which
// then stands alone as it always did.

import { h, setText, setHidden, notice } from './util.js';

/**
 * Makes the block once per card. Polls only change its texts and visibility, so an
 * opened "Details" stays open and a selection in the raw text survives.
 */
export function failureBlock() {
  const message = h('p', { className: 'failure-message' });
  // Focusable so that a long text can be scrolled from the keyboard.
  const raw = h('pre', { className: 'failure-raw', tabIndex: 0 });
  const copy = h('button', { type: 'button', className: 'small', textContent: 'Kopieren', onclick: () => copyText(raw) });
  const details = h('details', { className: 'failure-details' }, h('summary', { textContent: 'Details' }), raw, copy);
  const block = h('div', { className: 'job-error', hidden: true }, message, details);
  // On a card that can be dragged, pressing into the texts would move the card
  // instead of selecting them; the card stops being draggable until the button is up.
  block.addEventListener('pointerdown', () => {
    const card = block.closest('[draggable="true"]');
    if (!card) return;
    card.draggable = false;
    const restore = () => {
      card.draggable = true;
      window.removeEventListener('pointerup', restore);
      window.removeEventListener('pointercancel', restore);
    };
    window.addEventListener('pointerup', restore);
    window.addEventListener('pointercancel', restore);
  });
  block.refs = { message, details, raw };
  return block;
}

/** Shows the hint, or the error when there is no hint; the error goes behind Details only when it adds something. */
export function showFailure(block, hint, error) {
  const { message, details, raw } = block.refs;
  const hintText = hint || '';
  const errorText = error || '';
  const withDetails = Boolean(hintText && errorText && hintText !== errorText);
  setText(message, hintText || errorText);
  // The text is written only where it is shown, so it is never on the card twice.
  setText(raw, withDetails ? errorText : '');
  setHidden(details, !withDetails);
  setHidden(block, !hintText && !errorText);
}

async function copyText(raw) {
  try {
    await navigator.clipboard.writeText(raw.textContent);
    notice('Fehlertext kopiert.');
    return;
  } catch {
    // No clipboard outside a secure context, or the browser refused: select the
    // text so that the person's own copy command takes it.
  }
  raw.focus();
  const range = document.createRange();
  range.selectNodeContents(raw);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  notice('Fehlertext markiert – jetzt mit Strg+C (Mac: ⌘+C) kopieren.');
}
