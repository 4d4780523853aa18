// Polling that follows what the user can see: every second while something is
// active, every 5 s when idle, not at all while the tab is hidden, and slower after
// the server asked for a pause (429).

import { notice } from './util.js';

export function createPoller(tick, { fast = 1000, slow = 5000, busy = 15000 } = {}) {
  let timer = 0;
  let running = false;
  let again = false;

  function schedule(delay) {
    clearTimeout(timer);
    timer = 0;
    if (document.hidden) return;
    timer = setTimeout(run, delay);
  }

  async function run() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    let delay = slow;
    try {
      delay = (await tick()) ? fast : slow;
    } catch (error) {
      if (error && error.busy) {
        notice(error.message, 'info');
        delay = busy;
      } else if (error && error.status === 0) {
        notice(error.message, 'error');
      }
    } finally {
      running = false;
    }
    if (again) {
      again = false;
      delay = 0;
    }
    schedule(delay);
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearTimeout(timer);
      timer = 0;
    } else {
      run();
    }
  });

  return {
    /** Asks for a fresh state at once (after an action of the user). */
    now: run,
  };
}
