// Polling that follows what the user can see: every second while something is
// active, every 5 s when idle, and slower after the server asked for a pause (429).
// A hidden tab polls only while notifications are on, every 10 s, so that an
// ending is told within seconds; otherwise it does not poll at all. While the
// server does not answer, every 2 s, so that its return is seen at once.

import { notice, notificationsOn } from './util.js';

const HIDDEN = 10000;
const RETRY = 2000;

let ticker = null;
let tickerFailed = false;
let nextId = 0;
const waiting = new Map();

/** Runs `fn` after `delay` ms on a worker's clock; answers a function that cancels it. */
function hiddenTimer(delay, fn) {
  if (!ticker && !tickerFailed) {
    try {
      ticker = new Worker('/js/ticker.js');
      ticker.addEventListener('message', ({ data }) => {
        const due = waiting.get(data);
        waiting.delete(data);
        if (due) due();
      });
    } catch {
      tickerFailed = true;
    }
  }
  if (!ticker) {
    const timer = setTimeout(fn, delay);
    return () => clearTimeout(timer);
  }
  const id = (nextId += 1);
  waiting.set(id, fn);
  ticker.postMessage({ id, delay });
  return () => {
    if (waiting.delete(id)) ticker.postMessage({ id, cancel: true });
  };
}

export function createPoller(tick, { fast = 1000, slow = 5000, busy = 15000 } = {}) {
  let cancel = null;
  let running = false;
  let again = false;

  function stop() {
    if (cancel) cancel();
    cancel = null;
  }

  function schedule(delay) {
    stop();
    if (document.hidden) {
      if (notificationsOn()) cancel = hiddenTimer(Math.max(delay, HIDDEN), run);
      return;
    }
    const timer = setTimeout(run, delay);
    cancel = () => clearTimeout(timer);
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
        delay = Math.min(RETRY, slow);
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
    if (document.hidden) schedule(HIDDEN);
    else run();
  });

  return {
    /** Asks for a fresh state at once (after an action of the user). */
    now: run,
  };
}
