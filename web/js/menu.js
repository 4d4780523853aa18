// A button that shows a panel of further actions below it ("Mehr"). Only one is
// open at a time; Escape closes it and gives the focus back to its button, and a
// click, a tap or the focus anywhere else closes it too, so an open panel never
// keeps the cards under it out of reach. Where the window has no room below the
// button, the panel opens upward.

import { h } from './util.js';

let sequence = 0;
let current = null;

function closeCurrent({ refocus = false } = {}) {
  const menu = current;
  if (!menu) return;
  current = null;
  menu.panel.hidden = true;
  menu.root.classList.remove('open', 'up', 'start');
  menu.button.setAttribute('aria-expanded', 'false');
  if (refocus && menu.button.isConnected) menu.button.focus();
}

// One set of listeners for all menus, installed with the first one.
let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  // Capture: a click that a card's own handler stops still closes the panel.
  document.addEventListener('pointerdown', (event) => {
    if (current && !current.root.contains(event.target)) closeCurrent();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !current) return;
    const inside = current.root.contains(document.activeElement) || document.activeElement === document.body;
    event.preventDefault();
    closeCurrent({ refocus: inside });
  });
  document.addEventListener('focusin', (event) => {
    if (current && !current.root.contains(event.target)) closeCurrent();
  });
  window.addEventListener('resize', () => current && place(current));
}

/** Opens the panel downward, or upward when only the room above holds it. */
function place(menu) {
  menu.root.classList.remove('up', 'start');
  const button = menu.button.getBoundingClientRect();
  const panel = menu.panel.getBoundingClientRect();
  const below = window.innerHeight - button.bottom;
  const above = button.top;
  if (panel.height + 8 > below && above > below) menu.root.classList.add('up');
  // Aligned to the button's right edge unless that pushes it off the left side.
  if (button.right - panel.width < 8) menu.root.classList.add('start');
}

/**
 * Makes a menu: `fill(panel)` puts the current items in before every opening, so a
 * closed menu costs nothing. Returns the element to insert and the means to close
 * the panel or to ask whether it is open.
 */
export function menuButton(label, fill) {
  listen();
  const id = `menu-${++sequence}`;
  const button = h('button', { type: 'button', className: 'menu-button', 'aria-expanded': 'false', 'aria-controls': id },
    label, h('span', { className: 'caret', 'aria-hidden': 'true', textContent: '▾' }));
  const panel = h('div', { className: 'menu', id, hidden: true });
  const root = h('div', { className: 'more' }, button, panel);
  const menu = { root, button, panel };

  function open() {
    closeCurrent();
    fill(panel);
    current = menu;
    root.classList.add('open');
    panel.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    place(menu);
  }
  button.addEventListener('click', () => {
    if (current === menu) closeCurrent();
    else open();
  });
  // An action chosen in the panel is done with the menu; the fields of a form in
  // it are not.
  panel.addEventListener('click', (event) => {
    const chosen = event.target.closest('button, a[href]');
    if (chosen && chosen.type !== 'button' && chosen.closest('form')) return;
    if (chosen && current === menu) closeCurrent({ refocus: true });
  });
  panel.addEventListener('submit', () => {
    if (current === menu) closeCurrent({ refocus: true });
  });

  return {
    root,
    button,
    panel,
    isOpen: () => current === menu,
    close: () => current === menu && closeCurrent(),
  };
}
