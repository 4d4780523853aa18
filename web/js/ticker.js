// Timers for polls of a hidden tab. A browser holds the page's own timers back
// there (after some minutes to one wake-up a minute), those of a dedicated worker
// not, and a finished download is to be told within seconds.

const timers = new Map();

self.addEventListener('message', ({ data }) => {
  clearTimeout(timers.get(data.id));
  timers.delete(data.id);
  if (data.cancel) return;
  timers.set(data.id, setTimeout(() => {
    timers.delete(data.id);
    self.postMessage(data.id);
  }, data.delay));
});
